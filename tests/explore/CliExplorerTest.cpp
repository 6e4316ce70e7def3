// A seeded random walk over kx7391's commands against simulated receivers on two ports:
// checks and writes with and without --serial and --image, a second kx7391 on the same port
// or the same tool folder, and SIGINT, SIGTERM, SIGHUP or SIGKILL at a random moment. The
// receivers change between the steps (each step powers them on afresh). After every step:
// the image a receiver got follows from its serial number and its answer (or --image);
// no run goes without a serial number its board accepts; no byte that fits no dialogue
// reached a receiver while a run held it; every run that began ended with its own final
// line and record row (but for a kx7391 killed on purpose, whose write is then reported at
// the next use of its serial number); no writer tool outlives its run.
//
// Environment: see tests/explore/ExploreRules.h (KX7391_EXPLORER_*).
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <set>

#include "payload/Loaders.h"
#include "sim/Receiver.h"
#include "tests/explore/ExploreRules.h"

namespace sim = kx::sim;
using namespace kxexplore;

namespace {

struct Kind {
  const char *name;
  std::string main;
  sim::BootMode boot = sim::BootMode::Auto;
  double notReady = 0;
  std::string model = "KX7391D";
  bool silent = false;
  bool unplugged = false;
  bool answers() const { return boot == sim::BootMode::Auto && notReady == 0 && model == "KX7391D" && !unplugged; }
};

const Kind kKinds[] = {
    {"402A", "402A"},
    {"402AB", "402AB"},
    {"402AR", "402AR"},
    {"402AQ", "402AQ"},
    {"Can not FIND", "402A", sim::BootMode::Auto, 1000},
    {"another model", "402A", sim::BootMode::Auto, 0, "KX7390E"},
    {"boot mode MainBoard", "402AR", sim::BootMode::MainBoard},
    {"boot mode Decoder", "402A", sim::BootMode::Decoder},
    {"boot mode Panel", "402A", sim::BootMode::Panel},
    {"silent", "402A", sim::BootMode::MainBoard, 0, "KX7391D", true},
    {"unplugged", "402A", sim::BootMode::Auto, 0, "KX7391D", false, true},
};
// How often each kind is drawn: the ones that never answer cost a check its 12 s.
const int kKindWeights[] = {5, 4, 5, 4, 1, 1, 1, 1, 1, 1, 1};
static_assert(std::size(kKindWeights) == std::size(kKinds));

const QString kSerials[] = {QStringLiteral("09710100"), QStringLiteral("09680661"), QStringLiteral("09710001"),
                            QStringLiteral("12345678"), QStringLiteral("09710200")};
const QString kImages[] = {QStringLiteral("MAIN_NONE_SH_7391"), QStringLiteral("MAIN_B_SH_7391"),
                           QStringLiteral("MAIN_R_SH_7391"), QStringLiteral("MAIN_Q_SH_7391")};
const char *const kBoards[] = {"mainboard", "decoder", "panel"};
const char *const kBoardNames[] = {"MainBoard", "Decoder", "Panel"};

const std::vector<std::uint8_t> &Carried(const QString &name) {
  static std::map<QString, std::vector<std::uint8_t>> cache;
  auto it = cache.find(name);
  if (it == cache.end()) {
    kx::MemoryStream s;
    EXPECT_TRUE(kx::MakeMotStreamFromResource(name, s, kx::kRomSize, [](const QString &) {}));
    it = cache.emplace(name, std::vector<std::uint8_t>(s.Bytes().begin(), s.Bytes().begin() + kx::kRomSize)).first;
  }
  return it->second;
}

// Whether every block of `flash` that is no longer what the receiver started with equals
// the same block of `image`; `changed` counts them.
bool ChangedBlocksAre(const std::vector<std::uint8_t> &flash, const std::vector<std::uint8_t> &before,
                      const std::vector<std::uint8_t> &image, int *changed) {
  *changed = 0;
  bool ok = true;
  for (std::size_t a = 0; a + 128 <= flash.size(); a += 128) {
    const auto f = flash.begin() + static_cast<std::ptrdiff_t>(a);
    if (std::equal(f, f + 128, before.begin() + static_cast<std::ptrdiff_t>(a))) continue;
    if (std::all_of(f, f + 128, [](std::uint8_t b) { return b == 0xFF; })) continue;  // erased only
    ++*changed;
    if (!std::equal(f, f + 128, image.begin() + static_cast<std::ptrdiff_t>(a))) ok = false;
  }
  return ok;
}

class CliExplorer : public ::testing::Test {
 protected:
  static constexpr int kPorts = 2;

