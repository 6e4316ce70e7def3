// The DigiDec window's handlers, driven directly: start-up, polls, close, the step texts.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QTimer>

#include "platform/Dialogs.h"

#include "tests/digidec/DigiDecTestSupport.h"

namespace {

// Splitting an empty text gives one empty string; returning no lines for it lets an empty memo
// compare equal to an empty list.
QStringList MemoLines(const QPlainTextEdit *memo) {
  QStringList lines = memo->toPlainText().split('\n');
  if (lines == QStringList{""}) return {};
  return lines;
}

// Starts a run of the held tool (DigiDecToolSupport.h) in form; true once it runs.
bool StartHeld(kxtest::DigiDecWindows &w, TFormDigiDec *form) {
  // The held tool writes nothing and waits for the file "end", so the test alone decides when this
  // run ends.
  kxtest::InstallScriptTool(w.base, kxtest::kHeldTool);
  form->ExeButtonClick();
  // A started run leaves exactly four lines in the main log. RunTexts and the run-end cases skip
  // those same four.
  return kxtest::WaitUntil([&] { return form->Timer1->isActive(); }) && form->NowCommandExecute &&
         kxtest::LogTexts().size() == 4;
}

// Ends the held tool with `code` (an exit code, or "abort"); true once the run has ended.
bool EndHeld(kxtest::DigiDecWindows &w, TFormDigiDec *form, const QByteArray &code) {
  // The script polls for this file every 0.02 s, exits with the code written in it, or sends
  // itself SIGABRT for "abort". The form sees the end only when its process finishes.
  kxtest::WriteFile(w.base.toolFile("end"), code);
  return kxtest::WaitUntil([&] { return !form->NowCommandExecute; });
}

// Each test gets a fresh DigiDecWindows: its own working folder, temporary tool base and captured
// message boxes. All of them are torn down after the test.
class DigiDecWindow : public ::testing::Test {
 protected:
  // Opening in append mode creates log.txt when it is missing. A failed ASSERT here ends only this
  // helper, not the calling test.
  void Append(const QByteArray &bytes) {
    QFile f(w.logTxt());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Append));
    ASSERT_EQ(f.write(bytes), bytes.size());
  }
  // A run in progress as WRITE START leaves it, with a tool that writes nothing: the test
  // writes its log and ends it.
  TFormDigiDec *Running() {
    TFormDigiDec *form = w.Create();
    // Null when the start does not finish within the wait, so tests guard the result with
    // ASSERT_TRUE.
    return StartHeld(w, form) ? form : nullptr;
  }
  // What the operation log got since the run's start lines.
  QStringList RunTexts() const { return kxtest::LogTexts().mid(4); }
  kxtest::DigiDecWindows w;
};

// Before any click there is no run and no counted line, and the 2007 ms polling timer is set but
// stopped.
TEST_F(DigiDecWindow, StartsIdleWithItsPollingTimerStopped) {
  TFormDigiDec *form = w.Create();
  EXPECT_EQ(form->windowTitle(), QStringLiteral("Digi-Dec"));
  EXPECT_FALSE(form->NowCommandExecute);
  EXPECT_EQ(form->Run->LogTxtOldLineCount(), 0);
  EXPECT_EQ(form->Timer1->interval(), 2007);
  EXPECT_FALSE(form->Timer1->isActive());
  EXPECT_EQ(form->ProgressBar1->value(), 0);
  EXPECT_EQ(form->ProgressBar2->value(), 0);
  EXPECT_TRUE(form->ExeButton->isEnabled());
  EXPECT_TRUE(form->LogTxtMemo->isHidden());
}

TEST_F(DigiDecWindow, PreviousLogIsKeptUnderTheTimeOfItsLastChange) {
  // A log left by an earlier run must exist before Create, because the window deals with it only
  // at creation.
  Append("a: I:Erasing..\r\nb: I:Success\r\n");
  {
    QFile f(w.logTxt());
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(QDateTime(QDate(2025, 7, 1), QTime(9, 5, 30)), QFileDevice::FileModificationTime));
  }
  // Create renames the old log.txt after its modification time down to the minute. The seconds set
  // above do not appear in the new name.
  TFormDigiDec *form = w.Create();
  EXPECT_FALSE(QFileInfo::exists(w.logTxt()));
  EXPECT_EQ(kxtest::ReadAll(w.base.toolFile("log_20250701_0905.txt")), QByteArray("a: I:Erasing..\r\nb: I:Success\r\n"));
  EXPECT_EQ(form->Run->LogTxtOldLineCount(), 0);
}

