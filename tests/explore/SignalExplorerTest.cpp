// Signals to the updater at a random moment of a random day's work: SIGTERM, SIGINT, SIGHUP
// or SIGKILL reach an updater that this test runs as a child process of its own (the same
// executable, driven by lines on its standard input), so that the walk outlives it and
// still reports its seed. After each: SIGTERM and SIGINT end every live run with its own
// final line and record row, and the updater ends; SIGHUP cuts no run, which goes on to
// its end; SIGKILL leaves the write "started", and the next use of the serial number says
// so. No writer tool is left running once the updater has ended (but the one a SIGKILL
// orphaned, which ends by itself), and the image follows the serial number and the answer.
//
// Environment: see tests/explore/ExploreRules.h (KX7391_EXPLORER_*).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <iostream>
#include <random>

#include "digidec/Deployment.h"
#include "digidec/UnitDigiDec.h"
#include "main/UnitMain.h"
#include "main/Wiring.h"
#include "payload/Loaders.h"
#include "platform/Signals.h"
#include "platform/Widgets.h"
#include "shboot/UnitSHBoot.h"
#include "sim/Receiver.h"
#include "terminal/UnitTerminal.h"
#include "tests/explore/ExploreRules.h"
#include "tests/support/TestSupport.h"

namespace sim = kx::sim;
using namespace kxexplore;

namespace {

const char kChild[] = "KX7391_SIGNAL_EXPLORER_CHILD";
constexpr int kPort = 9;

// ---- the updater's side: the program's start, then what the lines on stdin say ----

void Reply(const QString &text) {
  std::cout << text.toStdString() << std::endl;
}

bool RunHeld() { return BootState != 0 || FormDigiDec->NowCommandExecute; }

void Obey(const QString &line, kxtest::MessageBoxes &boxes) {
  const QString verb = line.section(u' ', 0, 0);
  const QString arg = line.section(u' ', 1);
  if (verb == QLatin1String("serial")) {
    FormMain->SerialNumberEdit->setFocus();
    FormMain->SerialNumberEdit->setText(arg);
    FormMain->SerialNumberEditExit();  // the technician moves on to the next control
  } else if (verb == QLatin1String("check")) {
    FormMain->ConnectTestBitBtn->click();
    kxtest::WaitUntil([] { return FormMain->ConnectTestBitBtn->Tag == 0; }, std::chrono::milliseconds(1500));
  } else if (verb == QLatin1String("board")) {
    kx::TButton *buttons[] = {FormMain->MainBoardBitBtn, FormMain->DecoderBitBtn, FormMain->PanelBitBtn};
    kx::TButton *b = buttons[arg.toInt()];
    if (b->isEnabled()) b->click();
  } else if (verb == QLatin1String("write")) {
    if (FormSHBoot->isVisible() && FormSHBoot->WriteButton->isEnabled()) FormSHBoot->WriteButton->click();
  } else if (verb == QLatin1String("digidec")) {
    FormDigiDec->show();
    FormDigiDec->ExeButton->click();
  } else if (verb == QLatin1String("idle")) {
    kxtest::WaitUntil([] { return !RunHeld(); }, std::chrono::seconds(30));
  } else if (verb == QLatin1String("close")) {
    boxes.answerYes = arg == QLatin1String("yes");
    FormMain->close();
  }
  for (const QString &t : boxes.texts) Reply(QStringLiteral("box: ") + t);
  boxes.texts.clear();
  Reply(QStringLiteral("done %1 boot=%2 dd=%3").arg(verb).arg(BootState).arg(FormDigiDec->NowCommandExecute ? 1 : 0));
}

TEST(SignalExplorer, UpdaterSide) {
  if (!qEnvironmentVariableIsSet(kChild)) GTEST_SKIP() << "run by RandomSignalsToTheUpdater";
  kxtest::MessageBoxes boxes;
  kx::digidec::SetBaseDirectory(qEnvironmentVariable("KX7391_TOOL_BASE"));
  FormMain = new TFormMain;
  FormMain->FormCreate();
  FormTerminal = new TFormTerminal(kx::TerminalWindowLinks());
  FormSHBoot = new TFormSHBoot(kx::SHBootWindowLinks());
  FormDigiDec = new TFormDigiDec(kx::DigiDecWindowLinks());
  // The program's own signal handling.
  FormMain->WatchSignals();
  FormMain->CommX1->SetPortNo(kPort);
  FormMain->show();
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QByteArray pending;
  QObject::connect(&input, &QSocketNotifier::activated, FormMain, [&] {
    char buf[512];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      input.setEnabled(false);
      return;
    }
    pending.append(buf, n);
    for (qsizetype nl; (nl = pending.indexOf('\n')) >= 0;) {
      const QString line = QString::fromUtf8(pending.left(nl));
      pending.remove(0, nl + 1);
      Obey(line, boxes);
    }
  });
  Reply(QStringLiteral("ready"));
  QCoreApplication::exec();
  FormMain->FormDestroy();
  Reply(QStringLiteral("ended"));
}

