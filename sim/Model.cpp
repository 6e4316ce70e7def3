/*
 * Simulates the receiver's side of the serial dialogue as a byte-driven state machine. receive()
 * first lets restartIfRequested switch between firmware and boot mode. It then garbles a byte
 * whose rate differs from the rate the current state listens at, and dispatches on state_:
 * Firmware answers version lines, while the boot path runs Adjust, Command, Length, Program,
 * AwaitStart and Frames, and falls into Hung on a fault. Answers are appended to `out` with the
 * earliest time they may start. Each board's flash image is changed only by erase() and
 * frameComplete(), and updateVersion() recomputes the version the firmware reports from the tag
 * found in that flash.
 */
#include "sim/Model.h"

#include <algorithm>
#include <cstdio>

namespace kx::sim {

namespace {

constexpr std::uint8_t kCR = 0x0D;
constexpr std::uint8_t kLF = 0x0A;
// Three address bytes, 128 data bytes and two checksum bytes, as frameComplete reads them.
constexpr std::size_t kFrameSize = 133;
constexpr std::size_t kBlockSize = 128;
// The boot program lands in the chip's RAM window 0xFFFFE800..0xFFFFFFFF.
constexpr int kBootRamSize = 6144;
// Bytes of a firmware line past this length are dropped, not stored.
constexpr std::size_t kMaxLine = 256;
// The loop runs while the text holds at most 32 characters, so a 0x00 must follow within 32
// characters; a 33rd printable byte ends the loop and yields empty.
constexpr std::size_t kMaxVersionText = 32;

// Stray bytes that none of the writer's or the version check's waits accept.
constexpr std::uint8_t kNoise[] = {0x80, 0x3F, 0xF0, 0x7E, 0x11};

// What a UART listening at another bit rate makes of a byte: something else.
std::uint8_t Garble(std::uint8_t byte) { return static_cast<std::uint8_t>(byte ^ 0xA5); }

// Zero-padded uppercase hex, e.g. Hex(0x1F80, 6) gives "001F80".
std::string Hex(unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, value);
  return buf;
}

// Strips spaces and tabs at both ends, e.g. "  VR\t" becomes "VR"; an all-blank line gives empty.
std::string Trimmed(const std::string &text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

// Only the first occurrence of the tag counts; a non-printable byte (space included) or reaching
// the image end before 0x00 gives empty.
std::string FindVersionTag(const std::vector<std::uint8_t> &image) {
  auto it = std::search(image.begin(), image.end(), kVersionTag.begin(), kVersionTag.end());
  if (it == image.end()) return {};
  it += static_cast<std::ptrdiff_t>(kVersionTag.size());
  std::string version;
  for (; it != image.end() && version.size() <= kMaxVersionText; ++it) {
    if (*it == 0x00) return version;
    if (*it < 0x21 || *it > 0x7E) return {};
    version.push_back(static_cast<char>(*it));
  }
  return {};
}

// The two's complement of the sum's low 16 bits, e.g. a sum of 0x1234 gives 0xEDCC, and a sum of 0
// gives 0 rather than 0x10000.
std::uint16_t FrameChecksum(const std::uint8_t *bytes, std::size_t count) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += bytes[i];
  return static_cast<std::uint16_t>((0x10000u - (sum & 0xFFFFu)) & 0xFFFFu);
}

const char *Model::StateName(State state) {
  switch (state) {
    case State::Firmware: return "firmware";
    case State::Adjust: return "adjust";
    case State::Command: return "command";
    case State::Length: return "length";
    case State::Program: return "program";
    case State::AwaitStart: return "await-start";
    case State::Frames: return "frames";
    case State::Hung: return "hung";
  }
  return "?";
}

// Each flash starts blank with tag, configured version and 0x00 at offset 0, so FindVersionTag
// finds the old version there; a fixed boot mode starts in Adjust at that board's rate instead of
// in Firmware.
Model::Model(const Options &options, Time start, ModelHooks hooks)
    : options_(options), hooks_(std::move(hooks)), start_(start) {
  for (int b = 0; b < kBoardCount; ++b) {
    // The board holds its old firmware: blank flash with the old version's tag at 0.
    auto &flash = flash_[static_cast<std::size_t>(b)];
    flash.assign(kFlashSize, 0xFF);
    const std::string tag = std::string(kVersionTag) + options_.versions[static_cast<std::size_t>(b)];
    std::copy(tag.begin(), tag.end(), flash.begin());
    flash[tag.size()] = 0x00;
    reported_[static_cast<std::size_t>(b)] = options_.versions[static_cast<std::size_t>(b)];
  }
  switch (options_.boot) {
    case BootMode::Auto: break;
    case BootMode::MainBoard: enterBoot(kMainBoardBootRate); break;
    case BootMode::Decoder:
    case BootMode::Panel: enterBoot(kDecoderPanelBootRate); break;
  }
}

// With at == 0 any fault of the kind matches whatever its own count; otherwise only an exact count
// does, e.g. bad-echo@5 fires only at the fifth echo.
bool Model::fault(FaultKind kind, int at) const {
  return std::any_of(options_.faults.begin(), options_.faults.end(),
                     [&](const Fault &f) { return f.kind == kind && (at == 0 || f.at == at); });
}

void Model::say(const std::string &text) const {
  if (hooks_.note) hooks_.note(text);
}

void Model::stray(const std::string &why) {
  ++counters_.strayBytes;
  say("stray: " + why);
}

// Two noise bytes go out at the same time before the answer; noiseIndex_ keeps cycling through
// kNoise across calls, so successive answers get different pairs.
void Model::answer(std::uint8_t byte, Time at, std::vector<Emit> &out, bool hangupAfter) {
  if (fault(FaultKind::Noise)) {
    for (int i = 0; i < 2; ++i) out.push_back({kNoise[noiseIndex_++ % std::size(kNoise)], at});
  }
  out.push_back({byte, at, hangupAfter});
}

// The noise comes once before the whole line, which is closed by CR LF.
void Model::answerLine(const std::string &line, Time at, std::vector<Emit> &out) {
  if (fault(FaultKind::Noise)) {
    for (int i = 0; i < 2; ++i) out.push_back({kNoise[noiseIndex_++ % std::size(kNoise)], at});
  }
  for (char c : line) out.push_back({static_cast<std::uint8_t>(c), at});
  out.push_back({kCR, at});
  out.push_back({kLF, at});
}

// Resetting the session discards any half-received frame, program, length and failure from a
// previous boot dialogue.
void Model::enterBoot(std::uint32_t rate) {
  session_ = Session{};
  session_.rate = rate;
  switch (options_.boot) {
    case BootMode::MainBoard: session_.board = static_cast<int>(Board::MainBoard); break;
    case BootMode::Decoder: session_.board = static_cast<int>(Board::Decoder); break;
    case BootMode::Panel: session_.board = static_cast<int>(Board::Panel); break;
    case BootMode::Auto:
      // 19200 is only the MainBoard's; at 9600 the boot program's length tells Decoder from Panel.
      session_.board = rate == kMainBoardBootRate ? static_cast<int>(Board::MainBoard) : -1;
      break;
  }
  state_ = State::Adjust;
  line_.clear();
  say("boot mode at " + std::to_string(rate) + " bit/s" +
      (session_.board >= 0 ? std::string(", ") + BoardName(static_cast<Board>(session_.board)) : ""));
}

// Leaves flash_, reported_ and programmed_ as they are, so the firmware reports whatever the last
// session wrote.
void Model::enterFirmware() {
  session_ = Session{};
  state_ = State::Firmware;
  line_.clear();
  say("firmware running");
}

// The reported version falls back to the configured one, and the flashErased hook rewrites the
// whole image.
void Model::erase(int board) {
  auto b = static_cast<std::size_t>(board);
  std::fill(flash_[b].begin(), flash_[b].end(), 0xFF);
  programmed_[b] = false;
  reported_[b] = options_.versions[b];
  say(std::string("flash of ") + BoardName(static_cast<Board>(board)) + " erased");
  if (hooks_.flashErased) hooks_.flashErased(static_cast<Board>(board));
}

// Applies an erase that arrived while the board was still undecided.
void Model::decideBoard(int board) {
  session_.board = board;
  say(std::string("board ") + BoardName(static_cast<Board>(board)));
  if (session_.erasePending) {
    session_.erasePending = false;
    erase(board);
  }
}

// Runs before garbling, so its decisions use the byte and rate as sent.
bool Model::restartIfRequested(std::uint8_t byte, std::uint32_t rate, Time, std::vector<Emit> &) {
  const bool autoMode = options_.boot == BootMode::Auto;
  const bool midFrame = state_ == State::Frames && !session_.frame.empty();
  // Inside a frame every byte is data, even a 0x00 at a boot rate.
  if (midFrame) return false;

  // In a fixed boot mode only the session's rate, set by the constructor's enterBoot, counts as a
  // boot rate.
  const bool isBootRate = autoMode ? (rate == kMainBoardBootRate || rate == kDecoderPanelBootRate)
                                   : rate == session_.rate;
  if (state_ == State::Firmware) {
    if (byte == 0x00 && isBootRate) {
      enterBoot(rate);  // the technician set the switches and powered the receiver on
      return true;
    }
    return false;
  }
  // A version request at the firmware's rate: the receiver was switched back to normal.
  if (autoMode && rate == kFirmwareRate && (byte == kCR || byte == kLF)) {
    enterFirmware();
    return true;
  }
  // A new bit-rate adjustment once the chip's own dialogue is over or at another rate:
  // the receiver was powered on afresh in boot mode.
  if (byte == 0x00 && isBootRate) {
    const bool chipListening = state_ == State::Adjust || state_ == State::Command ||
                               state_ == State::Length || state_ == State::Program;
    // A 0x00 at the session's rate while the chip still listens is left to receive(), where
    // Command answers it as a further adjustment byte.
    if (!chipListening || rate != session_.rate) {
      enterBoot(rate);
      return true;
    }
  }
  return false;
}

void Model::receive(std::uint8_t byte, std::uint32_t rate, Time at, std::vector<Emit> &out) {
  ++counters_.bytesReceived;
  restartIfRequested(byte, rate, at, out);

  const bool chipState = state_ == State::Adjust || state_ == State::Command ||
                         state_ == State::Length || state_ == State::Program;
  // Firmware, the running boot program and its frames listen at 115200 bit/s; only the chip's own
  // dialogue uses the boot rate.
  const std::uint32_t listening = chipState ? session_.rate : kFirmwareRate;
  // A hung receiver ignores everything, so its bytes are not counted as garbled.
  const bool garbled = state_ != State::Hung && rate != listening;
  if (garbled) {
    ++counters_.garbledBytes;
    byte = Garble(byte);
  }

  switch (state_) {
    case State::Firmware:
      firmwareByte(byte, at, out);
      break;

    case State::Adjust:
      // Garbled or wrong bytes are ignored here without counting as stray.
      if (garbled || byte != 0x00) break;
      if (fault(FaultKind::NoAdjust)) {
        say("fault: adjustment not answered");
        break;
      }
      ++counters_.bootSessions;
      say("bit rate adjusted");
      answer(0x00, at, out);
      state_ = State::Command;
      break;

    case State::Command:
      if (garbled) {
        stray("a byte at another bit rate after the adjustment");
        break;
      }
      if (byte == 0x00) {
        answer(0x00, at, out);  // a further adjustment byte that crossed the first answer
      } else if (byte == 0x55) {
        if (session_.board >= 0) {
          erase(session_.board);
        } else {
          session_.erasePending = true;
        }
        if (fault(FaultKind::EraseTimeout)) {
          say("fault: the erase never ends");
          state_ = State::Hung;
          break;
        }
        // The erase answer is scheduled at busyUntil, eraseSeconds after the 0x55, e.g. one second
        // by default.
        session_.busyUntil = at + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(options_.eraseSeconds));
        if (fault(FaultKind::EraseError)) {
          say("fault: erase error");
          answer(0xFF, session_.busyUntil, out);
          state_ = State::Hung;
        } else {
          answer(0xAA, session_.busyUntil, out);
          state_ = State::Length;
        }
      } else {
        stray("neither an adjustment nor the erase command");
      }
      break;

    case State::Length:
    case State::Program: {
      // Bytes before busyUntil are neither echoed nor counted as length or program bytes.
      if (at < session_.busyUntil) {  // still erasing: the chip hears nothing
        stray("a byte during the erase");
        break;
      }
      ++session_.echoes;
      std::uint8_t echo = byte;
      // Echoes are counted across length and program bytes alike, so bad-echo@1 alters the first
      // length byte.
      if (fault(FaultKind::BadEcho, session_.echoes)) {
        echo = static_cast<std::uint8_t>(byte ^ 0xFF);
        say("fault: echo " + std::to_string(session_.echoes) + " altered");
      }
      out.push_back({echo, at});
      if (state_ == State::Length) {
        // Big-endian: 0x0B then 0x0C gives 2828, the default Panel length.
        session_.length = (session_.length << 8) | byte;
        if (++session_.lengthBytes < 2) break;
        say("boot program length " + std::to_string(session_.length));
        if (session_.board < 0) {
          // Only reached undecided in auto mode at 9600; any length other than panelBootLength
          // means the Decoder.
          decideBoard(session_.length == options_.panelBootLength ? static_cast<int>(Board::Panel)
                                                                 : static_cast<int>(Board::Decoder));
        }
        // A zero length leaves no program to wait for, so the dialogue stops.
        state_ = session_.length == 0 ? State::Hung : State::Program;
        break;
      }
      session_.program.push_back(byte);
      if (static_cast<int>(session_.program.size()) < session_.length) break;
      boot_[static_cast<std::size_t>(session_.board)] = session_.program;
      if (hooks_.bootProgramReceived) hooks_.bootProgramReceived(static_cast<Board>(session_.board));
      // The whole program is stored and reported to the hook before the size check, so an
      // oversized program can still be inspected.
      if (session_.length > kBootRamSize) {
        say("boot program larger than the boot RAM: not started");
        state_ = State::Hung;
      } else if (fault(FaultKind::NoStart)) {
        say("fault: boot program does not start");
        state_ = State::Hung;
      } else {
        say("boot program runs");
        answer(0xAA, at, out);
        state_ = State::AwaitStart;
      }
      break;
    }

    case State::AwaitStart:
      if (garbled || byte != 0xAB) {
        stray("not the boot program's start command");
        break;
      }
      if (fault(FaultKind::NoReady)) {
        say("fault: 0xAB not answered");
        break;
      }
      answer(0xCD, at, out);
      state_ = State::Frames;
      break;

    case State::Frames:
      // answerOutstanding_ is set by the line loop before each byte; the byte is still kept as
      // frame data.
      if (session_.frame.empty() && answerOutstanding_) stray("a byte before the last frame's answer went out");
      session_.frame.push_back(byte);
      if (session_.frame.size() == kFrameSize) frameComplete(at, out);
      break;

    case State::Hung:
      break;
  }
}

