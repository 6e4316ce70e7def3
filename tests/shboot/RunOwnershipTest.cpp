// Every write is a run of the receiver at hand, through the windows' own paths: WRITE
// START refuses a number its board does not accept; closing the program ends every live
// run with its own end, and says what that does to each board; the DigiDec window names
// the receiver it writes for; the open-write mark tracks an SH write and a DigiDec run
// side by side.
#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include "digidec/Deployment.h"
#include "digidec/UnitDigiDec.h"
#include "main/UnitMain.h"
#include "main/Wiring.h"
#include "receiver/OpenWriteMark.h"
#include "receiver/WriteRecord.h"
#include "shboot/UnitSHBoot.h"
#include "tests/digidec/DigiDecToolSupport.h"
#include "tests/shboot/WriterRig.h"
#include "tests/support/TestSupport.h"

using namespace shtest;
namespace sim = kx::sim;

namespace {

QList<kx::WriteRecord> Rows() {
  return kx::ReadWriteRecordFile(QString::fromLatin1(kx::kWriteRecordFileName)).records;
}

// The number typed as a user types it, taken as leaving the field takes it (Tab).
void TypeSerial(const QString &serial) {
  FormMain->show();
  FormMain->activateWindow();
  FormMain->SerialNumberEdit->setFocus(Qt::MouseFocusReason);
  FormMain->SerialNumberEdit->selectAll();
  QTest::keyClick(FormMain->SerialNumberEdit, Qt::Key_Delete);
  QTest::keyClicks(FormMain->SerialNumberEdit, serial);
}

void TakeSerial(const QString &serial) {
  TypeSerial(serial);
  FormMain->SerialNumberEditExit();
}

class RunOwnership : public WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    qputenv("KX7391_DIGIDEC_HUNG_SECONDS", "1");
    qputenv("KX7391_WRITER_SECONDS", "1");
    base = std::make_unique<kxtest::ToolBase>();
    ASSERT_TRUE(kxtest::DeployRunnable(*base));
    if (!FormDigiDec) FormDigiDec = new TFormDigiDec(kx::DigiDecWindowLinks());
  }
  void TearDown() override {
    if (FormDigiDec && FormDigiDec->CurrentRun()) FormDigiDec->ShutdownStop();
    kxtest::WaitUntil([] { return !FormDigiDec->Run->ToolAlive(); }, std::chrono::seconds(5));
    qunsetenv("KX7391_DIGIDEC_HUNG_SECONDS");
    qunsetenv("KX7391_WRITER_SECONDS");
    TakeSerial(QStringLiteral("09680661"));
    WriterTest::TearDown();
  }
  std::unique_ptr<kxtest::ToolBase> base;
};

// WRITE START of either window with a number its board does not accept: the refusal,
// nothing sent, no tool, no record.
TEST_F(RunOwnership, WriteStartRefusesANumberItsBoardDoesNotAccept) {
  struct Case {
    const char *name;
    int board;  // 0 MainBoard (the SH writer), 3 DigiDec
    const char *serial;
    const char *box;
  } cases[] = {
      {"SH, number cleared", 0, "", "SerialNumber is BRANK!!"},
      {"DigiDec, number cleared", 3, "", "Enter the receiver's serial number first"},
      {"DigiDec, no DigiDec board", 3, "12345678", "The receiver 12345678 has no DigiDec board"},
      {"DigiDec, 0968 but 9 characters", 3, "096806610", "The receiver 096806610 has no DigiDec board"},
  };
  StartReceiver();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The window was opened for a receiver whose board can be written...
    TakeSerial(QStringLiteral("09680661"));
    if (c.board == 0) ChooseBoard(0);
    else FormMain->DigiDecBitBtn->click();
    const qsizetype rows = Rows().size();
    const std::uint64_t bytes = rx->counters().bytesReceived;
    kxtest::MessageBoxes boxes;
    // ...and the number is then changed in the field, still being typed at WRITE START.
    TypeSerial(QString::fromLatin1(c.serial));
    if (c.board == 0) FormSHBoot->WriteButton->click();
    else FormDigiDec->ExeButton->click();
    ASSERT_EQ(boxes.texts.size(), 1);
    EXPECT_TRUE(boxes.texts[0].startsWith(QLatin1String(c.box))) << boxes.texts[0].toStdString();
    EXPECT_EQ(FormMain->Receiver.SerialNumber(), QLatin1String(c.serial)) << "WRITE START takes the number";
    EXPECT_EQ(BootState, 0);
    EXPECT_FALSE(FormDigiDec->NowCommandExecute);
    EXPECT_EQ(FormDigiDec->WriterProcess->state(), QProcess::NotRunning);
    EXPECT_EQ(Rows().size(), rows);
    kxtest::WaitUntil([] { return false; }, std::chrono::milliseconds(150));
    EXPECT_EQ(rx->counters().bytesReceived, bytes) << "nothing reached the receiver";
  }
}