  struct Port {
    const Kind *kind = &kKinds[0];
    QString serial;  // the serial number this receiver carries: the bench's label
    std::unique_ptr<sim::Receiver> rx;
    std::array<std::vector<std::uint8_t>, 3> flashBefore;
    sim::Counters before;
    std::optional<std::uint64_t> strayAtCut;
  };

  struct Command {
    QStringList args;
    QString board;                         // MainBoard, Decoder, Panel, DigiDec, or empty (check)
    std::vector<int> ports;                // indexes of the ports it names
    std::vector<QString> serials;          // per port ("" when not given); DigiDec: one
    QString image;                         // --image, or empty
    std::unique_ptr<QProcess> process;
    int signal = 0;
    bool impatient = false;  // Ctrl+C because it took long
    QString out, err;
  };

  void SetUp() override {
    ASSERT_TRUE(workDir_->isValid());
    QDir(workDir_->path()).mkpath(QStringLiteral("ports"));
  }
  void TearDown() override {
    for (Port &p : ports_)
      if (p.rx) p.rx->stop();
    for (int pid : ToolProcesses(ToolFolder())) ::kill(pid, SIGKILL);
  }

  QString ToolFolder() const { return workDir_->filePath(QStringLiteral("digidecw")); }

  // What the step broke; told together with the walk's actions once the step is over.
  void Fail(const QString &what) {
    if (!findings_.contains(what)) findings_ << what;
  }
  void Report() {
    if (findings_.isEmpty() || failed_) return;
    failed_ = true;
    ADD_FAILURE() << "seed " << seed_ << ":\n  " << findings_.join(QStringLiteral("\n  ")).toStdString()
                  << "\nactions:\n  " << actions_.join(QStringLiteral("\n  ")).toStdString()
                  << "\n(replay: KX7391_EXPLORER_SEED=" << seed_ << ")";
  }

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  template <std::size_t N>
  int Weighted(const int (&w)[N]) {
    int total = 0;
    for (int x : w) total += x;
    int r = Pick(total);
    for (std::size_t i = 0; i < N; ++i) {
      if (r < w[i]) return static_cast<int>(i);
      r -= w[i];
    }
    return 0;
  }

  // The receivers are switched on afresh: a new kind now and then, a new serial number
  // more rarely (an earlier receiver's interrupted write then waits for its number).
  void PowerOn(bool change) {
    for (int i = 0; i < kPorts; ++i) {
      Port &p = ports_[i];
      if (p.rx) p.rx->stop();
      p.rx.reset();
      if (change || p.serial.isEmpty()) {
        p.kind = &kKinds[Weighted(kKindWeights)];
        if (p.serial.isEmpty() || Chance(0.3)) {
          QString s;
          do s = kSerials[Pick(static_cast<int>(std::size(kSerials)))];
          while (s == ports_[1 - i].serial);
          p.serial = s;
        }
      }
      sim::Options o;
      o.pace = false;
      o.eraseSeconds = 0.05;
      o.portDir = workDir_->filePath(QStringLiteral("ports")).toStdString();
      o.comNumber = 9 + i;
      o.versions = {p.kind->main, "3N4A", "510A"};
      o.boot = p.kind->boot;
      o.notReadySeconds = p.kind->notReady;
      o.model = p.kind->model;
      o.label = p.serial.toStdString();
      if (p.kind->silent) o.faults = {{sim::FaultKind::NoAdjust, 0}};
      p.rx = std::make_unique<sim::Receiver>(o);
      if (!p.kind->unplugged) p.rx->start();
      for (int b = 0; b < 3; ++b) p.flashBefore[b] = p.rx->flash(static_cast<sim::Board>(b));
      p.before = p.rx->counters();
      p.strayAtCut.reset();
    }
    actions_ << QStringLiteral("receivers: COM9 %1 \"%2\", COM10 %3 \"%4\"")
                    .arg(QLatin1String(ports_[0].kind->name), ports_[0].serial, QLatin1String(ports_[1].kind->name),
                         ports_[1].serial);
  }

