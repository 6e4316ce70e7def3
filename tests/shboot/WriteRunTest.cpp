// Whole write runs against the simulated receiver: the three boards to the end, OK
// during a run, Abort in the middle of programming, a board button during a run.
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>

#include "comm/CommX.h"
#include "main/UnitMain.h"
#include "platform/Widgets.h"
#include "shboot/UnitSHBoot.h"
#include "terminal/UnitTerminal.h"
#include "tests/shboot/WriterRig.h"
#include "tests/support/TestSupport.h"

using namespace shtest;
namespace sim = kx::sim;

namespace {

// Maps a board index to the main window's button in the order ChooseBoard uses: 0 the main board,
// 1 the decoder, 2 the panel; the index must lie in 0..2.
kx::TButton *BoardButton(int board) {
  kx::TButton *b[] = {FormMain->MainBoardBitBtn, FormMain->DecoderBitBtn, FormMain->PanelBitBtn};
  return b[board];
}

class WriteRun : public WriterTest {};

}  // namespace

// Each board gets a fresh receiver, started at the top of the loop and stopped at its end, so the
// receiver's frame count covers that board's run alone.
TEST_F(WriteRun, EveryBoardIsProgrammedToTheEnd) {
  struct Case {
    int board;
    sim::Board simBoard;
    // The timing type the log's port-open line names for the board: "2" for the main board, "1"
    // for the decoder and the panel.
    const char *timing;
  } cases[] = {{0, sim::Board::MainBoard, "2"}, {1, sim::Board::Decoder, "1"}, {2, sim::Board::Panel, "1"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.board);
    StartReceiver();
    BoxAnswerer boxes;
    ChooseBoard(c.board);
    ASSERT_EQ(FormSHBoot->Tag, c.board);
    const std::vector<std::uint8_t> image = LoadedImage();
    // The image is the whole 0x40000-byte flash, so the flash comparison below covers every byte
    // the board can hold.
    ASSERT_EQ(image.size(), 0x40000u);
    const qsizetype mark = LogMark();

    ASSERT_TRUE(RunUntilIdle());

    EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join(" | ").toStdString();
    EXPECT_TRUE(rx->flash(c.simBoard) == image) << "the receiver's flash differs from the loaded image";
    EXPECT_TRUE(rx->programmed(c.simBoard));
    // Only blocks holding a byte other than 0xFF go out, each once; an image with two such blocks
    // must give exactly two frames, and a third frame means a blank or repeated block.
    EXPECT_EQ(rx->counters().framesReceived, NonBlankBlocks(image)) << "a blank block was sent, or a block twice";
    const QStringList log = RecordsMarked(LogSince(mark));
    // Eleven lines: the eight fixed ones checked next, the completion line with its two times, the
    // port's close and the record's end.
    ASSERT_EQ(log.size(), 11) << log.join(" | ").toStdString();
    EXPECT_EQ(log.mid(0, 8), (QStringList{"[WRITE](FormSHBoot) Clicked", "Write record: started",
                                          QStringLiteral("COMM port open  Timing Type") + QLatin1String(c.timing),
                                          "AdjustBitRate OK", "Erace OK", "Prepare the boot program",
                                          "Change the BitRate", "Changed the BitRate to 115kbps"}));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Writing complete\\. \\d\\d:\\d\\d:\\d\\d - \\d\\d:\\d\\d:\\d\\d$"))
                    .match(log[8])
                    .hasMatch())
        << log[8].toStdString();
    EXPECT_EQ(log[9], "COMM port close");
    EXPECT_EQ(log[10], "Write record: written");
    // Status panel 1 keeps the completion line after the run.
    EXPECT_EQ(FormSHBoot->StatusBar1->PanelText(1), log[8]);
    // The closing state's own post finds state 0 and rewrites panel 0.
    EXPECT_TRUE(kxtest::WaitUntil([] { return FormSHBoot->StatusBar1->PanelText(0) == "0"; },
                                  std::chrono::milliseconds(500)));
    // Blue is the colour of a board written to the end.
    EXPECT_EQ(BoardButton(c.board)->FontColor(), kx::colors::Blue);
    EXPECT_TRUE(FormTerminal->OpenButton->isEnabled());
    EXPECT_FALSE(FormTerminal->CloseButton->isEnabled());
    EXPECT_TRUE(FormSHBoot->WriteButton->isEnabled());
    EXPECT_TRUE(FormSHBoot->AbortButton->isEnabled()) << "a successful run leaves Abort enabled";
    EXPECT_EQ(FormSHBoot->FirmWriteProgressBar->value(), 0);
    EXPECT_FALSE(FormMain->CommX1->IsOpen());
    EXPECT_EQ(FormMain->CommX1->Tag, 0);
    // The port keeps the raised rate the run switched to.
    EXPECT_EQ(FormMain->CommX1->BitRate(), 115200);
    rx->stop();
  }
}