// Closing during an SH write and a hung DigiDec run: one question saying what Yes does to
// each board; Yes ends both, each with its own final line and record row, and no tool
// process is left. Before the erase the question says the board is as it was.
TEST_F(RunOwnership, ClosingEndsEveryLiveRunAndSaysWhatThatDoesToEachBoard) {
  struct Case {
    const char *name;
    std::vector<sim::Fault> faults;
    int state;  // where the SH write waits
    const char *words;
    kx::WriteResult sh;
  } cases[] = {
      {"after the erase", {{sim::FaultKind::WriteTimeout, 3}}, 64,
       "An SH write of the MainBoard is running. Closing KX7391Updater aborts it and leaves the board unwritten",
       kx::WriteResult::LeftUnwritten},
      {"before the erase", {{sim::FaultKind::NoAdjust, 0}}, 12,
       "An SH write of the MainBoard is running; nothing has been erased yet. Closing KX7391Updater aborts it and "
       "leaves the board as it was.",
       kx::WriteResult::Aborted},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StartReceiver(c.faults);
    TakeSerial(QStringLiteral("09680661"));
    const qsizetype rows = Rows().size();
    // A DigiDec tool that writes nothing, past the (shortened) hung-tool time.
    kxtest::InstallScriptTool(*base, kxtest::kHeldTool);
    FormMain->DigiDecBitBtn->click();
    const qsizetype logMark = LogMark();
    FormDigiDec->ExeButton->click();
    ASSERT_TRUE(kxtest::WaitUntil([] { return FormDigiDec->Timer1->isActive(); }))
        << LogSince(logMark).join('|').toStdString();
    const pid_t group = FormDigiDec->Run->ProcessGroup();
    ChooseBoard(0);
    FormSHBoot->WriteButton->click();
    ASSERT_TRUE(RunUntilState(c.state));
    ASSERT_TRUE(kxtest::WaitUntil([] { return FormDigiDec->Run->Hung(); }, std::chrono::seconds(5)));

    kxtest::MessageBoxes boxes;
    boxes.answerYes = true;
    EXPECT_TRUE(FormMain->close());
    ASSERT_EQ(boxes.texts.size(), 1) << boxes.texts.join('|').toStdString();
    EXPECT_TRUE(boxes.texts[0].contains(QLatin1String(c.words))) << boxes.texts[0].toStdString();
    EXPECT_TRUE(boxes.texts[0].contains(QStringLiteral("The DigiDec writer tool has written nothing")))
        << boxes.texts[0].toStdString();
    EXPECT_EQ(BootState, 0);
    EXPECT_FALSE(FormDigiDec->NowCommandExecute);
    ASSERT_TRUE(kxtest::WaitUntil([&] { return kxtest::LiveProcessesOfGroup(group) == 0; }, std::chrono::seconds(5)));

    const QList<kx::WriteRecord> rows2 = Rows().mid(rows);
    QStringList ends;
    for (const kx::WriteRecord &r : rows2)
      if (r.result != kx::WriteResult::Started) ends.append(r.board + ' ' + kx::WriteResultText(r.result));
    ends.sort();
    EXPECT_EQ(ends, (QStringList{"DigiDec stopped", "MainBoard " + kx::WriteResultText(c.sh)}));
    for (const kx::WriteRecord &r : rows2) EXPECT_EQ(r.serial, QStringLiteral("09680661"));
    // The receiver's log ends with a run's end, and the mark knows both ended.
    EXPECT_TRUE(FormMain->Log().SerialLines().last().mid(24).startsWith("Write record: "));
    const kx::MarkFile mark = kx::OpenWriteMark::Load(QStringLiteral("09680661"));
    EXPECT_EQ(mark.Of("MainBoard")->state, kx::WriteResultText(c.sh));
    EXPECT_EQ(mark.Of("DigiDec")->state, QStringLiteral("stopped"));
    ASSERT_TRUE(kxtest::WaitUntil([] { return !FormDigiDec->Run->ToolAlive(); }, std::chrono::seconds(5)));
    FormMain->show();
  }
}

// The DigiDec window names the receiver it writes for, as the writer window does.
TEST_F(RunOwnership, DigiDecCaptionNamesTheSerialNumber) {
  TakeSerial(QStringLiteral("09710042"));
  FormMain->DigiDecBitBtn->click();
  EXPECT_EQ(FormDigiDec->windowTitle(), QStringLiteral("Digi-Dec  09710042"));
  FormDigiDec->hide();
}

// An SH write that has not ended while a DigiDec run succeeds beside it: the mark still
// has the SH write "started", which the log's last record line alone misses; a program
// killed now would be warned of at the next use of the number.
TEST_F(RunOwnership, TheMarkTracksAnShWriteAndADigiDecRunSideBySide) {
  StartReceiver({{sim::FaultKind::WriteTimeout, 3}});
  TakeSerial(QStringLiteral("09680777"));
  ChooseBoard(0);
  FormSHBoot->WriteButton->click();
  ASSERT_TRUE(RunUntilState(64));
  FormMain->DigiDecBitBtn->click();
  FormDigiDec->ExeButton->click();
  ASSERT_TRUE(kxtest::WaitUntil([] { return !FormDigiDec->NowCommandExecute; }, std::chrono::seconds(30)));
  ASSERT_EQ(kx::OpenWriteMark::Load(QStringLiteral("09680777")).Of("DigiDec")->state, QStringLiteral("written"));
  // The SH write never ends, as if the program had been killed: its mark stays "started".
  const kx::MarkFile mark = kx::OpenWriteMark::Load(QStringLiteral("09680777"));
  ASSERT_EQ(mark.Of("MainBoard")->state, QStringLiteral("started"));
  EXPECT_FALSE(kx::LookForInterruptedWriteOf(QStringLiteral("09680777")).interrupted.has_value())
      << "the log's last record line alone misses it";
  const kx::OpenWritesLook look = kx::LookForOpenWrites(QStringLiteral("09680777"));
  ASSERT_EQ(look.interrupted.size(), 1);
  EXPECT_EQ(look.interrupted[0].board, QStringLiteral("MainBoard"));
  FormSHBoot->AbortButtonClick();
}

}  // namespace