TEST_F(DigiDecWindow, LogStaysWhenItsNewNameIsTakenAndItsLinesCountAsHandled) {
  Append("a: I:Erasing..\r\nb: I:Writing..\r\nc: I:End without line end");
  {
    QFile f(w.logTxt());
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(QDateTime(QDate(2025, 7, 1), QTime(9, 5)), QFileDevice::FileModificationTime));
  }
  // A file already holding the would-be name blocks the move. It must keep its own bytes.
  kxtest::WriteFile(w.base.toolFile("log_20250701_0905.txt"), "older");
  TFormDigiDec *form = w.Create();
  EXPECT_EQ(kxtest::ReadAll(w.base.toolFile("log_20250701_0905.txt")), QByteArray("older"));
  EXPECT_TRUE(QFileInfo::exists(w.logTxt()));
  // All three lines count as handled, the last one too, although it has no line end.
  EXPECT_EQ(form->Run->LogTxtOldLineCount(), 3);
  // Those lines are not handled again by later polls.
  form->Timer1Timer();
  form->Timer1Timer();
  EXPECT_TRUE(form->MessageMemo->toPlainText().isEmpty());
  EXPECT_EQ(form->ProgressBar1->value(), 0);
}

TEST_F(DigiDecWindow, PollHandlesNewLinesOnly) {
  TFormDigiDec *form = Running();
  ASSERT_TRUE(form);
  // Each line's text starts after its first ": ", so the stamp before it never reaches the memo.
  Append("09:05:00.000: I:Erasing..\r\n09:05:01.000: I:Erase 0x00000000\r\n");
  form->Timer1Timer();
  // After this poll the first bar stands at 5 and the second at 18. Only new lines move them.
  EXPECT_EQ(form->ProgressBar1->value(), 5);
  EXPECT_EQ(form->ProgressBar2->value(), 18);
  EXPECT_EQ(MemoLines(form->MessageMemo), (QStringList{"I:Erasing..", "I:Erase 0x00000000"}));
  EXPECT_EQ(form->Run->LogTxtOldLineCount(), 2);
  EXPECT_TRUE(form->Timer1->isActive());

  // The second append adds four lines. The "P: 45%" line sets the second bar to 45, and "no
  // separator" lacks ": ".
  Append("09:05:02.000: I:Writing..\r\n09:05:03.000: P: 45%\r\nno separator\r\n09:05:04.000: E:USB I:lost\r\n");
  form->Timer1Timer();
  EXPECT_EQ(form->ProgressBar1->value(), 15);
  EXPECT_EQ(form->ProgressBar2->value(), 45);
  // "P:" lines and lines without a message reach only the hidden memo.
  EXPECT_EQ(MemoLines(form->MessageMemo),
            (QStringList{"I:Erasing..", "I:Erase 0x00000000", "I:Writing..", "E:USB I:lost", "E:USB I:lost"}));
  // The hidden memo takes every raw line: 2 from the first poll plus 4 from the second make 6.
  // Index 4 is the third line of the second batch, "no separator".
  EXPECT_EQ(MemoLines(form->LogTxtMemo).size(), 6);
  EXPECT_EQ(MemoLines(form->LogTxtMemo)[4], QStringLiteral("no separator"));
  // The E: line that also holds I: is expected twice, in the memo and in the operation log alike.
  const QStringList texts = RunTexts();
  EXPECT_EQ(texts, (QStringList{" WriterCmd [I:Erasing..]", " WriterCmd [I:Erase 0x00000000]",
                                " WriterCmd [I:Writing..]", " WriterCmd [E:USB I:lost]", " WriterCmd [E:USB I:lost]"}));
  // Each shown line is on disk at once.
  EXPECT_TRUE(QString::fromUtf8(kxtest::ReadAll(w.work.file("KX7391Updater_Log.txt"))).contains("E:USB I:lost"));
  // An E: line does not end the run; only the tool's process ending does.
  EXPECT_TRUE(form->NowCommandExecute);
}

TEST_F(DigiDecWindow, NeitherSilenceNorAMissingLogEndsARun) {
  TFormDigiDec *form = Running();
  ASSERT_TRUE(form);
  // Far more quiet polls than the run's 8 s of silence, first without a log, then after a line.
  for (int i = 0; i < 6; ++i) form->Timer1Timer();
  Append("t: I:Erasing..\r\n");
  for (int i = 0; i < 6; ++i) form->Timer1Timer();
  EXPECT_TRUE(form->NowCommandExecute);
  // The button stays yellow while the run goes on, and the main window refuses to close.
  EXPECT_EQ(FormMain->DigiDecBitBtn->FontColor(), kx::colors::Yellow);
  EXPECT_EQ(MemoLines(form->MessageMemo), QStringList{"I:Erasing.."});
  EXPECT_FALSE(FormMain->FormCloseQuery());
}