  QString PortName(int i) const { return QStringLiteral("COM%1").arg(9 + i); }

  // A random command; `like` (when given) makes a second one on the same port or tool folder.
  Command Draw(const Command *like) {
    Command c;
    int what = Pick(100);
    if (like) what = like->board == QLatin1String("DigiDec") ? 90 : (Chance(0.5) ? 10 : 40);
    if (what >= 72) {
      c.board = QStringLiteral("DigiDec");
      const int r = Pick(10);
      const QString serial = r < 7 ? ports_[Pick(kPorts)].serial : r < 9 ? QStringLiteral("12345678") : QString();
      c.args = {QStringLiteral("write"), QStringLiteral("digidec")};
      if (!serial.isEmpty()) c.args << QStringLiteral("--serial") << serial;
      c.serials = {serial};
    } else {
      const bool check = what < 20;
      const int board = check ? -1 : (what < 58 ? 0 : 1 + Pick(2));
      const int first = like && !like->ports.empty() ? like->ports.front() : Pick(kPorts);
      c.ports = {first};
      if (!check && !like && Chance(0.2)) c.ports.push_back(1 - first);
      const bool withSerial = Chance(0.75);
      if (check) {
        c.args = {QStringLiteral("check")};
      } else {
        c.board = QLatin1String(kBoardNames[board]);
        c.args = {QStringLiteral("write"), QLatin1String(kBoards[board])};
        if (board == 0 && Chance(0.3)) {
          c.image = kImages[Pick(4)];
          c.args << QStringLiteral("--image") << c.image;
        }
      }
      for (int p : c.ports) {
        c.args << QStringLiteral("--port") << PortName(p);
        const QString serial = withSerial ? ports_[p].serial : QString();
        if (withSerial) c.args << QStringLiteral("--serial") << serial;
        c.serials.push_back(serial);
      }
    }
    if (!c.board.isEmpty()) c.args << QStringLiteral("--yes");
    return c;
  }

  void Launch(Command &c) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KX7391_PORT_DIR"), workDir_->filePath(QStringLiteral("ports")));
    env.insert(QStringLiteral("KX7391_TOOL_BASE"), workDir_->path());
    env.insert(QStringLiteral("KX7391_WRITER_SECONDS"), writerSeconds_);
    if (writerQuiet_) env.insert(QStringLiteral("KX7391_WRITER_QUIET"), QStringLiteral("1.5"));
    if (writerFail_) env.insert(QStringLiteral("KX7391_WRITER_FAIL"), QStringLiteral("error"));
    c.process = std::make_unique<QProcess>();
    c.process->setProcessEnvironment(env);
    c.process->setWorkingDirectory(workDir_->path());
    c.process->start(QStringLiteral(KX7391_EXE), c.args);
    c.process->closeWriteChannel();
    if (!c.process->waitForStarted(5000)) Fail(QStringLiteral("kx7391 did not start"));
  }

