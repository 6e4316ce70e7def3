// The receiver's count of bytes that fit no dialogue, on the model alone: a whole clean
// boot dialogue counts nothing, each way of breaking it counts.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "sim/Model.h"

using namespace kx::sim;

namespace {

// Feeds the model one byte at a time on a clock of its own: each byte moves it 100 µs, Wait moves
// it by milliseconds, and whatever the model emits in answer is thrown away.
struct Line {
  explicit Line(BootMode boot) {
    Options o;
    o.pace = false;
    o.eraseSeconds = 0.05;
    o.boot = boot;
    model = std::make_unique<Model>(o, now);
  }
  void Send(std::initializer_list<std::uint8_t> bytes, std::uint32_t rate) {
    for (std::uint8_t b : bytes) Send(b, rate);
  }
  void Send(std::uint8_t b, std::uint32_t rate) {
    now += std::chrono::microseconds(100);
    std::vector<Emit> out;
    model->receive(b, rate, now, out);
  }
  void Text(const std::string &s) {
    for (char c : s) Send(static_cast<std::uint8_t>(c), kFirmwareRate);
  }
  void Wait(int ms) { now += std::chrono::milliseconds(ms); }
  // Adjustment and erase at the MainBoard's rate, a 4-byte boot program, its start.
  void IntoFrames(const std::function<void()> &duringErase = {}) {
    Send({0x00}, kMainBoardBootRate);
    Send({0x55}, kMainBoardBootRate);
    // duringErase runs between the erase request and the 100 ms wait, which outlasts the 0.05 s
    // erase set in the options.
    if (duringErase) duringErase();
    Wait(100);
    // A two-byte length of 4, then the four program bytes; 0xAB at the firmware rate is what
    // starts it.
    Send({0x00, 0x04, 1, 2, 3, 4}, kMainBoardBootRate);
    Send({0xAB}, kFirmwareRate);
  }
  void Frame(std::uint32_t address, bool goodSum = true) {
    // A frame is the address in three big-endian bytes, filler to 131 bytes, then a big-endian
    // 16-bit checksum; address 128 gives 0x00 0x00 0x80, and goodSum false adds 1 to break the
    // sum.
    std::vector<std::uint8_t> f{static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
                                static_cast<std::uint8_t>(address)};
    f.resize(131, 0x5A);
    const std::uint16_t sum = static_cast<std::uint16_t>(FrameChecksum(f.data(), 131) + (goodSum ? 0 : 1));
    f.push_back(static_cast<std::uint8_t>(sum >> 8));
    f.push_back(static_cast<std::uint8_t>(sum));
    for (std::uint8_t b : f) Send(b, kFirmwareRate);
  }
  std::uint64_t Stray() const { return model->counters().strayBytes; }

  // Starts at the real time but moves only when the test moves it.
  Time now = Clock::now();
  std::unique_ptr<Model> model;
};

struct Case {
  const char *what;
  BootMode boot;
  std::function<void(Line &)> run;
  std::uint64_t stray;
};

TEST(SimStray, CountsWhatFitsNoDialogue) {
  const Case cases[] = {
      {"a check, then a whole write", BootMode::Auto,
       [](Line &l) {
         l.Text("VR\r\nVRP\r\n");
         l.IntoFrames();
         l.Frame(0);
         l.Frame(128);
       },
       0},
      {"the chip before its adjustment hears only its rate", BootMode::MainBoard,
       [](Line &l) {
         l.Text("VR\r\n");
         l.IntoFrames();
       },
       0},
      {"a line that is not a request", BootMode::Auto, [](Line &l) { l.Text("VR\r\nHELLO\r\n"); }, 1},
      {"a byte during the erase", BootMode::Auto, [](Line &l) { l.IntoFrames([&l] { l.Send({0x0D}, kMainBoardBootRate); }); },
       1},
      {"after the adjustment, neither 0x00 nor 0x55", BootMode::MainBoard,
       [](Line &l) { l.Send({0x00, 0x56}, kMainBoardBootRate); }, 1},
      {"not the start command", BootMode::Auto,
       [](Line &l) {
         l.Send({0x00, 0x55}, kMainBoardBootRate);
         l.Wait(100);
         l.Send({0x00, 0x01, 7}, kMainBoardBootRate);
         l.Send({0x55}, kFirmwareRate);
       },
       1},
      {"a frame with a broken checksum", BootMode::Auto,
       [](Line &l) {
         l.IntoFrames();
         l.Frame(0, false);
       },
       1},
      {"a frame with a broken address", BootMode::Auto,
       [](Line &l) {
         l.IntoFrames();
         // Frames are expected from address 0 in steps of 128, so 5 does not fit and the frame
         // counts once.
         l.Frame(5);
       },
       1},
      {"the next frame before the last one's answer went out", BootMode::Auto,
       [](Line &l) {
         l.IntoFrames();
         l.Frame(0);
         // Marks an answer as still pending, so the next frame arrives before the last one's
         // answer went out.
         l.model->setAnswerOutstanding(true);
         l.Frame(128);
       },
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh model per case, so counts never carry from one case to the next.
    Line line(c.boot);
    c.run(line);
    EXPECT_EQ(line.Stray(), c.stray);
  }
}

}  // namespace