// Each case builds its own windows, so no state carries from one case to the next.
TEST(DigiDecRunEnd, EndsWithTheToolsProcessByTheLogsResult) {
  struct Case {
    const char *name;
    QByteArray log;  // what the tool left in its log, null for no log at all
    int exitCode;
    QProcess::ExitStatus status;
    QColor colour;
    QStringList memo;
  };
  const Case cases[] = {
      // The last line, though without a line end, is the tool's last word.
      {"success", "t: I:Erasing..\r\nt: I:Success", 0, QProcess::NormalExit, kx::colors::Blue,
       {"I:Erasing..", "I:Success"}},
      {"error", "t: I:Erasing..\r\nt: E:Write error\r\n", 1, QProcess::NormalExit, kx::colors::Red,
       {"I:Erasing..", "E:Write error", "WriterCmd ended without Success: exit code 1"}},
      {"quiet end", "t: I:Erasing..\r\n", 0, QProcess::NormalExit, kx::colors::Red,
       {"I:Erasing..", "WriterCmd ended without Success: exit code 0"}},
      {"no log", QByteArray(), 4, QProcess::NormalExit, kx::colors::Red,
       {"WriterCmd ended without Success: exit code 4"}},
      {"killed", "t: I:Writing..\r\n", 6, QProcess::CrashExit, kx::colors::Red,
       {"I:Writing..", "WriterCmd ended without Success: killed by signal 6"}},
  };
  // The log is written after the run starts and read by one poll. Then the tool is ended with the
  // case's exit code or by abort.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kxtest::DigiDecWindows windows;
    TFormDigiDec *form = windows.Create();
    ASSERT_TRUE(StartHeld(windows, form));
    // A null array means no log file is written at all. An empty literal would not be null.
    if (!c.log.isNull()) kxtest::WriteFile(windows.logTxt(), c.log);
    form->Timer1Timer();
    EXPECT_TRUE(form->NowCommandExecute);
    // "abort" makes the script kill itself with SIGABRT, signal 6, which gives a CrashExit. The
    // script's ulimit keeps it from leaving a core file.
    const QByteArray end = c.status == QProcess::CrashExit ? QByteArray("abort") : QByteArray::number(c.exitCode);
    ASSERT_TRUE(EndHeld(windows, form, end));
    EXPECT_FALSE(form->Timer1->isActive());
    EXPECT_EQ(FormMain->DigiDecBitBtn->FontColor(), c.colour);
    EXPECT_EQ(MemoLines(form->MessageMemo), c.memo);
    // Every shown line is in the operation log, the process's end included.
    QStringList logged;
    // Lines the window adds itself start with "WriterCmd" and are logged with a leading blank. The
    // tool's lines are wrapped in " WriterCmd [...]".
    for (const QString &m : c.memo) logged.append(m.startsWith("WriterCmd") ? " " + m : " WriterCmd [" + m + "]");
    // The run's record is its final line.
    logged.append(c.colour == kx::colors::Blue ? "Write record: written" : "Write record: failed");
    EXPECT_EQ(kxtest::LogTexts().mid(4), logged);
    // After any ending the main window may close again, and no case raises a message box.
    EXPECT_TRUE(FormMain->FormCloseQuery());
    EXPECT_TRUE(windows.boxes.texts.isEmpty());
  }
}

TEST_F(DigiDecWindow, UnreadableLogIsReportedAndCountsAsQuiet) {
  TFormDigiDec *form = Running();
  ASSERT_TRUE(form);
  // A folder in log.txt's place cannot be opened as a file. The poll reports that and treats it as
  // a quiet poll.
  ASSERT_TRUE(QDir().mkpath(w.logTxt()));
  form->Timer1Timer();
  EXPECT_EQ(MemoLines(form->MessageMemo), QStringList{"OPEN ERROR"});
  EXPECT_TRUE(form->NowCommandExecute);
}

TEST_F(DigiDecWindow, LineStillBeingWrittenIsHandledWholeLater) {
  TFormDigiDec *form = Running();
  ASSERT_TRUE(form);
  // The last line has no line end yet, so only the first line is counted as handled.
  Append("t: I:Erasing..\r\nt: I:Succ");
  form->Timer1Timer();
  EXPECT_EQ(form->Run->LogTxtOldLineCount(), 1);
  Append("ess\r\n");
  form->Timer1Timer();
  EXPECT_EQ(MemoLines(form->MessageMemo), (QStringList{"I:Erasing..", "I:Success"}));
  // The completed line is handled whole as "I:Success" and turns the button blue.
  EXPECT_EQ(FormMain->DigiDecBitBtn->FontColor(), kx::colors::Blue);
  // Blue at once, but the run is over only when the tool's process is.
  EXPECT_TRUE(form->NowCommandExecute);
}