  // A run cut short leaves its receiver inside the boot dialogue: what a later command
  // sends it then is no longer a second user of a held port, so the count stops here.
  void Cut(const Command &c) {
    for (int i : c.ports)
      if (!ports_[i].strayAtCut) ports_[i].strayAtCut = ports_[i].rx->counters().strayBytes;
  }

  bool Running(const Command &c) const { return c.process && c.process->state() != QProcess::NotRunning; }

  // Waits the given time while the commands run, watching that no two writer tools run at once.
  void Watch(std::vector<Command> &cmds, int ms) {
    QDeadlineTimer until(ms);
    while (!until.hasExpired()) {
      bool any = false;
      for (Command &c : cmds)
        if (Running(c)) {
          any = true;
          c.process->waitForFinished(20);
          c.out += QString::fromUtf8(c.process->readAllStandardOutput());
          c.err += QString::fromUtf8(c.process->readAllStandardError());
        }
      if (const auto tools = ToolProcesses(ToolFolder()); tools.size() > 1)
        Fail(QStringLiteral("%1 writer tools run at once on one tool folder").arg(tools.size()));
      if (!any) return;
    }
  }

  void Step() {
    PowerOn(Chance(0.6));
    const double seconds[] = {0.3, 0.8, 1.5};
    writerSeconds_ = QString::number(seconds[Pick(3)]);
    writerQuiet_ = Chance(0.15);
    writerFail_ = Chance(0.15);
    std::vector<Command> cmds;
    cmds.push_back(Draw(nullptr));
    if (Chance(0.3)) cmds.push_back(Draw(&cmds.front()));
    // The moments: the second command's start and a signal, in milliseconds from the first's.
    const int secondAt = Pick(800);
    int signalAt = -1, signalTo = 0, signal = 0;
    if (Chance(0.5)) {
      static const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGKILL};
      signal = kSignals[Pick(4)];
      signalAt = 50 + Pick(1500);
      signalTo = Pick(static_cast<int>(cmds.size()));
    }
    QString line = QStringLiteral("kx7391 ") + cmds[0].args.join(u' ');
    if (cmds.size() > 1) line += QStringLiteral(" | after %1 ms: kx7391 %2").arg(secondAt).arg(cmds[1].args.join(u' '));
    if (signal) line += QStringLiteral(" | after %1 ms: %2 to #%3").arg(signalAt).arg(QLatin1String(SignalName(signal))).arg(signalTo + 1);
    line += QStringLiteral(" | tool %1 s%2%3").arg(writerSeconds_, writerQuiet_ ? QStringLiteral(", quiet") : QString(),
                                                   writerFail_ ? QStringLiteral(", fails") : QString());
    actions_ << line;
    if (verbose_) std::cout << seed_ << ": " << line.toStdString() << std::endl;

