// How each end of an SH write run the user can reach leaves its board button: the word
// under it and its caption colour together; the next check's confirmation; the switch
// pictures in words; and Enter, which starts a write only on the focused WRITE START.
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "main/UnitMain.h"
#include "platform/Widgets.h"
#include "shboot/UnitSHBoot.h"
#include "tests/shboot/WriterRig.h"
#include "tests/support/TestSupport.h"

using namespace shtest;
namespace sim = kx::sim;

namespace {

class BoardWordRun : public WriterTest {
 protected:
  // The check the user runs first: the MainBoard shows "update", fuchsia.
  void Check() {
    FormMain->ConnectTestBitBtn->click();
    ASSERT_TRUE(kxtest::WaitUntil([] { return FormMain->ConnectTestBitBtn->Tag == 0; }));
  }
  static void ExpectMainBoard(const QString &word, const QColor &colour) {
    EXPECT_EQ(FormMain->MainWordLabel->text(), word);
    EXPECT_EQ(FormMain->MainBoardBitBtn->FontColor(), colour);
    EXPECT_TRUE(FormMain->MainBoardBitBtn->accessibleDescription().startsWith(word + QStringLiteral("; ")))
        << FormMain->MainBoardBitBtn->accessibleDescription().toStdString();
  }
};

struct RunEnd {
  const char *name;
  std::vector<sim::Fault> faults;
  int abortInState;  // Abort clicked once the run waits in this state; 0: the run ends by itself
  const char *word;
  QColor colour;
};

}  // namespace

TEST_F(BoardWordRun, EachEndOfARunShowsItsWordBesideItsColour) {
  using K = sim::FaultKind;
  const RunEnd ends[] = {
      {"written", {}, 0, "written", kx::colors::Blue},
      {"refused block", {{K::WriteError, 3}}, 0, "failed", kx::colors::Red},
      // Before the erase the board is as it was: so is its colour.
      {"aborted before the erase", {{K::NoAdjust, 0}}, 12, "aborted", kx::colors::Fuchsia},
      {"aborted after the erase", {{K::WriteTimeout, 3}}, 64, "left unwritten", kx::colors::Red},
  };
  int receiver = 0;
  for (const RunEnd &c : ends) {
    SCOPED_TRACE(c.name);
    StartReceiver(c.faults);
    // A receiver of its own: a write of the one before is no longer spoken of.
    FormMain->SerialNumberEdit->setText(QStringLiteral("0968070%1").arg(receiver++));
    FormMain->SerialNumberEditExit();
    BoxAnswerer boxes([] { return BootState == 0; });
    Check();
    ExpectMainBoard(QStringLiteral("update"), kx::colors::Fuchsia);
    ChooseBoard(0);
    FormSHBoot->WriteButton->click();
    // The board is being written once its port is open.
    ASSERT_TRUE(kxtest::WaitUntil([] { return FormMain->MainWordLabel->text() != QStringLiteral("update"); }));
    ExpectMainBoard(QStringLiteral("writing\u2026"), kx::colors::Yellow);
    if (c.abortInState != 0) {
      ASSERT_TRUE(SettleInState(c.abortInState));
      FormSHBoot->AbortButton->click();
    }
    ASSERT_TRUE(kxtest::WaitUntil([] { return BootState == 0; }, std::chrono::seconds(30)));
    ASSERT_TRUE(kxtest::WaitUntil([&] { return FormMain->MainWordLabel->text() != QStringLiteral("writing\u2026"); }));
    ExpectMainBoard(QString::fromUtf8(c.word), c.colour);
    rx->stop();
  }
}

// The next check says whether the write took: the receiver reports the carried version,
// or (another receiver on the same number) does not.
TEST_F(BoardWordRun, TheNextCheckConfirmsAWriteOrNot) {
  StartReceiver();
  FormMain->SerialNumberEdit->setText(QStringLiteral("09680661"));
  FormMain->SerialNumberEditExit();
  Check();
  ChooseBoard(0);
  ASSERT_TRUE(RunUntilIdle());
  ExpectMainBoard(QStringLiteral("written"), kx::colors::Blue);
  Check();
  ExpectMainBoard(QStringLiteral("confirmed"), kx::colors::Green);
  EXPECT_EQ(FormMain->MainBoardBitBtn->accessibleDescription(), QStringLiteral("confirmed; 403A => 403A"));
  // The confirmation stands until the next check, which shows the decision again.
  Check();
  ExpectMainBoard(QStringLiteral("up to date"), kx::colors::Green);

  ASSERT_TRUE(RunUntilIdle());
  ExpectMainBoard(QStringLiteral("written"), kx::colors::Blue);
  StartReceiver();  // a receiver that still reports 402A
  kxtest::MessageBoxes boxes;
  Check();
  ExpectMainBoard(QStringLiteral("not confirmed"), kx::colors::Fuchsia);
  ASSERT_EQ(boxes.texts.size(), 1);
  EXPECT_TRUE(boxes.texts[0].startsWith(QStringLiteral("MainBoard write not confirmed"))) << boxes.texts[0].toStdString();
  // A new serial number: nothing said of the last receiver stands.
  FormMain->SerialNumberEdit->setText(QStringLiteral("09680662"));
  FormMain->SerialNumberEditExit();
  EXPECT_TRUE(FormMain->MainWordLabel->text().isEmpty());
  EXPECT_EQ(FormMain->MainBoardBitBtn->FontColor(), kx::colors::WindowText());
  EXPECT_TRUE(FormMain->MainBoardBitBtn->accessibleDescription().isEmpty());
}

TEST_F(BoardWordRun, SwitchPicturesSayWhichSwitchesToSet) {
  const char *captions[] = {"switch 1 ON, the others OFF", "switch 2 ON, the others OFF",
                            "switches 2 and 3 ON, the others OFF"};
  for (int board = 0; board < 3; ++board) {
    SCOPED_TRACE(board);
    ChooseBoard(board);
    EXPECT_EQ(FormSHBoot->Dipsw1Caption->text(), QString::fromUtf8(captions[board]));
    EXPECT_EQ(FormSHBoot->Dipsw1Image->accessibleDescription(), QString::fromUtf8(captions[board]));
    EXPECT_EQ(FormSHBoot->DipSw2Caption->text(), QStringLiteral("all switches OFF"));
    EXPECT_EQ(FormSHBoot->DipSw2Image->accessibleDescription(), QStringLiteral("all switches OFF"));
    EXPECT_TRUE(FormSHBoot->BottomImage->accessibleDescription().contains(QStringLiteral("bottom of the receiver")));
    EXPECT_FALSE(FormSHBoot->Dipsw1Caption->isHidden());
  }
  FormSHBoot->hide();
}

// No default button: Enter starts a write only as the deliberate press of the focused
// WRITE START.
TEST_F(BoardWordRun, EnterStartsAWriteOnlyOnTheFocusedWriteStart) {
  StartReceiver();
  ChooseBoard(0);
  FormSHBoot->show();
  FormSHBoot->activateWindow();
  FormSHBoot->BitBtn1->setFocus();
  QTest::keyClick(FormSHBoot, Qt::Key_Return);
  QTest::keyClick(FormSHBoot->FirmWriteProgressBar, Qt::Key_Enter);
  kxtest::WaitUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(BootState, 0);
  FormSHBoot->show();
  FormSHBoot->WriteButton->setFocus();
  QTest::keyClick(FormSHBoot->WriteButton, Qt::Key_Return);
  EXPECT_NE(BootState, 0);
  ASSERT_TRUE(kxtest::WaitUntil([] { return BootState == 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(FormMain->MainWordLabel->text(), QStringLiteral("written"));
}