TEST_F(DigiDecWindow, ShorterLogIsTakenAsItsNewLength) {
  TFormDigiDec *form = Running();
  ASSERT_TRUE(form);
  // Three lines are handled first. The file is then replaced by one holding a single line.
  Append("t: I:Erasing..\r\nt: I:Writing..\r\nt: I:Comparing..\r\n");
  form->Timer1Timer();
  ASSERT_TRUE(QFile::remove(w.logTxt()));
  Append("t: I:Erasing..\r\n");
  form->Timer1Timer();
  // The count falls from 3 to the new file's 1 line, so nothing from the shorter file is shown
  // twice. The memo keeps its 3 lines.
  EXPECT_EQ(form->Run->LogTxtOldLineCount(), 1);
  EXPECT_EQ(MemoLines(form->MessageMemo).size(), 3);
  Append("t: I:Writing..\r\n");
  form->Timer1Timer();
  // The appended line is the second line of the new file. It lies beyond the count of 1 and is
  // handled.
  EXPECT_EQ(MemoLines(form->MessageMemo).last(), QStringLiteral("I:Writing.."));
}

TEST_F(DigiDecWindow, PollingGoesOnWhenTheOperationLogCannotBeSaved) {
  TFormDigiDec *form = Running();
  ASSERT_TRUE(form);
  // The run's start saved the log; a folder in its place now takes no save.
  ASSERT_TRUE(QFile::remove(w.work.file("KX7391Updater_Log.txt")));
  // A folder in the operation log file's place makes every later save fail.
  ASSERT_TRUE(QDir().mkpath(w.work.file("KX7391Updater_Log.txt")));
  const qsizetype boxesBefore = w.boxes.texts.size();
  Append("t: I:Erasing..\r\nt: I:Writing..\r\n");
  // The failed save interrupts nothing: the poll handles every line, the box comes once.
  form->Timer1Timer();
  form->Timer1Timer();
  EXPECT_TRUE(form->Timer1->isActive());
  EXPECT_EQ(form->Run->LogTxtOldLineCount(), 2);
  EXPECT_EQ(form->ProgressBar1->value(), 15);
  // Two polls with failing saves raise one box between them.
  EXPECT_EQ(w.boxes.texts.size(), boxesBefore + 1);
  ASSERT_TRUE(QDir().rmdir(w.work.file("KX7391Updater_Log.txt")));
  // The lines kept in memory while saving failed reach the file once the folder is gone.
  FormMain->LogFileSave(3);
  const QString log = QString::fromUtf8(kxtest::ReadAll(w.work.file("KX7391Updater_Log.txt")));
  EXPECT_TRUE(log.contains("I:Erasing..") && log.contains("I:Writing..")) << log.toStdString();
}

// Closing is refused with a box and logged while the tool runs. After the run ends, the same click
// hides the window.
TEST_F(DigiDecWindow, ClosingIsRefusedOnlyDuringARun) {
  TFormDigiDec *form = Running();
  ASSERT_TRUE(form);
  form->show();
  form->BitBtn1Click();
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(w.boxes.texts, QStringList{"It cannot be closed because it is currently running."});
  EXPECT_EQ(RunTexts(), QStringList{" DigiDec Form close"});
  EXPECT_FALSE(FormMain->FormCloseQuery());

  ASSERT_TRUE(EndHeld(w, form, "0"));
  form->BitBtn1Click();
  EXPECT_FALSE(form->isVisible());
  EXPECT_TRUE(FormMain->FormCloseQuery());
}

TEST_F(DigiDecWindow, SecondWriteStartDuringARunStartsNoSecondTool) {
  TFormDigiDec *form = Running();
  ASSERT_TRUE(form);
  // The running tool's process id must still be the same after the second click.
  const qint64 tool = form->WriterProcess->processId();
  form->ExeButtonClick();
  EXPECT_EQ(RunTexts(), (QStringList{"DigiDec[WRITE] clicked", " WriterCmd is running already: not started again"}));
  EXPECT_TRUE(form->NowCommandExecute);
  EXPECT_EQ(form->WriterProcess->processId(), tool);
  EXPECT_EQ(FormMain->DigiDecBitBtn->FontColor(), kx::colors::Yellow);
  EXPECT_TRUE(w.boxes.texts.isEmpty());
}