    QElapsedTimer clock;
    clock.start();
    Launch(cmds[0]);
    const auto waitUntil = [&](int ms) {
      const qint64 left = ms - clock.elapsed();
      if (left > 0) Watch(cmds, static_cast<int>(left));
    };
    struct Moment {
      int at;
      int what;  // 0: the second command, 1: the signal
    };
    std::vector<Moment> moments;
    if (cmds.size() > 1) moments.push_back({secondAt, 0});
    if (signal) moments.push_back({signalAt, 1});
    std::sort(moments.begin(), moments.end(), [](const Moment &a, const Moment &b) { return a.at < b.at; });
    for (const Moment &m : moments) {
      waitUntil(m.at);
      if (m.what == 0) {
        Launch(cmds[1]);
      } else if (Running(cmds[static_cast<std::size_t>(signalTo)])) {
        Command &c = cmds[static_cast<std::size_t>(signalTo)];
        c.signal = signal;
        if (signal != SIGHUP) Cut(c);
        ::kill(static_cast<pid_t>(c.process->processId()), signal);
      }
    }
    // The technician waits a while, then presses Ctrl+C; a kx7391 that does not end then is a fault.
    const int patience = 3000 + Pick(4) * 1000;
    waitUntil(patience);
    for (Command &c : cmds)
      if (Running(c)) {
        c.impatient = true;
        Cut(c);
        actions_ << QStringLiteral("  Ctrl+C to the kx7391 still running after %1 s").arg(patience / 1000);
        ::kill(static_cast<pid_t>(c.process->processId()), SIGINT);
      }
    waitUntil(patience + 10000);
    for (Command &c : cmds)
      if (Running(c)) {
        Fail(QStringLiteral("kx7391 %1 did not end 10 s after Ctrl+C").arg(c.args.join(u' ')));
        c.process->kill();
        c.process->waitForFinished(5000);
      }
    CheckStep(cmds);
  }

  void CheckStep(std::vector<Command> &cmds) {
    for (Command &c : cmds) {
      c.out += QString::fromUtf8(c.process->readAllStandardOutput());
      c.err += QString::fromUtf8(c.process->readAllStandardError());
    }
    const bool killed = std::any_of(cmds.begin(), cmds.end(), [](const Command &c) { return c.signal == SIGKILL; });
    // No tool outlives its kx7391, but one orphaned on purpose, which ends by itself.
    if (killed) WaitFor([&] { return ToolProcesses(ToolFolder()).empty(); }, 8000);
    if (const auto tools = ToolProcesses(ToolFolder()); !tools.empty()) {
      Fail(QStringLiteral("a writer tool (pid %1) lives on after every kx7391 has ended").arg(tools.front()));
      for (int pid : tools) ::kill(pid, SIGKILL);
    }
    for (const Command &c : cmds) {
      const auto status = c.process->exitStatus();
      const QString what = QStringLiteral("kx7391 %1").arg(c.args.join(u' '));
      // A check holds no run: SIGHUP may end it as it ends any program.
      if (status == QProcess::CrashExit && c.signal != SIGKILL && !(c.signal == SIGHUP && c.board.isEmpty()))
        Fail(what + QStringLiteral(" was killed by %1 instead of ending its runs%2")
                        .arg(QLatin1String(c.signal ? SignalName(c.signal) : "a crash"),
                             c.err.trimmed().isEmpty() ? QStringLiteral(", without a word") : QStringLiteral(": ") + c.err.trimmed()));
      // An interrupted write is told at the next use of its serial number; a command
      // refused as a usage error (status 1) uses none.
      if (status == QProcess::NormalExit && c.signal == 0 && !c.impatient && c.process->exitCode() != 1)
        for (const QString &s : c.serials)
          for (const auto &[key, started] : toTell_)
            if (key.first == s && !s.isEmpty() && !c.err.contains(QStringLiteral("The last %1 write of this receiver (").arg(key.second)))
              Fail(what + QStringLiteral(": the %1 write of \"%2\" killed at %3 was not told: %4")
                              .arg(key.second, s, started, c.err.trimmed()));
    }
    // Which image, and no byte outside the run's dialogue.
    for (int i = 0; i < kPorts; ++i) {
      Port &p = ports_[i];
      const sim::Counters after = p.rx->counters();
      // The writes that named this port, each with the image it had to carry.
      std::vector<const Command *> users;
      for (const Command &c : cmds)
        if (std::find(c.ports.begin(), c.ports.end(), i) != c.ports.end()) users.push_back(&c);
      for (int b = 0; b < 3; ++b) {
        const auto flash = p.rx->flash(static_cast<sim::Board>(b));
        if (flash == p.flashBefore[b]) continue;
        // The image each write of this board on this port had to carry.
        std::vector<QString> images;
        bool anySerial = false, guessed = false;
        for (const Command *c : users) {
          if (c->board != QLatin1String(kBoardNames[b])) continue;
          const std::size_t at = static_cast<std::size_t>(std::find(c->ports.begin(), c->ports.end(), i) - c->ports.begin());
          if (!c->serials[at].isEmpty()) anySerial = true;
          if (b != 0)
            images.push_back(b == 1 ? QStringLiteral("DECORD_SH_7391") : QStringLiteral("PANEL_SH_7391"));
          else if (!c->image.isEmpty())
            images.push_back(c->image);
          else if (p.kind->answers())
            images.push_back(ExpectedMainImage(p.serial, QString::fromStdString(p.kind->main)));
          else
            guessed = true;
        }
        if (images.empty() && !guessed) {
          Fail(QStringLiteral("%1's %2 changed, but no write of it was run").arg(PortName(i), QLatin1String(kBoardNames[b])));
          continue;
        }
        if (!anySerial && after.framesReceived > p.before.framesReceived)
          Fail(QStringLiteral("%1 (\"%2\") got frames of a run that named no serial number").arg(PortName(i), p.serial));
        if (images.empty()) {
          Fail(QStringLiteral("%1's MainBoard was written without --image although the receiver gave no complete answer")
                   .arg(PortName(i)));
          continue;
        }
        bool ok = false;
        for (const QString &image : images) {
          int changed = 0;
          if (ChangedBlocksAre(flash, p.flashBefore[b], Carried(image), &changed)) ok = true;
        }
        if (!ok)
          Fail(QStringLiteral("%1 (\"%2\", %3) got %4 blocks that are not of %5")
                   .arg(PortName(i), p.serial, QLatin1String(p.kind->name), QLatin1String(kBoardNames[b]),
                        QStringList(images.begin(), images.end()).join(QStringLiteral(" or "))));
      }
      // Bytes that fit no dialogue: a second user of the port in the run. A run cut short
      // leaves the chip inside its dialogue, where what comes after it counts too.
      const std::uint64_t stray = p.strayAtCut.value_or(after.strayBytes) - p.before.strayBytes;
      if (stray != 0) Fail(QStringLiteral("%1 got %2 bytes that fit no dialogue").arg(PortName(i)).arg(stray));
    }
    CheckRecord(cmds);
    Report();
  }

  // Every run that began has its own end, in the log of its receiver and in the record;
  // every row names a serial number its board accepts.
  void CheckRecord(const std::vector<Command> &cmds) {
    const auto rows = ReadWriteRows(workDir_->filePath(QStringLiteral("KX7391Updater_Writes.csv")));
    for (std::size_t r = rowsSeen_; r < rows.size(); ++r)
      if (!BoardAcceptsSerial(rows[r].board, rows[r].serial))
        Fail(QStringLiteral("a %1 run with serial number \"%2\" is on record (%3)").arg(rows[r].board, rows[r].serial, rows[r].result));
    // The writes that end now take their board off the list of those to tell.
    for (std::size_t r = rowsSeen_; r < rows.size(); ++r)
      if (rows[r].result != QLatin1String("started")) toTell_.erase({rows[r].serial, rows[r].board});
    rowsSeen_ = rows.size();
    const auto open = OpenRows(rows);
    for (const auto &[key, n] : open) {
      if (n < 0) {
        Fail(QStringLiteral("an end of a %1 run of \"%2\" without its start in the record").arg(key.second, key.first));
        continue;
      }
      if (knownOpen_.count(key)) continue;
      // Only a kx7391 killed on purpose may leave its write started.
      bool mayStayOpen = false;
      for (const Command &c : cmds)
        if (c.signal == SIGKILL && c.board == key.second && std::find(c.serials.begin(), c.serials.end(), key.first) != c.serials.end())
          mayStayOpen = true;
      if (!mayStayOpen) {
        Fail(QStringLiteral("the %1 run of \"%2\" has no end in the record").arg(key.second, key.first));
      } else {
        knownOpen_.insert(key);
        // The board's last run is what its receiver must hear of: a killed run that a
        // later run of the same board ended after is no longer open on that board.
        QString started;
        bool lastIsStart = false;
        for (const WriteRow &row : rows) {
          if (row.serial != key.first || row.board != key.second) continue;
          if (row.result == QLatin1String("confirmed") || row.result == QLatin1String("not confirmed")) continue;
          lastIsStart = row.result == QLatin1String("started");
          if (lastIsStart) started = row.time;
        }
        if (lastIsStart) toTell_[key] = started;
      }
    }
    for (auto it = knownOpen_.begin(); it != knownOpen_.end();) it = open.count(*it) ? std::next(it) : knownOpen_.erase(it);
    // The same in each receiver's log: the start and its own end line.
    std::set<QString> serials;
    for (const Command &c : cmds)
      for (const QString &s : c.serials)
        if (!s.isEmpty()) serials.insert(s);
    for (const QString &s : serials) {
      for (const auto &[board, n] : OpenStarts(LogFileLines(workDir_->filePath(s + QStringLiteral("_Log.txt"))))) {
        if (n > 0 && knownOpen_.count({s, board})) continue;
        Fail(QStringLiteral("the log of \"%1\" holds %2 %3 run(s) %4").arg(s).arg(std::abs(n) % 1000).arg(board,
             n > 0 ? QStringLiteral("started without their own end line") : QStringLiteral("ended without a start")));
      }
    }
  }

  // Waits, a look every 50 ms, until `done` or the time is up.
  static void WaitFor(const std::function<bool()> &done, int ms) {
    QDeadlineTimer d(ms);
    while (!done() && !d.hasExpired()) QThread::msleep(50);
  }

  void Walk(std::uint64_t seed, int steps) {
    seed_ = seed;
    rng_.seed(seed);
    actions_.clear();
    for (int i = 0; i < steps && !failed_; ++i) Step();
  }

  std::unique_ptr<QTemporaryDir> workDir_ = std::make_unique<QTemporaryDir>();
  std::array<Port, kPorts> ports_;
  std::mt19937_64 rng_;
  std::uint64_t seed_ = 0;
  QStringList actions_, findings_;
  bool failed_ = false;
  bool verbose_ = std::getenv("KX7391_EXPLORER_VERBOSE") != nullptr;
  QString writerSeconds_ = QStringLiteral("0.5");
  bool writerQuiet_ = false, writerFail_ = false;
  std::size_t rowsSeen_ = 0;
  std::set<std::pair<QString, QString>> knownOpen_;      // started rows left by a killed kx7391
  std::map<std::pair<QString, QString>, QString> toTell_;  // (serial, board) -> its start, still to be told
};