// CR and LF each end a line, so CR LF also yields an empty line, which is ignored.
void Model::firmwareByte(std::uint8_t byte, Time at, std::vector<Emit> &out) {
  if (byte != kCR && byte != kLF) {
    if (line_.size() < kMaxLine) line_.push_back(static_cast<char>(byte));
    return;
  }
  const std::string command = Trimmed(line_);
  line_.clear();
  if (command == "VR") {
    ++counters_.versionRequests;
    // reported_[0] is the MainBoard's version and reported_[1] the Decoder's; the Panel's comes
    // only in the VRP answer.
    const std::string answer =
        std::chrono::duration<double>(at - start_).count() < options_.notReadySeconds
            ? std::string("Can not FIND")
            : "VER-C " + options_.model + "_Main_" + reported_[0] + " D" + reported_[1] + " ";
    // Counted by the total number of VR lines, not per session; the flag carries over to the next
    // VRP.
    answerCut_ = fault(FaultKind::CutAnswer, static_cast<int>(counters_.versionRequests));
    if (answerCut_) {
      // As when the receiver is switched off while it answers: part of a line, no line end.
      for (char c : answer.substr(0, answer.size() * 2 / 3)) out.push_back({static_cast<std::uint8_t>(c), at});
      say("answer to VR " + std::to_string(counters_.versionRequests) + " cut");
    } else {
      answerLine(answer, at, out);
    }
  } else if (command == "VRP") {
    ++counters_.panelRequests;
    // One cut VR silences exactly one following VRP.
    if (!answerCut_) answerLine("VER-P: " + reported_[2], at, out);
    answerCut_ = false;
  } else if (!command.empty()) {
    stray("a line that is not a request: " + command.substr(0, 16));
  }
}

