// A written SH board is confirmed by the receiver itself: the next complete check of the
// same serial number reads the version the write must leave, or another one.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "main/UnitMain.h"
#include "receiver/OpenWriteMark.h"
#include "receiver/WriteRun.h"
#include "receiver/WriteRecord.h"
#include "shboot/UnitSHBoot.h"
#include "tests/shboot/WriterRig.h"
#include "tests/support/TestSupport.h"

using namespace shtest;
namespace sim = kx::sim;

namespace {

QList<kx::WriteRecord> Rows() {
  return kx::ReadWriteRecordFile(QString::fromLatin1(kx::kWriteRecordFileName)).records;
}

QLabel *WordLabel(int board) {
  QLabel *labels[] = {FormMain->MainWordLabel, FormMain->DecoderWordLabel, FormMain->PanelWordLabel};
  return labels[board];
}

class Confirmation : public WriterTest {
 protected:
  // The results of the rows added since `from` for `board`.
  static QStringList ResultsSince(qsizetype from, const QString &board) {
    QStringList out;
    for (const kx::WriteRecord &r : Rows().mid(from))
      if (r.board == board) out.append(kx::WriteResultText(r.result));
    return out;
  }
};

}  // namespace

// Each board and each MainBoard variant: written, then the receiver reports exactly the
// version the write left: confirmed, in the word, the log, the record and the mark.
TEST_F(Confirmation, TheReceiverReportingTheWrittenVersionConfirmsIt) {
  struct Case {
    const char *name;
    int board;
    std::array<std::string, 3> versions;
    const char *expect;
  } cases[] = {
      {"MainBoard, no letter", 0, {"402A", "3N4A", "510A"}, "403A"},
      {"MainBoard B", 0, {"402AB", "3N4A", "510A"}, "403AB"},
      {"MainBoard R", 0, {"402AR", "3N4A", "510A"}, "403AR"},
      {"MainBoard Q", 0, {"402AQ", "3N4A", "510A"}, "403AQ"},
      {"Decoder", 1, {"402A", "3N4A", "510A"}, "3N5A"},
      {"Panel", 2, {"402A", "3N4A", "510A"}, "511A"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const QString serial = QStringLiteral("0968090%1").arg(n++);
    const QString board = kx::BoardName(c.board);
    StartReceiverWith(Receiver(c.versions));
    EnterSerial(serial);
    ASSERT_TRUE(RunCheck());
    ChooseBoard(c.board);
    ASSERT_TRUE(RunUntilIdle());
    EXPECT_EQ(WordLabel(c.board)->text(), QStringLiteral("written"));
    const std::optional<kx::MarkEntry> written = kx::OpenWriteMark::Load(serial).Of(board);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->state, QStringLiteral("written"));
    EXPECT_EQ(written->expect, QLatin1String(c.expect));

    const qsizetype rows = Rows().size();
    const qsizetype mark = LogMark();
    kxtest::MessageBoxes boxes;
    // The switches back, the power cycled: the same receiver now runs what was written.
    ASSERT_TRUE(RunCheck());
    EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join('|').toStdString();
    EXPECT_EQ(WordLabel(c.board)->text(), QStringLiteral("confirmed"));
    EXPECT_EQ(ResultsSince(rows, board), QStringList{"confirmed"});
    EXPECT_TRUE(LogSince(mark).contains(board + " write confirmed: the receiver reports " + c.expect + "."))
        << LogSince(mark).join('|').toStdString();
    EXPECT_EQ(kx::OpenWriteMark::Load(serial).Of(board)->state, QStringLiteral("confirmed"));
    // Settled once: the next check says what the plan says, and records nothing.
    ASSERT_TRUE(RunCheck());
    EXPECT_EQ(WordLabel(c.board)->text(), QStringLiteral("up to date"));
    EXPECT_EQ(ResultsSince(rows, board), QStringList{"confirmed"});
    rx->stop();
  }
}

// A receiver that still reports the old version: not confirmed, with a message and a row
// naming what it reports; a later check that reads the right version confirms it then.
// Another model, or no complete answer, settles nothing.
TEST_F(Confirmation, AnotherVersionIsNotConfirmedUntilACheckReadsTheRightOne) {
  const QString serial = QStringLiteral("09680950");
  StartReceiverWith(Receiver({"402A", "3N4A", "510A"}));
  EnterSerial(serial);
  ASSERT_TRUE(RunCheck());
  ChooseBoard(0);
  ASSERT_TRUE(RunUntilIdle());
  const qsizetype rows = Rows().size();

  // A switch left in boot position: the receiver still runs the old firmware.
  StartReceiverWith(Receiver({"402A", "3N4A", "510A"}));
  {
    kxtest::MessageBoxes boxes;
    const qsizetype mark = LogMark();
    ASSERT_TRUE(RunCheck());
    ASSERT_EQ(boxes.texts.size(), 1);
    EXPECT_TRUE(boxes.texts[0].startsWith("MainBoard write not confirmed: the receiver reports 402A, not 403A."))
        << boxes.texts[0].toStdString();
    EXPECT_TRUE(LogSince(mark).contains(boxes.texts[0]));
    EXPECT_EQ(FormMain->MainWordLabel->text(), QStringLiteral("not confirmed"));
    EXPECT_EQ(FormMain->MainBoardBitBtn->FontColor(), kx::colors::Fuchsia) << "the decision's colour stays";
    EXPECT_EQ(ResultsSince(rows, "MainBoard"), QStringList{"not confirmed"});
  }

  // Another model answers: nothing is settled.
  {
    sim::Options other = Receiver({"403A", "3N5A", "511A"});
    other.model = "KX9999";
    StartReceiverWith(other);
    kxtest::MessageBoxes boxes;
    ASSERT_TRUE(RunCheck());
    EXPECT_EQ(ResultsSince(rows, "MainBoard"), QStringList{"not confirmed"});
    EXPECT_EQ(kx::OpenWriteMark::Load(serial).Of("MainBoard")->state, QStringLiteral("not confirmed"));
  }

  // The receiver now runs the new firmware: confirmed.
  StartReceiverWith(Receiver({"403A", "3N4A", "510A"}));
  kxtest::MessageBoxes boxes;
  ASSERT_TRUE(RunCheck());
  EXPECT_TRUE(boxes.texts.isEmpty());
  EXPECT_EQ(FormMain->MainWordLabel->text(), QStringLiteral("confirmed"));
  EXPECT_EQ(ResultsSince(rows, "MainBoard"), (QStringList{"not confirmed", "confirmed"}));
  rx->stop();
}