TEST_F(CliExplorer, RandomCommandsAgainstTwoReceivers) {
  // The suite's seeds per ctest entry: KX7391_CLI_EXPLORER_SEEDS.
  const WalkPlan plan = PlanFromEnvironment("KX7391_CLI_EXPLORER_SEEDS", "1,2", 6);
  QElapsedTimer clock;
  clock.start();
  std::size_t walks = 0;
  // Every seed is walked, each failure told with its own seed.
  int failures = 0;
  for (; plan.More(walks, clock.elapsed()); ++walks) {
    if (failed_) ++failures;
    failed_ = false;
    findings_.clear();
    // Each walk in a folder of its own: its logs, record and tool folder start empty.
    rowsSeen_ = 0;
    knownOpen_.clear();
    toTell_.clear();
    if (walks > 0) {
      for (Port &p : ports_)
        if (p.rx) p.rx->stop();
      workDir_ = std::make_unique<QTemporaryDir>();
      QDir(workDir_->path()).mkpath(QStringLiteral("ports"));
      for (Port &p : ports_) p = Port{};
    }
    Walk(plan.Seed(walks), plan.steps);
  }
  if (failed_) ++failures;
  std::cout << "[ explorer ] kx7391: " << walks << " walks from seed " << plan.Seed(0) << ", " << failures << " failed, "
            << clock.elapsed() / 1000.0 << " s" << std::endl;
}

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