// A second updater started in the same place while the first one's tool runs.
TEST_F(DigiDecWindow, ARunOfAnotherUpdaterKeepsItsLogAndNoSecondToolStarts) {
  // Another RunLock on the tool folder stands for a second updater's run. The existing log.txt is
  // then neither moved nor renamed, and its one line counts as handled.
  Append("a: I:Erasing..\r\n");
  kx::digidec::RunLock other;
  ASSERT_TRUE(other.TryAcquire(w.base.tool()));
  ASSERT_TRUE(other.Held());
  TFormDigiDec *form = w.Create();
  EXPECT_TRUE(QFileInfo::exists(w.logTxt()));
  EXPECT_EQ(form->Run->LogTxtOldLineCount(), 1);

  // Fuchsia marks the button beforehand, so an unchanged colour shows that the refused click left
  // it alone.
  FormMain->DigiDecBitBtn->SetFontColor(kx::colors::Fuchsia);
  form->ExeButtonClick();
  ASSERT_EQ(w.boxes.texts.size(), 1);
  EXPECT_TRUE(w.boxes.texts[0].startsWith("The DigiDec writer tool of another run is still running on this PC."));
  EXPECT_EQ(kxtest::LogTexts(), (QStringList{" digidecw/log.txt belongs to a run of another updater: not moved",
                                             "DigiDec[WRITE] clicked",
                                             " WriterCmd of another run is still running: not started"}));
  EXPECT_FALSE(form->NowCommandExecute);
  EXPECT_EQ(form->WriterProcess->state(), QProcess::NotRunning);
  EXPECT_EQ(FormMain->DigiDecBitBtn->FontColor(), kx::colors::Fuchsia);

  // Once that run has ended, this updater's run holds the folder in turn.
  other.Release();
  // Once the lock is released, the click starts a run that takes the folder's lock, and that lock
  // is freed again when the run ends.
  form->ExeButtonClick();
  EXPECT_TRUE(form->NowCommandExecute);
  EXPECT_TRUE(kx::digidec::RunLock::HeldElsewhere(w.base.tool()));
  ASSERT_TRUE(kxtest::WaitUntil([&] { return !form->NowCommandExecute; }, std::chrono::seconds(30)));
  EXPECT_FALSE(kx::digidec::RunLock::HeldElsewhere(w.base.tool()));
}

TEST_F(DigiDecWindow, FailedLaunchTellsTheUserAndStartsNoRun) {
  TFormDigiDec *form = w.Create();
  // The folder the shell would start in is gone.
  kx::digidec::SetBaseDirectory(w.base.path() + "/gone");
  QString title;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  // The observer records the box and accepts it from a zero-delay timer, which fires only once the
  // modal box's own event loop runs.
  kx::SetMessageBoxObserver([&](QMessageBox &box) {
    w.boxes.texts.append(box.text());
    title = box.windowTitle();
    icon = box.icon();
    QTimer::singleShot(0, &box, &QMessageBox::accept);
  });
  FormMain->DigiDecBitBtn->SetFontColor(kx::colors::Fuchsia);
  form->ExeButtonClick();
  ASSERT_TRUE(kxtest::WaitUntil([&] { return !w.boxes.texts.isEmpty(); }));
  EXPECT_EQ(w.boxes.texts, QStringList{"起動に失敗しました"});
  EXPECT_EQ(title, QStringLiteral("エラー"));
  EXPECT_EQ(icon, QMessageBox::Critical);
  EXPECT_FALSE(form->NowCommandExecute);
  EXPECT_FALSE(form->Timer1->isActive());
  EXPECT_EQ(FormMain->DigiDecBitBtn->FontColor(), kx::colors::Fuchsia);
  const QStringList texts = kxtest::LogTexts();
  // A failed launch still logs the started record and the command, then the error and a failed
  // record: five lines in all.
  ASSERT_EQ(texts.size(), 5);
  EXPECT_EQ(texts[0], "DigiDec[WRITE] clicked");
  EXPECT_EQ(texts[1], "Write record: started");
  EXPECT_TRUE(texts[2].startsWith("cmd ["));
  EXPECT_EQ(texts[3], " ERROR!!  Can not Ececute WriterCmd");
  EXPECT_EQ(texts[4], "Write record: failed");
}

TEST_F(DigiDecWindow, StepTwoTextShowsWhereTheUpdaterRuns) {
  TFormDigiDec *form = w.Create();
  // Clicking the step 2 label writes, into the step 1 label, the working folder and the program's
  // path, joined by two blanks.
  form->StepD02LabelClick();
  EXPECT_EQ(form->StepD01Label->text(), w.work.path() + "  " + QCoreApplication::applicationFilePath());
}

}  // namespace
