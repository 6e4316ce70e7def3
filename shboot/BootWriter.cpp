/*
 * Drives the write of an SH board's boot program and firmware over the serial port as a numbered
 * state machine. A 100 ms timer and each handler post a step event, and Step runs the handler of
 * state_. Receive hands each incoming byte to the handler of the state that is waiting for an
 * answer. The states run in order: port open (2), bit-rate adjust (10/12), erase (14/16), boot
 * program and its echo (20–26), switch to 115200 bit/s (40), firmware start (42–52), blocks
 * (60/64), completion (70) and closing (999). Failures go through Failure, and FinishRun tells the
 * view of the run's end once per Start.
 */
#include "shboot/BootWriter.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <algorithm>
#include <array>
#include <vector>

#include "comm/CommX.h"
#include "platform/Tick.h"
#include "shboot/BoardSetup.h"
#include "shboot/BootClock.h"
#include "shboot/BootFrame.h"

namespace kx::shboot {

namespace {

// The step message of the engine; posted, never sent.
const QEvent::Type kStepEvent = static_cast<QEvent::Type>(QEvent::User + 0x304);

// These are the limits of each wait, checked with LimitPassed against phaseStartTick_ (adjust,
// erase) or lastEventTick_ (all others, and the 500 ms resend gap).
constexpr std::uint32_t kAdjustLimitMs = 10000;
constexpr std::uint32_t kResendMs = 500;
constexpr std::uint32_t kEraseLimitMs = 10000;
constexpr std::uint32_t kEchoLimitMs = 8000;
constexpr std::uint32_t kStartLimitMs = 5000;
constexpr std::uint32_t kReadyLimitMs = 10000;
constexpr std::uint32_t kBlockLimitMs = 10000;

}  // namespace

// The timer runs from construction on, so steps are posted every 100 ms even with no run; in state
// 0 they do nothing. view_ starts at noView_, so view calls need no null check.
BootWriter::BootWriter(TCommX &port, BootWriterLog log, QObject *parent)
    : QObject(parent), port_(port), log_(std::move(log)), view_(&noView_), timer_(new QTimer(this)) {
  timer_->setInterval(100);
  connect(timer_, &QTimer::timeout, this, &BootWriter::PostStep);
  timer_->start();
}

BootWriter::~BootWriter() { timer_->stop(); }

// Every state change goes through here, so the view hears of each one.
void BootWriter::SetState(int state) {
  state_ = state;
  view_->StateChanged(state);
}

// Each step is queued as an event rather than called, so a handler never runs the next state
// inside itself.
void BootWriter::PostStep() { QCoreApplication::postEvent(this, new QEvent(kStepEvent)); }

void BootWriter::customEvent(QEvent *event) {
  if (event->type() == kStepEvent) {
    Step();
    return;
  }
  QObject::customEvent(event);
}

void BootWriter::Log(const QString &text) {
  if (log_.add) log_.add(text);
}

void BootWriter::LogSave() {
  if (log_.save) log_.save();
}

void BootWriter::Panel(const QString &text) { view_->PanelText(text); }
void BootWriter::Progress(int value) { view_->ProgressValue(value); }
void BootWriter::ProgressMax(int maximum) { view_->ProgressMaximum(maximum); }

// Checks the loaded streams before anything reaches the port. A load fault, an empty boot or
// firmware stream, or boot data over 6001 bytes ends with a message and false. On success it opens
// the run, clears the pending end and the success flag, and posts state 2.
bool BootWriter::Start() {
  startTime_ = QDateTime::currentDateTime();
  Log(QStringLiteral("[WRITE](FormSHBoot) Clicked"));
  // A stream that did not load whole is never written, not even the part that did.
  if (const QString fault = !payloads_.bootFault.isEmpty() ? payloads_.bootFault : payloads_.firmFault;
      !fault.isEmpty()) {
    Log(QStringLiteral(" write refused! ") + fault);
    LogSave();
    view_->WriteEnabled(false);
    view_->Message(fault + QStringLiteral("\nNothing was written. Choose the board again in the main window."));
    return false;
  }
  if (!payloads_.boot || payloads_.boot->Empty()) {
    Log(QStringLiteral(" boot data none!"));
    LogSave();
    view_->Message(QStringLiteral("Not Found Boot File"));
    return false;
  }
  if (!payloads_.firm || payloads_.firm->Empty()) {
    Log(QStringLiteral(" .mot data none!"));
    LogSave();
    view_->Message(QStringLiteral("Not Found Firmware File"));
    return false;
  }
  // The chip takes the length and the program from one 6001-byte transmit buffer.
  if (!BootDataFits(payloads_.boot->Size())) {
    // Size counts the two length bytes, so a 6002-byte stream reports a 6000-byte program, one
    // over the 5999 limit.
    const qint64 program = payloads_.boot->Size() - 2;
    Log(QStringLiteral(" boot data too large! (%1 bytes)").arg(program));
    LogSave();
    view_->Message(QStringLiteral("The boot program is too large: %1 bytes (at most %2 bytes).")
                       .arg(program)
                       .arg(kMaxBootProgram));
    return false;
  }
  timer_->start();
  view_->WriteEnabled(false);
  Progress(0);
  // The first 100 units cover the steps before the boot program (20, 40, 60, 80); the boot bytes
  // then show as position plus 100.
  ProgressMax(static_cast<int>(payloads_.boot->Size()) + 100);
  view_->AbortEnabled(true);
  runOpen_ = true;
  overPending_ = false;
  succeeded_ = false;
  SetState(2);
  PostStep();
  LogSave();
  return true;
}

// Reports the end only while a run is open, so a second call does nothing. While a Failure is
// still running (failureDepth_ > 0), it only marks the end pending. Failure's Depth guard then
// calls it again when the outermost Failure returns, so RunOver follows every listed action.
void BootWriter::FinishRun() {
  if (!runOpen_) return;
  if (failureDepth_ > 0) {
    overPending_ = true;
    return;
  }
  runOpen_ = false;
  overPending_ = false;
  view_->RunOver(succeeded_);
}

// Ends the run from any state. State 0 makes later steps and received bytes do nothing, and the
// port lease is closed. The board's state tells whether the erase had been requested. FinishRun at
// the end does nothing if the closing state already ended the run.
void BootWriter::Abort() {
  Log(QStringLiteral("[Abort](FormSHBoot) clicked"));
  LogSave();
  SetState(0);
  lease_.Close();
  view_->PortChanged(port_.IsOpen());
  // A run cut short after its erase request leaves the board without firmware; one cut
  // short before it left the board as it was.
  if (eraseStarted_) {
    Log(QStringLiteral("Write aborted: the board is left unwritten. Write it again."));
    LogSave();
    view_->BoardState(BootWriterView::Board::Failed);
  } else if (boardRunning_) {
    view_->BoardState(BootWriterView::Board::AsBefore);
  }
  // Both flags are cleared only after they chose the board state, so a later Abort finds no run to
  // mark.
  eraseStarted_ = false;
  boardRunning_ = false;
  view_->WriteEnabled(true);
  view_->AbortEnabled(false);
  FinishRun();
}

// States that are not listed, 0 among them, do nothing, which is how an idle writer lets the
// timer's steps pass.
void BootWriter::Step() {
  view_->StepRan(state_);
  switch (state_) {
    case 2: BootPortOpen(); break;
    case 10: AdjustBitRateSend(); break;
    case 12: AdjustBitRateWait(); break;
    case 14: EraseRequest(); break;
    case 16: EraseWait(); break;
    case 20: BootProgramPrepare(); break;
    case 22: BootProgramTransmit(); break;
    case 24: BootProgramEchoWait(); break;
    case 26: BootProgramStartWait(); break;
    case 40: BitRateChange(); break;
    case 42: FirmwarePrepare(); break;
    case 50: FirmwareStart(); break;
    case 52: FirmwareStartWait(); break;
    case 60: WriteBlock(); break;
    case 64: WriteBlockWait(); break;
    case 70: WriteComplete(); break;
    case 999: BootPortClose(); break;
    default: break;
  }
}

// In the closing state, runs a local event loop until BootPortClose emits ClosingStateDone, so the
// caller returns only after the port is closed. In any other state it returns at once.
void BootWriter::LetClosingStateRun() {
  if (state_ != 999) return;
  QEventLoop loop;
  QMetaObject::Connection ended = connect(this, &BootWriter::ClosingStateDone, &loop, &QEventLoop::quit);
  loop.exec();
  disconnect(ended);
}

// Bytes count only in the six answer-waiting states; in any other state they are dropped.
void BootWriter::Receive(std::uint8_t RxData) {
  switch (state_) {
    case 12: AdjustBitRateReceive(RxData); break;
    case 16: EraseReceive(RxData); break;
    case 24: BootProgramEchoReceive(RxData); break;
    case 26: BootProgramStartReceive(RxData); break;
    case 52: FirmwareStartReceive(RxData); break;
    case 64: WriteBlockReceive(RxData); break;
    default: break;
  }
}

void BootWriter::Disconnected(const QString &message) {
  // A run already in its closing state ends as it is.
  if (state_ == 0 || state_ == 999) return;
  // The closing state is posted before the box, so the run ends while the box waits.
  using A = FailAct;
  // No Abort follows here. The run ends through BootPortClose, which marks the board Failed
  // because succeeded_ is false during a run.
  Failure(message, {A::Log, A::Beep, A::Panel, A::Post, A::Box});
}

// Sets the closing state first, then runs the actions in the caller's order. The order matters
// because Box may run an event loop and Abort resets the state to 0. The Depth guard counts the
// Failure calls still running and, when the outermost one leaves, calls the FinishRun that was
// held back.
void BootWriter::Failure(const QString &message, std::initializer_list<FailAct> actions) {
  struct Depth {
    BootWriter *w;
    ~Depth() {
      if (--w->failureDepth_ == 0 && w->overPending_) w->FinishRun();
    }
  } depth{this};
  ++failureDepth_;
  SetState(999);
  for (FailAct act : actions) {
    switch (act) {
      case FailAct::Log:
        Log(message);
        LogSave();
        break;
      case FailAct::Beep: view_->Beep(); break;
      // A window's box runs the closing state in its own event loop while it is open.
      case FailAct::Box: view_->Message(message); break;
      case FailAct::Panel: Panel(message); break;
      case FailAct::Sleep: kx::Sleep(500); break;
      case FailAct::Post: PostStep(); break;
      case FailAct::Abort: Abort(); break;
    }
  }
}

// State 2: take the port at the boot timing bit rate.
void BootWriter::BootPortOpen() {
  view_->PortTaking();
  // A lease that had to be taken over gets a 200 ms pause before the port is set. The timer stays
  // stopped while the port is configured and opened.
  if (lease_.TakeOver()) kx::Sleep(200);
  timer_->stop();
  port_.SetStopBit(csb1);
  // The bit rate is set only for a chosen timing item; with none, the port keeps its current rate.
  if (const int rate = BootTimingBitRate(timingItem_)) port_.SetBitRate(rate);
  Log(QStringLiteral("COMM port open  Timing Type") + QString::number(timingItem_ + 1));
  LogSave();
  try {
    lease_.Open();
  } catch (const std::exception &e) {
    // Nothing reached the board: the run ends here, ready for the next WRITE START.
    const QString message = QString::fromUtf8(e.what());
    SetState(0);
    timer_->start();
    view_->PortChanged(port_.IsOpen());
    view_->WriteEnabled(true);
    view_->AbortEnabled(false);
    Log(message);
    LogSave();
    view_->ErrorMessage(message);
    FinishRun();
    return;
  }
  view_->PortChanged(true);
  Progress(20);
  boardRunning_ = true;
  eraseStarted_ = false;
  view_->BoardState(BootWriterView::Board::Running);
  succeeded_ = false;
  kx::Sleep(500);
  SetState(10);
  timer_->start();
  // The adjust's 10 s limit counts from here, across every resend of the 0x00.
  phaseStartTick_ = BootTick();
  PostStep();
}

// State 10: one 0x00 for the chip to measure the bit rate from.
void BootWriter::AdjustBitRateSend() {
  txBuf_[0] = 0x00;
  // The state changes before the byte goes out, so an answer that arrives right after the send
  // already finds state 12.
  SetState(12);
  port_.TransBlock(txBuf_, 1);
  lastEventTick_ = BootTick();
  Panel(QStringLiteral("Now Adjusting BitRate ...."));
  Progress(40);
  PostStep();
}

// State 12.
void BootWriter::AdjustBitRateWait() {
  // The whole adjust gives up 10 s after the port opened. Each 500 ms without an answer, state 10
  // sends the 0x00 again.
  const std::uint32_t now = BootTick();
  if (LimitPassed(now, phaseStartTick_, kAdjustLimitMs)) {
    using A = FailAct;
    Failure(QStringLiteral("Adjust BitRate ERROR!!"), {A::Log, A::Beep, A::Box, A::Post, A::Panel, A::Abort});
    return;
  }
  if (LimitPassed(now, lastEventTick_, kResendMs)) {
    SetState(10);
    PostStep();
  }
}

void BootWriter::AdjustBitRateReceive(std::uint8_t RxData) {
  // Only an echoed 0x00 counts; other bytes are ignored and the resends go on.
  if (RxData != 0x00) return;
  Log(QStringLiteral("AdjustBitRate OK"));
  Progress(60);
  SetState(14);
  PostStep();
}

// State 14: 0x55 starts the erase.
void BootWriter::EraseRequest() {
  txBuf_[0] = 0x55;
  SetState(16);
  phaseStartTick_ = BootTick();
  // From here on, Abort marks the board Failed rather than as it was.
  eraseStarted_ = true;
  view_->EraseRequested();
  port_.TransBlock(txBuf_, 1);
  Panel(QStringLiteral("Waiting erase..."));
  PostStep();
}

// State 16.
void BootWriter::EraseWait() {
  if (LimitPassed(BootTick(), phaseStartTick_, kEraseLimitMs)) {
    using A = FailAct;
    Failure(QStringLiteral("Erase TIME OUT !!!"), {A::Log, A::Beep, A::Box, A::Panel, A::Sleep, A::Post, A::Abort});
  }
}

void BootWriter::EraseReceive(std::uint8_t RxData) {
  // 0xAA means the chip is erased and 0xFF means the erase failed; other bytes are ignored until
  // the 10 s limit.
  if (RxData == 0xAA) {
    Log(QStringLiteral("Erace OK"));
    Progress(80);
    SetState(20);
    PostStep();
  } else if (RxData == 0xFF) {
    using A = FailAct;
    Failure(QStringLiteral("Erase ERROR !!!"), {A::Log, A::Beep, A::Box, A::Panel, A::Sleep, A::Post, A::Abort});
  }
}

// State 20.
void BootWriter::BootProgramPrepare() {
  MemoryStream &boot = *payloads_.boot;
  if (boot.Empty()) return;
  Log(QStringLiteral("Prepare the boot program"));
  LogSave();
  // Both streams are rewound: the boot data to send, and the echo stream that each answered byte
  // is compared with.
  boot.Seek(0);
  payloads_.echo->Seek(0);
  ProgressMax(static_cast<int>(boot.Size()) + 100);
  SetState(22);
  Panel(QStringLiteral("Prepare the boot program"));
  PostStep();
}

// State 22: the length and the whole program in one hand-over.
void BootWriter::BootProgramTransmit() {
  MemoryStream &boot = *payloads_.boot;
  // The first expected echo byte is read before the send. The rest of the boot stream, length
  // bytes included, then goes out in one TransBlock. The min keeps the size at zero rather than
  // negative if the position were past the end.
  payloads_.echo->ReadByte(echoByte_);
  Progress(static_cast<int>(boot.Position()) + 100);
  SetState(24);
  Panel(QStringLiteral("Transmit the boot program"));
  // Start refused boot data larger than the chip's transfer buffer.
  std::vector<std::uint8_t> data(boot.Size() - std::min(boot.Position(), boot.Size()));
  data.resize(boot.Read(data.data(), data.size()));
  port_.TransBlock(data.data(), static_cast<int>(data.size()));
  lastEventTick_ = BootTick();
  PostStep();
}

// State 24.
void BootWriter::BootProgramEchoWait() {
  if (LimitPassed(BootTick(), lastEventTick_, kEchoLimitMs)) {
    using A = FailAct;
    Failure(QStringLiteral("Transmit the boot program TIME OUT !!!"),
            {A::Beep, A::Log, A::Panel, A::Box, A::Sleep, A::Post, A::Abort});
  }
}

void BootWriter::BootProgramEchoReceive(std::uint8_t RxData) {
  // A byte that differs from the expected one is ignored, and the 8 s limit, reset only on a
  // match, runs on. When the echo stream is used up, the byte just matched was the last one, and
  // the writer waits for the start answer.
  if (RxData != echoByte_) return;
  MemoryStream &echo = *payloads_.echo;
  if (echo.Position() >= echo.Size()) {
    SetState(26);
    lastEventTick_ = BootTick();
    PostStep();
    return;
  }
  Progress(static_cast<int>(echo.Position()) + 100);
  echo.ReadByte(echoByte_);
  lastEventTick_ = BootTick();
}

// State 26.
void BootWriter::BootProgramStartWait() {
  if (LimitPassed(BootTick(), lastEventTick_, kStartLimitMs)) {
    using A = FailAct;
    Failure(QStringLiteral("Incomplete transmitting the boot program !!!"),
            {A::Log, A::Panel, A::Beep, A::Box, A::Sleep, A::Post, A::Abort});
  }
}

void BootWriter::BootProgramStartReceive(std::uint8_t RxData) {
  // Any byte other than 0xAA is ignored until the 5 s limit passes.
  if (RxData != 0xAA) return;
  SetState(40);
  kx::Sleep(500);
  PostStep();
}

// State 40: the boot program talks at 115200 bit/s.
void BootWriter::BitRateChange() {
  Log(QStringLiteral("Change the BitRate"));
  LogSave();
  // The port moves to 115200 bit/s with half-second pauses on both sides; the 0xAB of state 50
  // then goes out at the new rate.
  kx::Sleep(500);
  port_.SetStopBit(csb1);
  port_.SetBitRate(115200);
  kx::Sleep(500);
  SetState(42);
  Panel(QStringLiteral("Change the BitRate"));
  PostStep();
}

// State 42.
void BootWriter::FirmwarePrepare() {
  MemoryStream &firm = *payloads_.firm;
  if (firm.Empty()) {
    using A = FailAct;
    // This failure has no Box and no Abort: the posted closing step ends the run.
    Failure(QStringLiteral("Illegal the Firmware"), {A::Log, A::Beep, A::Panel, A::Sleep, A::Post});
    return;
  }
  firm.Seek(0);
  Progress(0);
  // From here the bar counts blocks: the firmware size divided by kBlockSize.
  ProgressMax(static_cast<int>(firm.Size() / kBlockSize));
  SetState(50);
  Panel(QStringLiteral("Prepare the Firmware"));
  PostStep();
}

// State 50: 0xAB asks the boot program to start.
void BootWriter::FirmwareStart() {
  Log(QStringLiteral("Changed the BitRate to 115kbps"));
  LogSave();
  txBuf_[0] = 0xAB;
  SetState(52);
  lastEventTick_ = BootTick();
  port_.TransBlock(txBuf_, 1);
  Panel(QStringLiteral("Changed the BitRate to 115kbps"));
  PostStep();
}

// State 52.
void BootWriter::FirmwareStartWait() {
  if (LimitPassed(BootTick(), lastEventTick_, kReadyLimitMs)) {
    using A = FailAct;
    Failure(QStringLiteral("Incomplete preparing the Firmware !!!"),
            {A::Log, A::Beep, A::Panel, A::Box, A::Sleep, A::Post, A::Abort});
  }
}

void BootWriter::FirmwareStartReceive(std::uint8_t RxData) {
  // The firmware is rewound again, so writing starts at address 0.
  if (RxData != 0xCD) return;
  payloads_.firm->Seek(0);
  Progress(0);
  SetState(60);
  PostStep();
}

// State 60: one block per step; blank blocks are passed over without a frame.
void BootWriter::WriteBlock() {
  MemoryStream &firm = *payloads_.firm;
  // The stream position is the flash address. Each step writes or skips the block there and moves
  // on by kBlockSize. The loop ends at kFlashSize, not at the image's end.
  const qint64 address = static_cast<qint64>(firm.Position());
  const int blocksPassed = static_cast<int>(address / kBlockSize);
  if (address >= static_cast<qint64>(kFlashSize)) {
    Progress(blocksPassed);
    SetState(70);
    PostStep();
    return;
  }
  // An image shorter than the flash reads as erased past its end, so the address
  // still moves on and the loop reaches its end.
  std::array<std::uint8_t, kBlockSize> block;
  block.fill(0xFF);
  firm.Read(block.data(), kBlockSize);
  firm.Seek(static_cast<std::size_t>(address) + kBlockSize);
  BlockFrame frame;
  // A false from BuildBlockFrame means the block needs no frame, so state 60 repeats with the next
  // address and no answer is awaited.
  if (BuildBlockFrame(static_cast<std::uint32_t>(address), block, frame)) {
    lastEventTick_ = BootTick();
    SetState(64);
    // The state is already 64 before the frame is sent, so the chip's answer finds its handler.
    std::copy(frame.begin(), frame.end(), txBuf_);
    port_.TransBlock(txBuf_, kFrameSize);
    // The view follows the hand-over, so the frame is on its way while it updates.
    Progress(blocksPassed);
    Panel(WriteAddressText(static_cast<unsigned>(address)));
    view_->BlockSent(static_cast<unsigned>(address));
  } else {
    Progress(blocksPassed);
    SetState(60);
    Panel(SkipAddressText(static_cast<unsigned>(address)));
    view_->BlockSkipped(static_cast<unsigned>(address));
  }
  PostStep();
}

// State 64.
void BootWriter::WriteBlockWait() {
  if (LimitPassed(BootTick(), lastEventTick_, kBlockLimitMs)) {
    using A = FailAct;
    Failure(QStringLiteral("Write TIME OUT !!!"), {A::Log, A::Beep, A::Box, A::Sleep, A::Post, A::Abort});
  }
}

void BootWriter::WriteBlockReceive(std::uint8_t RxData) {
  // 0xAA accepts the block, and the next one is written. 0xFF fails the write without Abort, so
  // the run ends through the posted closing step. Other bytes are ignored until the 10 s limit.
  if (RxData == 0xAA) {
    SetState(60);
    PostStep();
    view_->BlockAnswered();
  } else if (RxData == 0xFF) {
    using A = FailAct;
    Failure(QStringLiteral("Write ERROR !!!"), {A::Log, A::Beep, A::Box, A::Post, A::Sleep});
  }
}

// State 70.
void BootWriter::WriteComplete() {
  Progress(0);
  const QString text = CompletionText(startTime_.time(), QTime::currentTime());
  Panel(text);
  Log(text);
  LogSave();
  SetState(999);
  // succeeded_ is set before the closing step runs, so BootPortClose marks the board Written and
  // RunOver reports success.
  succeeded_ = true;
  view_->Beep();
  PostStep();
}

// State 999: the end of every run that Abort alone did not end.
void BootWriter::BootPortClose() {
  // Closes the lease and returns to state 0, where the posted step does nothing. FinishRun then
  // reports the end, held back while a Failure is still running, and ClosingStateDone releases a
  // waiting LetClosingStateRun loop.
  Log(QStringLiteral("COMM port close"));
  LogSave();
  kx::Sleep(500);
  lease_.Close();
  view_->WriteEnabled(true);
  view_->PortChanged(port_.IsOpen());
  SetState(0);
  eraseStarted_ = false;
  boardRunning_ = false;
  view_->BoardState(succeeded_ ? BootWriterView::Board::Written : BootWriterView::Board::Failed);
  PostStep();
  FinishRun();
  emit ClosingStateDone();
}

}  // namespace kx::shboot