// Bytes 0..2 hold the big-endian address, 3..130 the data and 131..132 the big-endian checksum.
void Model::frameComplete(Time at, std::vector<Emit> &out) {
  std::vector<std::uint8_t> frame;
  frame.swap(session_.frame);
  ++counters_.framesReceived;
  const int k = ++session_.frames;
  const int board = session_.board;
  const auto b = static_cast<std::size_t>(board);
  const std::uint32_t address = (std::uint32_t{frame[0]} << 16) | (std::uint32_t{frame[1]} << 8) | frame[2];
  const std::uint16_t sent = static_cast<std::uint16_t>((frame[131] << 8) | frame[132]);
  const std::string where = "frame " + std::to_string(k) + " at " + Hex(address, 6);

  // No answer at all: the host sees silence while the session is marked failed.
  if (fault(FaultKind::WriteTimeout, k)) {
    say("fault: " + where + " not answered");
    session_.failed = true;
    updateVersion(board);
    return;
  }
  if (fault(FaultKind::WriteError, k)) {
    say("fault: " + where + " answered 0xFF");
    session_.failed = true;
    updateVersion(board);
    answer(0xFF, at, out);
    return;
  }
  // Must start a 128-byte block inside the 0x40000-byte flash, e.g. 0x3FF80 is the last valid
  // address.
  const bool addressOk = address % kBlockSize == 0 && address < kFlashSize;
  // The checksum covers the address bytes as well as the data.
  const bool sumOk = FrameChecksum(frame.data(), 131) == sent;
  if (!addressOk || !sumOk) {
    stray(where + (addressOk ? ": bad checksum" : ": bad address"));
    session_.failed = true;
    updateVersion(board);
    answer(0xFF, at, out);
    return;
  }
  // Flash programming can only clear bits; only the erase sets them again.
  for (std::size_t i = 0; i < kBlockSize; ++i) flash_[b][address + i] &= frame[3 + i];
  ++counters_.framesWritten;
  if (hooks_.flashWritten) hooks_.flashWritten(static_cast<Board>(board), address, kBlockSize);
  // Runs after every written frame, so the new version is reported as soon as the block holding
  // the tag and its 0x00 is written.
  updateVersion(board);
  const bool hangup = fault(FaultKind::Hangup, k);
  if (hangup) say("fault: line closed after " + where);
  answer(0xAA, at, out, hangup);
}

// Once a frame fails, the session keeps reporting the configured version and leaves the board
// unprogrammed until enterBoot starts a new session.
void Model::updateVersion(int board) {
  const auto b = static_cast<std::size_t>(board);
  const std::string found = session_.failed ? std::string() : FindVersionTag(flash_[b]);
  const bool complete = !found.empty();
  if (complete && !programmed_[b]) say(std::string(BoardName(static_cast<Board>(board))) + " now reports " + found);
  programmed_[b] = complete;
  reported_[b] = complete ? found : options_.versions[b];
}

// With n bytes of a frame in hand, the next 132 - n bytes cannot complete it, e.g. 131 after the
// first byte; before a frame starts the next byte may be a whole frame's first, so 0.
int Model::quietBytesAhead() const {
  if (state_ != State::Frames || session_.frame.empty()) return 0;
  return static_cast<int>(kFrameSize - 1 - session_.frame.size());
}

}  // namespace kx::sim