// ---- the walk's side ----

const char *const kMains[] = {"402A", "402AB", "402AR", "402AQ"};
const QString kSerials[] = {QStringLiteral("09710100"), QStringLiteral("09680661"), QStringLiteral("09710001")};
const char *const kBoardNames[] = {"MainBoard", "Decoder", "Panel"};

class SignalWalk {
 public:
  explicit SignalWalk(std::uint64_t seed) : seed_(seed) { rng_.seed(seed); }

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  void Fail(const QString &what) {
    if (!findings_.contains(what)) findings_ << what;
  }

  QProcess *Launch() {
    auto *p = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kChild, QStringLiteral("1"));
    env.insert(QStringLiteral("KX7391_PORT_DIR"), work_.filePath(QStringLiteral("ports")));
    env.insert(QStringLiteral("KX7391_TOOL_BASE"), work_.filePath(QStringLiteral("tools")));
    env.insert(QStringLiteral("KX7391_WRITER_SECONDS"), QStringLiteral("4"));
    env.insert(QStringLiteral("KX7391_DIGIDEC_HUNG_SECONDS"), QStringLiteral("1"));
    if (quiet_) env.insert(QStringLiteral("KX7391_WRITER_QUIET"), QStringLiteral("3"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p->setProcessEnvironment(env);
    p->setWorkingDirectory(work_.path());
    p->setProcessChannelMode(QProcess::SeparateChannels);
    p->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=SignalExplorer.UpdaterSide")});
    if (!Await(p, QStringLiteral("ready"), 15000)) Fail(QStringLiteral("the updater did not come up"));
    return p;
  }

  // Reads the updater's lines until one starts with `what`; false when it does not come.
  bool Await(QProcess *p, const QString &what, int ms) {
    QDeadlineTimer d(ms);
    for (;;) {
      while (p->canReadLine()) {
        const QString line = QString::fromUtf8(p->readLine()).trimmed();
        if (line.startsWith(QLatin1String("box: "))) boxes_ << line.mid(5);
        if (line.startsWith(what)) return true;
      }
      if (d.hasExpired() || p->state() == QProcess::NotRunning) return false;
      p->waitForReadyRead(50);
    }
  }

  bool Say(QProcess *p, const QString &line, int ms = 20000) {
    actions_ << line;
    p->write((line + u'\n').toUtf8());
    return Await(p, QStringLiteral("done"), ms);
  }

  QStringList Run() {
    QDir(work_.path()).mkpath(QStringLiteral("ports"));
    QDir(work_.path()).mkpath(QStringLiteral("tools"));
    const QString main = QLatin1String(kMains[Pick(4)]);
    const QString serial = kSerials[Pick(3)];
    quiet_ = Chance(0.3);
    sim::Options o;
    o.pace = false;
    o.eraseSeconds = 0.05;
    o.portDir = work_.filePath(QStringLiteral("ports")).toStdString();
    o.comNumber = kPort;
    o.versions = {main.toStdString(), "3N4A", "510A"};
    o.label = serial.toStdString();
    sim::Receiver rx(o);
    rx.start();
    std::array<std::vector<std::uint8_t>, 3> before;
    for (int b = 0; b < 3; ++b) before[b] = rx.flash(static_cast<sim::Board>(b));
    actions_ << QStringLiteral("receiver %1 \"%2\"%3").arg(main, serial, quiet_ ? QStringLiteral(", the tool hangs 3 s") : QString());

    static const int kSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGKILL};
    const int signal = kSignals[Pick(4)];
    std::unique_ptr<QProcess> p(Launch());
    Say(p.get(), QStringLiteral("serial ") + serial);
    Say(p.get(), QStringLiteral("check"));
    const int runs = 1 + Pick(2);
    for (int i = 0; i < runs; ++i) {
      if (Chance(0.6)) {
        Say(p.get(), QStringLiteral("board %1").arg(Pick(3)));
        Say(p.get(), QStringLiteral("write"));
      } else {
        Say(p.get(), QStringLiteral("digidec"));
      }
    }
    const int at = 50 + Pick(2000);
    QThread::msleep(static_cast<unsigned long>(at));
    actions_ << QStringLiteral("after %1 ms: %2").arg(at).arg(QLatin1String(SignalName(signal)));
    ::kill(static_cast<pid_t>(p->processId()), signal);
    if (signal == SIGHUP) {
      // The runs go on; once they are over the technician closes the updater.
      if (!Say(p.get(), QStringLiteral("idle"), 40000))
        Fail(QStringLiteral("the updater ended on SIGHUP (%1)").arg(p->exitStatus() == QProcess::CrashExit ? QStringLiteral("killed by it") : QStringLiteral("exit %1").arg(p->exitCode())));
      else
        Say(p.get(), QStringLiteral("close yes"));
    }
    if (p->state() != QProcess::NotRunning && !p->waitForFinished(20000)) {
      Fail(QStringLiteral("the updater did not end within 20 s of %1").arg(QLatin1String(SignalName(signal))));
      p->kill();
      p->waitForFinished(5000);
    } else if (signal != SIGKILL && p->exitStatus() == QProcess::CrashExit && signal != SIGHUP) {
      Fail(QStringLiteral("the updater was killed by %1 instead of ending its runs").arg(QLatin1String(SignalName(signal))));
    }
    const QString toolFolder = work_.filePath(QStringLiteral("tools/digidecw"));
    if (signal == SIGKILL) {
      // The tool it orphaned ends by itself.
      QDeadlineTimer d(10000);
      while (!ToolProcesses(toolFolder).empty() && !d.hasExpired()) QThread::msleep(50);
    } else {
      // A stopped tool goes within its grace (1.5 s); one that ran on lasts seconds more.
      QDeadlineTimer d(2000);
      while (!ToolProcesses(toolFolder).empty() && !d.hasExpired()) QThread::msleep(50);
      if (!ToolProcesses(toolFolder).empty()) Fail(QStringLiteral("a writer tool is left running after the updater ended"));
    }
    for (int pid : ToolProcesses(toolFolder)) ::kill(pid, SIGKILL);

    // Every run's start has its own end in the record and in the receiver's log; after
    // SIGHUP no run was cut short.
    const auto rows = ReadWriteRows(work_.filePath(QStringLiteral("KX7391Updater_Writes.csv")));
    for (const WriteRow &r : rows) {
      if (!BoardAcceptsSerial(r.board, r.serial))
        Fail(QStringLiteral("a %1 run with serial number \"%2\" is on record").arg(r.board, r.serial));
      if (signal == SIGHUP && r.result != QLatin1String("started") && r.result != QLatin1String("written") &&
          !(quiet_ && r.board == QLatin1String("DigiDec")))
        Fail(QStringLiteral("after SIGHUP the %1 write ended \"%2\": it was cut short").arg(r.board, r.result));
    }
    const auto open = OpenRows(rows);
    const auto openLog = OpenStarts(LogFileLines(work_.filePath(serial + QStringLiteral("_Log.txt"))));
    if (signal != SIGKILL) {
      for (const auto &[key, n] : open)
        Fail(QStringLiteral("the record's %1 run of \"%2\" has no end after %3").arg(key.second, key.first, QLatin1String(SignalName(signal))));
      for (const auto &[board, n] : openLog)
        Fail(QStringLiteral("the log of \"%1\" holds a %2 start without its own end line after %3").arg(serial, board, QLatin1String(SignalName(signal))));
    } else if (!open.empty()) {
      // The next use of the serial number tells of each write left unfinished.
      boxes_.clear();
      std::unique_ptr<QProcess> next(Launch());
      Say(next.get(), QStringLiteral("serial ") + serial);
      for (const auto &[key, n] : open)
        if (!boxes_.join(u'\n').contains(QStringLiteral("The last %1 write of this receiver (").arg(key.second)))
          Fail(QStringLiteral("the %1 write killed by SIGKILL was not told at the next use of \"%2\" (boxes: %3)")
                   .arg(key.second, serial, boxes_.join(QStringLiteral(" | "))));
      Say(next.get(), QStringLiteral("close yes"));
      if (!next->waitForFinished(20000)) next->kill();
    }

    // The image follows the serial number and the answer.
    for (int b = 0; b < 3; ++b) {
      const auto flash = rx.flash(static_cast<sim::Board>(b));
      const QString image = b == 0   ? ExpectedMainImage(serial, main)
                            : b == 1 ? QStringLiteral("DECORD_SH_7391")
                                     : QStringLiteral("PANEL_SH_7391");
      kx::MemoryStream s;
      kx::MakeMotStreamFromResource(image, s, kx::kRomSize, {});
      for (std::size_t a = 0; a + 128 <= flash.size(); a += 128) {
        const auto f = flash.begin() + static_cast<std::ptrdiff_t>(a);
        if (std::equal(f, f + 128, before[b].begin() + static_cast<std::ptrdiff_t>(a))) continue;
        if (std::all_of(f, f + 128, [](std::uint8_t x) { return x == 0xFF; })) continue;
        if (!std::equal(f, f + 128, s.Bytes().begin() + static_cast<std::ptrdiff_t>(a))) {
          Fail(QStringLiteral("the %1 got blocks that are not of %2").arg(QLatin1String(kBoardNames[b]), image));
          break;
        }
      }
    }
    if (rx.counters().strayBytes != 0)
      Fail(QStringLiteral("%1 bytes that fit no dialogue reached the receiver").arg(rx.counters().strayBytes));
    rx.stop();
    return findings_;
  }