// OK pressed right after WRITE START hides the writer but does not stop the run; its click lands
// in the log third, after the record's start.
TEST_F(WriteRun, OkHidesTheWindowAndTheRunCompletes) {
  StartReceiver();
  BoxAnswerer boxes;
  ChooseBoard(1);
  ASSERT_TRUE(FormSHBoot->isVisible());
  const qsizetype mark = LogMark();
  FormSHBoot->WriteButton->click();
  FormSHBoot->BitBtn1->click();
  EXPECT_FALSE(FormSHBoot->isVisible());
  // The hidden window shows nothing, so the end of the run is judged by BootState alone.
  ASSERT_TRUE(kxtest::WaitUntil([] { return BootState == 0; }, std::chrono::seconds(30)));
  const QStringList log = RecordsMarked(LogSince(mark));
  ASSERT_GE(log.size(), 5);
  EXPECT_EQ(log[1], "Write record: started");
  EXPECT_EQ(log[2], QStringLiteral("[OK](FormSHBoot) clicked. Close ") + FormSHBoot->windowTitle());
  // A run's last three lines are the completion, the port's close and the record's end, in that
  // order.
  EXPECT_TRUE(log[log.size() - 3].startsWith("Writing complete. "));
  EXPECT_EQ(log[log.size() - 2], "COMM port close");
  EXPECT_EQ(log.last(), "Write record: written");
  EXPECT_EQ(FormMain->DecoderBitBtn->FontColor(), kx::colors::Blue);
  EXPECT_TRUE(rx->programmed(sim::Board::Decoder));
}

TEST_F(WriteRun, AbortInTheMiddleOfProgrammingAndABoardButtonDuringTheRun) {
  // The fifth frame is never answered, so the run waits in state 64 until Abort.
  StartReceiver({{sim::FaultKind::WriteTimeout, 5}});
  BoxAnswerer boxes;
  ChooseBoard(0);
  // A copy of the boot program's bytes, compared after the refused board click to show that
  // nothing was reloaded.
  const std::vector<std::uint8_t> bootBefore = FormSHBoot->BootStream->Bytes();
  FormSHBoot->WriteButton->click();
  // Both must hold: the run is in state 64 and exactly five frames are in, the fifth being the one
  // left unanswered.
  ASSERT_TRUE(kxtest::WaitUntil([&] { return BootState == 64 && rx->counters().framesReceived == 5; },
                                std::chrono::seconds(15)));
  EXPECT_TRUE(FormSHBoot->StatusBar1->PanelText(1).startsWith("Write adrs "));

  // Another board's button during the run: refused, nothing reloaded.
  qsizetype mark = LogMark();
  FormMain->DecoderBitBtn->click();
  // The refusal shows a single box, and the writer stays on board 0.
  EXPECT_EQ(boxes.texts.size(), 1);
  EXPECT_EQ(FormSHBoot->Tag, 0);
  EXPECT_TRUE(FormSHBoot->BootStream->Bytes() == bootBefore);
  EXPECT_EQ(BootState, 64);
  QStringList log = LogSince(mark);
  // The refused click adds two lines only: the click and the refusal.
  ASSERT_EQ(log.size(), 2);
  EXPECT_EQ(log[0], "[Decorder](FormMain) clicked");
  EXPECT_TRUE(log[1].startsWith("Initial refused")) << log[1].toStdString();

  mark = LogMark();
  FormSHBoot->AbortButton->click();
  // Abort sets BootState to 0 at once, before the event loop runs again.
  EXPECT_EQ(BootState, 0);
  // Steps already posted and later ticks do nothing more.
  kxtest::WaitUntil([] { return false; }, std::chrono::milliseconds(400));
  EXPECT_EQ(RecordsMarked(LogSince(mark)),
            (QStringList{"[Abort](FormSHBoot) clicked", "Write aborted: the board is left unwritten. Write it again.",
                         "Write record: left unwritten"}));
  EXPECT_FALSE(FormMain->CommX1->IsOpen());
  EXPECT_EQ(FormMain->CommX1->Tag, 0);
  EXPECT_TRUE(FormSHBoot->WriteButton->isEnabled());
  EXPECT_FALSE(FormSHBoot->AbortButton->isEnabled());
  // The run was stopped after the erase, so the board is marked red.
  EXPECT_EQ(FormMain->MainBoardBitBtn->FontColor(), kx::colors::Red) << "the board is half written";
  EXPECT_TRUE(FormTerminal->OpenButton->isEnabled()) << "the terminal's buttons follow the closed port";
  EXPECT_FALSE(FormTerminal->CloseButton->isEnabled());
  // No frame past the fifth reached the receiver after Abort.
  EXPECT_EQ(rx->counters().framesReceived, 5u);
  EXPECT_FALSE(rx->programmed(sim::Board::MainBoard));
}

TEST_F(WriteRun, AbortBeforeTheEraseLeavesTheBoardsColour) {
  // The chip never answers the adjustment, so the run waits before its erase request.
  StartReceiver({{sim::FaultKind::NoAdjust, 0}});
  BoxAnswerer boxes;
  ChooseBoard(2);
  // A colour the run never sets, so its return after Abort can be told apart.
  FormMain->PanelBitBtn->SetFontColor(kx::colors::Fuchsia);
  FormSHBoot->WriteButton->click();
  // State 12 is where the run waits for the adjustment's answer, before any erase request.
  ASSERT_TRUE(RunUntilState(12));
  EXPECT_EQ(FormMain->PanelBitBtn->FontColor(), kx::colors::Yellow);
  const qsizetype mark = LogMark();
  FormSHBoot->AbortButton->click();
  // Stopped before the erase, the run logs no left-unwritten line and its record's result is
  // "aborted".
  EXPECT_EQ(RecordsMarked(LogSince(mark)), (QStringList{"[Abort](FormSHBoot) clicked", "Write record: aborted"}));
  EXPECT_EQ(FormMain->PanelBitBtn->FontColor(), kx::colors::Fuchsia);
  EXPECT_TRUE(FormTerminal->OpenButton->isEnabled());
  EXPECT_FALSE(FormTerminal->CloseButton->isEnabled());
  // No boot session ever began on the receiver.
  EXPECT_EQ(rx->counters().bootSessions, 0u);
}
