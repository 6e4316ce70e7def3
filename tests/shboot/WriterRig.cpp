/*
 * Builds what the writer's end-to-end tests run on: the program's windows, made once per process
 * in a temporary working directory, with the port lookup and the simulated receiver sharing that
 * directory's "ports" folder, and a writer clock a test can move forward. Log helpers take a mark,
 * the main log's length, and return the later lines without their 24-character stamp, optionally
 * with record lines cut down to their result. WriterTest's SetUp requires that no run is going;
 * TearDown aborts any run left, spins the event loop briefly and stops the receiver. BoxAnswerer
 * watches every message box while it lives and closes each from a 10 ms timer.
 */
#include "main/Wiring.h"
#include "tests/shboot/WriterRig.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>

#include "comm/CommX.h"
#include "main/UnitMain.h"
#include "platform/Dialogs.h"
#include "platform/Tick.h"
#include "shboot/BootClock.h"
#include "shboot/BootFrame.h"
#include "shboot/UnitSHBoot.h"
#include "terminal/UnitTerminal.h"
#include "tests/support/TestSupport.h"

namespace shtest {

namespace {

// Milliseconds added to every tick the writer reads; AdvanceWriterClock only adds to it.
std::atomic<std::uint32_t> g_clockOffset{0};
// The tick source handed to the writer; the sum wraps like a 32-bit tick count.
std::uint32_t OffsetTick() { return kx::GetTickCount() + g_clockOffset.load(); }

// Made on first use and shared by every test in the process.
QTemporaryDir &WorkDir() {
  static QTemporaryDir dir;
  return dir;
}

// Length of the stamp at the start of each main log line, dropped by LogSince.
constexpr int kStampLength = 24;

}  // namespace

void EnsureWindows() {
  // The flag is set before the work, so any later call returns at once and the windows live for
  // the whole process.
  static bool made = false;
  if (made) return;
  made = true;
  // Files the program writes by relative path, such as the write record file, land in the
  // temporary directory.
  QDir::setCurrent(WorkDir().path());
  QDir().mkpath(QStringLiteral("ports"));
  // COM port names are looked up in this folder, the same one StartReceiverWith hands the receiver
  // to publish its line in.
  qputenv("KX7391_PORT_DIR", WorkDir().filePath(QStringLiteral("ports")).toLocal8Bit());
  kx::shboot::SetTickSource(&OffsetTick);

  FormMain = new TFormMain;
  FormMain->FormCreate();
  FormTerminal = new TFormTerminal(kx::TerminalWindowLinks());
  FormSHBoot = new TFormSHBoot(kx::SHBootWindowLinks());
  FormMain->CommX1->SetPortNo(kSimPort);
  FormMain->SerialNumberEdit->setText(QStringLiteral("09680661"));
  // The serial number is taken on leaving the field; setText alone does not take it.
  FormMain->SerialNumberEditExit();
  FormMain->Step03LabelClick();  // enables the board buttons
}

void AdvanceWriterClock(std::uint32_t ms) { g_clockOffset += ms; }

qsizetype LogMark() { return FormMain->Log().MainLines().size(); }

QStringList LogSince(qsizetype mark) {
  QStringList out;
  const QStringList &lines = FormMain->Log().MainLines();
  // A mark at or past the log's end gives an empty list.
  for (qsizetype i = mark; i < lines.size(); ++i) out.append(lines[i].mid(kStampLength));
  return out;
}

QStringList RecordsMarked(const QStringList &lines) {
  // The two-word results are listed first so "left unwritten" is not cut to "left". "Write record:
  // written MainBoard ... COM9 1.2 s" becomes "Write record: written"; a line with nothing after
  // its result has no following space and stays whole.
  static const QRegularExpression record(QStringLiteral("^(Write record: (?:left unwritten|not confirmed|\\S+)) .*$"));
  QStringList out;
  for (const QString &l : lines) {
    const QRegularExpressionMatch m = record.match(l);
    out.append(m.hasMatch() ? m.captured(1) : l);
  }
  return out;
}

QStringList WithRecordMarks(QStringList engineLines, const QString &result) {
  // The start mark goes after the first engine line, the WRITE START click.
  engineLines.insert(1, QStringLiteral("Write record: started"));
  // A run's end is its final line, after every line of its failure's sequence.
  engineLines.append(QStringLiteral("Write record: ") + result);
  return engineLines;
}

std::size_t NonBlankBlocks(const std::vector<std::uint8_t> &image) {
  std::size_t n = 0;
  // Only whole blocks are counted; a tail shorter than a block is left out.
  for (std::size_t a = 0; a + kx::shboot::kBlockSize <= image.size(); a += kx::shboot::kBlockSize) {
    for (int i = 0; i < kx::shboot::kBlockSize; ++i) {
      if (image[a + i] != 0xFF) {
        ++n;
        // One byte other than 0xFF is enough to count the block, so the rest of it is skipped.
        break;
      }
    }
  }
  return n;
}

std::vector<std::uint8_t> LoadedImage() {
  const std::vector<std::uint8_t> &all = FormSHBoot->FirmStream->Bytes();
  // A stream shorter than kFlashSize is returned whole.
  return {all.begin(), all.begin() + std::min<std::size_t>(all.size(), kx::shboot::kFlashSize)};
}

BoxAnswerer::BoxAnswerer(std::function<bool()> closeWhen) {
  kx::SetMessageBoxObserver([this, closeWhen](QMessageBox &box) {
    texts.append(box.text());
    // The timer is the box's child, so it goes away with the box, and the box captured by
    // reference below is alive whenever it fires.
    auto *poll = new QTimer(&box);
    const QDeadlineTimer deadline(5000);
    QObject::connect(poll, &QTimer::timeout, &box, [this, &box, closeWhen, deadline] {
      // Without closeWhen the box closes on the first tick; with one it waits until it holds or 5
      // s have passed since the box appeared.
      if (closeWhen && !closeWhen() && !deadline.hasExpired()) return;
      // The log's length at the close lets a test tell which lines were written while the box was
      // open.
      logLengthAtClose.push_back(LogMark());
      box.accept();
    });
    poll->start(10);
  });
}

// Clears the observer so that no box shown later reaches this destroyed object.
BoxAnswerer::~BoxAnswerer() { kx::SetMessageBoxObserver({}); }

void WriterTest::SetUp() {
  EnsureWindows();
  // A run left by an earlier test would make this one start in the middle of it.
  ASSERT_EQ(BootState, 0) << "a run of an earlier test is still going";
  // Board colours start from a known state for the colour checks.
  FormMain->ColorClearButtonClick();
  // A test may have moved the port, so it is put back on the receiver's number.
  FormMain->CommX1->SetPortNo(kSimPort);
}

void WriterTest::TearDown() {
  // Leave no run behind for the next test.
  if (BootState != 0) FormSHBoot->AbortButtonClick();
  kxtest::WaitUntil([] { return false; }, std::chrono::milliseconds(50));
  if (rx) rx->stop();
  rx.reset();
}

void WriterTest::StartReceiver(std::vector<kx::sim::Fault> faults, bool pace) {
  kx::sim::Options opt;
  opt.pace = pace;
  opt.eraseSeconds = 0.05;
  opt.faults = std::move(faults);
  StartReceiverWith(std::move(opt));
}

void WriterTest::StartReceiverWith(kx::sim::Options opt) {
  if (rx) rx->stop();
  opt.portDir = WorkDir().filePath(QStringLiteral("ports")).toStdString();
  opt.comNumber = kSimPort;
  rx = std::make_unique<kx::sim::Receiver>(opt);
  // Cleared so a time from an earlier receiver does not carry over; only the hang-up callback sets
  // it again.
  hungUpAt = std::chrono::steady_clock::time_point{};
  rx->onHangup([this] { hungUpAt = std::chrono::steady_clock::now(); });
  rx->start();
}

void WriterTest::ChooseBoard(int board) {
  QPushButton *buttons[] = {FormMain->MainBoardBitBtn, FormMain->DecoderBitBtn, FormMain->PanelBitBtn};
  buttons[board]->click();
}

bool WriterTest::RunUntilIdle(std::chrono::milliseconds limit) {
  FormSHBoot->WriteButton->click();
  return kxtest::WaitUntil([] { return BootState == 0; }, limit);
}

bool WriterTest::RunUntilState(int state, std::chrono::milliseconds limit) {
  return kxtest::WaitUntil([state] { return BootState == state; }, limit);
}

bool WriterTest::SettleInState(int state, std::chrono::milliseconds limit) {
  QDeadlineTimer settled(300);
  return kxtest::WaitUntil(
      [&] {
        // Any tick outside the state restarts the 300 ms window: entered at 0, left at 100 and
        // back at 150, the wait succeeds no earlier than about 450 ms.
        if (BootState != state) settled = QDeadlineTimer(300);
        return BootState == state && settled.hasExpired();
      },
      limit);
}

kx::sim::Options WriterTest::Receiver(std::array<std::string, 3> versions, kx::sim::BootMode boot) {
  kx::sim::Options opt;
  opt.pace = false;
  opt.eraseSeconds = 0.05;
  opt.versions = std::move(versions);
  opt.boot = boot;
  return opt;
}

void WriterTest::EnterSerial(const QString &serial) {
  FormMain->SerialNumberEdit->setText(serial);
  FormMain->SerialNumberEditExit();
}

bool WriterTest::RunCheck() {
  FormMain->ConnectTestBitBtn->click();
  // The wait ends once the check button's Tag is back to 0.
  return kxtest::WaitUntil([] { return FormMain->ConnectTestBitBtn->Tag == 0; });
}

}  // namespace shtest