  QStringList actions_;

 private:
  std::uint64_t seed_;
  std::mt19937_64 rng_;
  QTemporaryDir work_;
  bool quiet_ = false;
  QStringList findings_, boxes_;
};

TEST(SignalExplorer, RandomSignalsToTheUpdater) {
  if (qEnvironmentVariableIsSet(kChild)) GTEST_SKIP();
  // The suite's seeds: KX7391_SIGNAL_EXPLORER_SEEDS.
  const WalkPlan plan = PlanFromEnvironment("KX7391_SIGNAL_EXPLORER_SEEDS", "1,2,3,4", 0);
  QElapsedTimer clock;
  clock.start();
  std::size_t walks = 0;
  for (; plan.More(walks, clock.elapsed()); ++walks) {
    const std::uint64_t seed = plan.Seed(walks);
    SignalWalk walk(seed);
    const QStringList findings = walk.Run();
    if (std::getenv("KX7391_EXPLORER_VERBOSE")) std::cout << seed << ": " << walk.actions_.join(QStringLiteral(", ")).toStdString() << std::endl;
    if (!findings.isEmpty()) {
      ADD_FAILURE() << "seed " << seed << ":\n  " << findings.join(QStringLiteral("\n  ")).toStdString() << "\nactions:\n  "
                    << walk.actions_.join(QStringLiteral("\n  ")).toStdString() << "\n(replay: KX7391_EXPLORER_SEED=" << seed
                    << ")";
    }
  }
  std::cout << "[ explorer ] signals: " << walks << " walks from seed " << plan.Seed(0) << ", "
            << clock.elapsed() / 1000.0 << " s" << std::endl;
}

}  // namespace
