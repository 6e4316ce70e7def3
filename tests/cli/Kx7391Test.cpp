// kx7391 end to end: the program run as a user runs it, against the simulated receiver
// published as COM9 in a port directory of its own; the logs in its working directory.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <csignal>
#include <functional>
#include <memory>

#include "payload/Loaders.h"
#include "platform/serial/TermiosDevice.h"
#include "sim/Receiver.h"

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList &l, std::ostream *os) { *os << l.join(QStringLiteral(" | ")).toStdString(); }

namespace sim = kx::sim;

namespace {

constexpr int kLogStamp = 24;

class Kx7391Test : public ::testing::Test {
 protected:
  void SetUp() override { QDir(work.path()).mkpath(QStringLiteral("ports")); }
  void TearDown() override {
    if (rx) rx->stop();
    for (auto &r : more) r->stop();
  }

  void StartReceiver(sim::Options opt = {}) {
    rx = MakeReceiver(opt, 9);
  }
  std::unique_ptr<sim::Receiver> MakeReceiver(sim::Options opt, int com) {
    opt.pace = false;
    opt.eraseSeconds = 0.05;
    opt.portDir = work.filePath(QStringLiteral("ports")).toStdString();
    opt.comNumber = com;
    auto r = std::make_unique<sim::Receiver>(opt);
    r->start();
    return r;
  }

  void Launch(QProcess &p, const QStringList &args, const QStringList &vars = {}, bool closeInput = true) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KX7391_PORT_DIR"), work.filePath(QStringLiteral("ports")));
    env.insert(QStringLiteral("KX7391_TOOL_BASE"), work.path());
    for (const QString &v : vars) env.insert(v.section('=', 0, 0), v.section('=', 1));
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(work.path());
    p.start(QStringLiteral(KX7391_EXE), args);
    if (closeInput) p.closeWriteChannel();
  }

  // Runs kx7391; the exit status, standard output in `out`.
  int Run(const QStringList &args, QString *out = nullptr, int ms = 40000, QString *err = nullptr,
          const QStringList &vars = {}) {
    QProcess p;
    Launch(p, args, vars);
    EXPECT_TRUE(p.waitForFinished(ms)) << args.join(' ').toStdString();
    if (out) *out = QString::fromUtf8(p.readAllStandardOutput());
    if (err) *err = QString::fromUtf8(p.readAllStandardError());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  }

  // The main log's lines, without their stamps.
  QStringList MainLog() const { return LogLines(QStringLiteral("KX7391Updater_Log.txt")); }
  QStringList LogLines(const QString &name) const {
    QFile f(work.filePath(name));
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList lines;
    for (const QString &l : QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
      lines.append(l.mid(kLogStamp));
    return lines;
  }

  QTemporaryDir work;
  std::unique_ptr<sim::Receiver> rx;
  std::vector<std::unique_ptr<sim::Receiver>> more;
};

// Every line of the output as a JSON object; a line that does not parse fails the test.
QList<QJsonObject> JsonLines(const QString &out) {
  QList<QJsonObject> objects;
  for (const QString &line : out.split('\n', Qt::SkipEmptyParts)) {
    QJsonParseError error;
    const QJsonDocument d = QJsonDocument::fromJson(line.toUtf8(), &error);
    EXPECT_TRUE(d.isObject()) << line.toStdString() << ": " << error.errorString().toStdString();
    objects.append(d.object());
  }
  return objects;
}

// The last object of a kind (empty when none).
QJsonObject Last(const QList<QJsonObject> &objects, const QString &kind, const QString &port = {}) {
  for (qsizetype i = objects.size() - 1; i >= 0; --i)
    if (objects[i]["kind"].toString() == kind && (port.isEmpty() || objects[i]["port"].toString() == port))
      return objects[i];
  return {};
}

// CRC-32 as zlib has it, bit by bit: the record's column checked without the updater's code.
QString Crc32Hex(const std::vector<std::uint8_t> &bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return QStringLiteral("%1").arg(crc ^ 0xFFFFFFFFu, 8, 16, QLatin1Char('0')).toUpper();
}
QString Crc32Hex(const QByteArray &bytes) {
  return Crc32Hex(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::vector<std::uint8_t> Image(const QString &name) {
  kx::MemoryStream image;
  EXPECT_TRUE(kx::MakeMotStreamFromResource(name, image, kx::kRomSize, [](const QString &) {}));
  return std::vector<std::uint8_t>(image.Bytes().begin(), image.Bytes().begin() + 0x40000);
}

// The rows of the record file after its header.
QStringList RecordRows(const QTemporaryDir &work) {
  QFile f(work.filePath("KX7391Updater_Writes.csv"));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll()).split("\r\n", Qt::SkipEmptyParts).mid(1);
}

// Waits up to `ms` for `done`; whether it came.
bool WaitFor(const std::function<bool()> &done, int ms) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QThread::msleep(10);
  }
  return true;
}

// Processes whose working directory is `dir`: what is left of a writer tool.
QStringList ProcessesIn(const QString &dir) {
  const QString canonical = QFileInfo(dir).canonicalFilePath();
  QStringList found;
  for (const QString &pid : QDir("/proc").entryList(QDir::Dirs))
    if (pid.toInt() > 0 && QFileInfo("/proc/" + pid + "/cwd").canonicalFilePath() == canonical) found.append(pid);
  return found;
}

}  // namespace

TEST_F(Kx7391Test, CheckThenWriteMainBoardProgramsTheImageAndLogsAsTheUpdater) {
  StartReceiver();
  QString out;
  ASSERT_EQ(Run({"check", "--port", "COM9", "--serial", "09680661", "--json"}, &out), 0) << out.toStdString();
  const QJsonObject check = Last(JsonLines(out), "check");
  ASSERT_FALSE(check.isEmpty()) << out.toStdString();
  EXPECT_EQ(check["port"].toString(), "COM9");
  EXPECT_EQ(check["serial"].toString(), "09680661");
  EXPECT_EQ(check["receiver"].toString(), "KX7391D");
  const QJsonObject main = check["boards"].toObject()["mainboard"].toObject();
  EXPECT_EQ(main["version"].toString(), "402A");
  EXPECT_EQ(main["decision"].toString(), "update");
  EXPECT_EQ(main["image"].toString(), "MAIN_NONE_SH_7391");

  ASSERT_EQ(Run({"write", "mainboard", "--port", "COM9", "--serial", "09680661", "--yes"}, &out), 0)
      << out.toStdString();
  EXPECT_TRUE(out.contains("Writing complete. ")) << out.toStdString();
  kx::MemoryStream image;
  ASSERT_TRUE(kx::MakeMotStreamFromResource("MAIN_NONE_SH_7391", image, kx::kRomSize, [](const QString &) {}));
  const std::vector<std::uint8_t> expected(image.Bytes().begin(), image.Bytes().begin() + 0x40000);
  EXPECT_TRUE(rx->flash(sim::Board::MainBoard) == expected) << "the receiver's flash differs from the image";

  QStringList log = MainLog();
  const qsizetype write = log.indexOf("[MainBoard](FormMain) clicked");
  ASSERT_GE(write, 0) << log.join(" | ").toStdString();
  log = log.mid(write);
  ASSERT_EQ(log.size(), 13) << log.join(" | ").toStdString();
  EXPECT_EQ(log.mid(0, 9),
            (QStringList{"[MainBoard](FormMain) clicked", "Initial for MainBoard  [COM9(" +
                                                              QString::fromStdString(rx->devicePath()) +
                                                              ")](MAIN_NONE_SH_7391)",
                         "[WRITE](FormSHBoot) Clicked",
                         "Write record: started MainBoard MAIN_NONE_SH_7391 CRC-32 " + Crc32Hex(expected) + " COM9",
                         "COMM port open  Timing Type2", "AdjustBitRate OK", "Erace OK",
                         "Prepare the boot program", "Change the BitRate"}));
  EXPECT_EQ(log[9], "Changed the BitRate to 115kbps");
  EXPECT_TRUE(log[10].startsWith("Writing complete. ")) << log[10].toStdString();
  EXPECT_EQ(log[11], "COMM port close");
  EXPECT_TRUE(log[12].startsWith("Write record: written MainBoard MAIN_NONE_SH_7391 CRC-32 " + Crc32Hex(expected) +
                                 " COM9 "))
      << log[12].toStdString();
  EXPECT_TRUE(QFile::exists(work.filePath("09680661_Log.txt")));
}

TEST_F(Kx7391Test, TheMainBoardImageFollowsTheCheckBeforeTheSerialNumber) {
  sim::Options opt;
  opt.versions = {"402AR", "3N4A", "510A"};  // the R variant: the serial number alone gives MAIN_NONE
  StartReceiver(opt);
  QString out;
  ASSERT_EQ(Run({"write", "mainboard", "--port", "COM9", "--serial", "09680661", "--yes", "--json"}, &out), 0)
      << out.toStdString();
  const QJsonObject o = Last(JsonLines(out), "end");
  EXPECT_EQ(o["image"].toString(), "MAIN_R_SH_7391") << out.toStdString();
  kx::MemoryStream image;
  ASSERT_TRUE(kx::MakeMotStreamFromResource("MAIN_R_SH_7391", image, kx::kRomSize, [](const QString &) {}));
  const std::vector<std::uint8_t> expected(image.Bytes().begin(), image.Bytes().begin() + 0x40000);
  EXPECT_TRUE(rx->flash(sim::Board::MainBoard) == expected);
  EXPECT_EQ(o["sent"].toInt(), o["blocks"].toInt());
}

TEST_F(Kx7391Test, EachFaultGivesItsExitStatus) {
  using K = sim::FaultKind;
  struct Case {
    const char *name;
    bool receiver;
    sim::Options opt;
    QStringList args;
    int exit;
  };
  sim::Options notReady;
  notReady.notReadySeconds = 60;
  sim::Options otherModel;
  otherModel.model = "KX7390D";
  sim::Options refused;
  refused.faults = {{K::WriteError, 3}};
  const QStringList check{"check", "--port", "COM9"};
  const QStringList write{"write", "decoder", "--port", "COM9", "--serial", "09680661", "--yes"};
  sim::Options silent;  // every answer breaks off: no answer is ever whole
  for (int k = 1; k <= 4; ++k) silent.faults.push_back({K::CutAnswer, k});
  const Case cases[] = {
      {"no port", false, {}, check, 2},
      {"no answer", true, silent, check, 3},
      {"not ready", true, notReady, check, 4},
      {"another model", true, otherModel, check, 5},
      {"block refused", true, refused, write, 6},
      {"no board", true, {}, {"write", "--port", "COM9"}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.receiver) StartReceiver(c.opt);
    EXPECT_EQ(Run(c.args), c.exit);
    if (rx) rx->stop();
    rx.reset();
  }
  // A port that another program holds: the updater's message, and status 2.
  StartReceiver();
  std::string why;
  const auto holder = kx::serial::OpenTermios(rx->devicePath(), &why);
  ASSERT_TRUE(holder) << why;
  for (const QStringList &args : {check, write}) {
    QProcess p;
    Launch(p, args);
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 2) << args.join(' ').toStdString();
    EXPECT_TRUE(QString::fromUtf8(p.readAllStandardError()).contains("Can not open the COM port"));
  }
}

// A number of 8 characters beginning 0971 sets the MainBoard's block variant, whatever the
// receiver answers: the image is the one the answer and the number choose together, and no
// write goes out without the number.
TEST_F(Kx7391Test, TheSerialNumberDecidesTheMainBoardImage) {
  sim::Options opt;
  opt.versions = {"402AR", "3N4A", "510A"};  // the answer alone would give MAIN_R
  StartReceiver(opt);
  QString out, err;
  ASSERT_EQ(Run({"check", "--port", "COM9"}, &out, 40000, &err), 0) << err.toStdString();
  EXPECT_TRUE(out.contains(QRegularExpression("^MainBoard: 402AR .*  image: give --serial, the serial number decides it$",
                                              QRegularExpression::MultilineOption)))
      << out.toStdString();
  EXPECT_FALSE(out.contains("MAIN_")) << out.toStdString();
  ASSERT_EQ(Run({"check", "--port", "COM9", "--json"}, &out), 0);
  const QJsonObject main = Last(JsonLines(out), "check")["boards"].toObject()["mainboard"].toObject();
  EXPECT_TRUE(main.contains("image") && main["image"].isNull()) << QJsonDocument(main).toJson().toStdString();
  EXPECT_TRUE(main["note"].toString().contains("serial number decides")) << main["note"].toString().toStdString();
  ASSERT_EQ(Run({"check", "--port", "COM9", "--serial", "09710100"}, &out), 0);
  EXPECT_TRUE(out.contains("402AR  (") && out.contains("image MAIN_Q_SH_7391")) << out.toStdString();

  // Refused before a byte goes out: no number; a named image the number rules out.
  const std::uint64_t before = rx->counters().bytesReceived;
  EXPECT_EQ(Run({"write", "mainboard", "--port", "COM9", "--yes"}, &out, 20000, &err), 1);
  EXPECT_TRUE(err.contains("--serial")) << err.toStdString();
  EXPECT_EQ(Run({"write", "mainboard", "--port", "COM9", "--serial", "09710100", "--image", "MAIN_R_SH_7391", "--yes"},
                &out, 20000, &err),
            1);
  EXPECT_TRUE(err.contains("MAIN_B_SH_7391, MAIN_Q_SH_7391") && err.contains("Nothing was sent")) << err.toStdString();
  EXPECT_EQ(rx->counters().bytesReceived, before);
  EXPECT_TRUE(RecordRows(work).isEmpty());

  // With the number, the check in the write chooses MAIN_Q: on the chip and on record.
  ASSERT_EQ(Run({"write", "mainboard", "--port", "COM9", "--serial", "09710100", "--yes"}, &out, 60000, &err), 0)
      << err.toStdString();
  EXPECT_TRUE(rx->flash(sim::Board::MainBoard) == Image("MAIN_Q_SH_7391")) << "the receiver's flash is not MAIN_Q";
  const QStringList rows = RecordRows(work);
  ASSERT_EQ(rows.size(), 2) << rows.join(" | ").toStdString();
  EXPECT_TRUE(rows[1].contains(QString(",\"09710100\",MainBoard,MAIN_Q_SH_7391,%1,COM9,written,")
                                   .arg(Crc32Hex(Image("MAIN_Q_SH_7391")))))
      << rows[1].toStdString();
}

// Every refusal is said and leaves the receiver untouched and the record without a row.
TEST_F(Kx7391Test, WritesAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char *name;
    QStringList args;
    const char *said;  // on standard error
  };
  const Case cases[] = {
      {"no serial number", {"write", "decoder", "--port", "COM9", "--yes"}, "--serial N per --port"},
      {"an empty serial number", {"write", "panel", "--port", "COM9", "--serial", "", "--yes"}, "empty --serial"},
      {"a port without its number",
       {"write", "decoder", "--port", "COM9", "--serial", "09680661", "--port", "COM10", "--yes"},
       "2 ports, 1 serial numbers"},
      {"digidec without a number", {"write", "digidec", "--yes"}, "give one --serial N"},
      {"digidec of an empty number", {"write", "digidec", "--serial", "", "--yes"}, "serial number first"},
      {"digidec of a number without the board", {"write", "digidec", "--serial", "12345678", "--yes"},
       "The receiver 12345678 has no DigiDec board"},
      {"an image the number rules out",
       {"write", "mainboard", "--port", "COM9", "--serial", "09710100", "--image", "MAIN_NONE_SH_7391", "--yes"},
       "its MainBoard image is one of MAIN_B_SH_7391, MAIN_Q_SH_7391"},
      {"not a MainBoard image",
       {"write", "mainboard", "--port", "COM9", "--serial", "09710100", "--image", "DECORD_SH_7391", "--yes"},
       "Not a MainBoard image"},
  };
  sim::Options boot;
  boot.boot = sim::BootMode::MainBoard;
  StartReceiver(boot);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QString err;
    EXPECT_EQ(Run(c.args, nullptr, 20000, &err), 1);
    EXPECT_TRUE(err.contains(c.said)) << err.toStdString();
  }
  EXPECT_EQ(rx->counters().bytesReceived, 0u);
  EXPECT_TRUE(RecordRows(work).isEmpty());
  EXPECT_FALSE(QFile::exists(work.filePath("digidecw/run.txt")));
  // An image that fits the number is written as named.
  QString err;
  ASSERT_EQ(Run({"write", "mainboard", "--port", "COM9", "--serial", "09710100", "--image", "MAIN_B_SH_7391", "--yes"},
                nullptr, 60000, &err),
            0)
      << err.toStdString();
  EXPECT_TRUE(rx->flash(sim::Board::MainBoard) == Image("MAIN_B_SH_7391"));
}

// SIGTERM and SIGINT end a run as its stop does, and the run records how; SIGHUP (the
// terminal gone, its output with it) cuts nothing: the run ends as it would have.
TEST_F(Kx7391Test, SignalsEndEveryRunAsItsStopDoes) {
  using K = sim::FaultKind;
  struct Case {
    const char *name;
    bool digiDec;
    int signal;
    bool noAdjust;  // SH: the chip never answers the bit rate, so no erase is asked
    int exit;
    const char *result;
    const char *finalLog;  // the line before the record's, in the receiver's log
  };
  const Case cases[] = {
      {"SIGTERM mid-frames", false, SIGTERM, false, 7, "left unwritten",
       "Write aborted: the board is left unwritten. Write it again."},
      {"SIGINT before the erase", false, SIGINT, true, 7, "aborted", "[Abort](FormSHBoot) clicked"},
      {"SIGHUP mid-frames", false, SIGHUP, false, 0, "written", "COMM port close"},
      {"SIGTERM to the tool's run", true, SIGTERM, false, 7, "stopped",
       "DigiDec write stopped: the board may be left unwritten. Write it again."},
      {"SIGHUP to the tool's run", true, SIGHUP, false, 0, "written", " WriterCmd [I:Success]"},
  };
  const QString crc = Crc32Hex(Image("DECORD_SH_7391"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Options opt;
    if (c.noAdjust) opt.faults = {{K::NoAdjust, 0}};
    if (!c.digiDec) StartReceiver(opt);
    const QString serial = "09680661";
    QFile::remove(work.filePath(serial + "_Log.txt"));
    const qsizetype rowsBefore = RecordRows(work).size();
    QProcess p;
    if (c.digiDec)
      Launch(p, {"write", "digidec", "--serial", serial, "--yes"},
             {QString("KX7391_WRITER_SECONDS=") + (c.signal == SIGHUP ? "2" : "30")});
    else
      Launch(p, {"write", "decoder", "--port", "COM9", "--serial", serial, "--yes"});
    // Under way: frames going out, the bit rate asked for, or the tool's first lines.
    const bool underWay = WaitFor(
        [&] {
          if (c.digiDec) return LogLines(serial + "_Log.txt").contains(" WriterCmd [I:Erasing..]");
          return c.noAdjust ? rx->counters().bytesReceived > 0 : rx->counters().framesReceived >= 20;
        },
        20000);
    ASSERT_TRUE(underWay);
    // A terminal that went away takes the output with it.
    if (c.signal == SIGHUP) p.closeReadChannel(QProcess::StandardOutput);
    ::kill(static_cast<pid_t>(p.processId()), c.signal);
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), c.exit);
    const QStringList log = LogLines(serial + "_Log.txt");
    ASSERT_GE(log.size(), 2);
    EXPECT_EQ(log[log.size() - 2], c.finalLog);
    const QString board = c.digiDec ? "DigiDec" : "Decoder";
    EXPECT_TRUE(log.last().startsWith(QString("Write record: %1 %2 ").arg(c.result, board))) << log.last().toStdString();
    const QStringList rows = RecordRows(work).mid(rowsBefore);
    ASSERT_EQ(rows.size(), 2) << rows.join(" | ").toStdString();
    EXPECT_TRUE(rows[0].contains(QString(",\"%1\",%2,").arg(serial, board) ) && rows[0].contains(",started,"))
        << rows[0].toStdString();
    EXPECT_TRUE(rows[1].contains(QString(",\"%1\",%2,").arg(serial, board)) &&
                rows[1].contains(QString(",%1,").arg(c.result)))
        << rows[1].toStdString();
    if (c.digiDec) {
      EXPECT_TRUE(ProcessesIn(work.filePath("digidecw")).isEmpty()) << "a tool process is left";
    } else {
      EXPECT_TRUE(rows[1].contains(QString(",Decoder,DECORD_SH_7391,%1,COM9,").arg(crc))) << rows[1].toStdString();
      if (c.signal == SIGHUP) {
        EXPECT_TRUE(rx->flash(sim::Board::Decoder) == Image("DECORD_SH_7391"));
      }
      rx->stop();
      rx.reset();
    }
  }
}

// The open-write mark tells a write cut off, however much the receiver's log took after it;
// a DigiDec tool whose updater died is named while it runs and recorded once it has ended.
TEST_F(Kx7391Test, AnOpenWriteIsToldAtTheNumbersNextUse) {
  StartReceiver();
  const QString serial = "09680661";
  QProcess p;
  Launch(p, {"write", "decoder", "--port", "COM9", "--serial", serial, "--yes"});
  ASSERT_TRUE(WaitFor([&] { return rx->counters().framesReceived >= 20; }, 20000));
  p.kill();
  ASSERT_TRUE(p.waitForFinished(5000));
  // A tool that says far more than a write's start: its lines fill the receiver's log.
  QString out, err;
  ASSERT_EQ(Run({"write", "digidec", "--serial", serial, "--yes"}, &out, 60000, &err,
                {"KX7391_WRITER_SECONDS=1", "KX7391_WRITER_WARNINGS=1000"}),
            0)
      << err.toStdString();
  // Well past the end that a look at the log alone reads.
  EXPECT_GT(QFileInfo(work.filePath(serial + "_Log.txt")).size(), 2 * 32 * 1024);
  const QRegularExpression decoderOpen(
      "The last Decoder write of this receiver \\(\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\) did not complete: "
      "write it again\\.");
  Run({"check", "--port", "COM9", "--serial", serial, "--json"}, &out, 40000, &err);
  EXPECT_TRUE(decoderOpen.match(err).hasMatch()) << err.toStdString();
  EXPECT_EQ(Last(JsonLines(out), "interrupted")["interruptedBoard"].toString(), "Decoder");

  // kx7391 killed while its tool writes: the tool goes on, named by its process.
  const auto digiDecRows = [&] { return RecordRows(work).filter(",DigiDec,").size(); };
  const qsizetype rows = digiDecRows();
  QProcess d;
  Launch(d, {"write", "digidec", "--serial", serial, "--yes"}, {"KX7391_WRITER_SECONDS=4"});
  // Its tool started and named in the folder (killed before that, there is no tool to name).
  ASSERT_TRUE(
      WaitFor([&] { return digiDecRows() > rows && QFile::exists(work.filePath("digidecw/run.txt")); }, 20000));
  d.kill();
  ASSERT_TRUE(d.waitForFinished(5000));
  Run({"check", "--port", "COM9", "--serial", serial}, &out, 40000, &err);
  const QRegularExpressionMatch running = QRegularExpression("DigiDec write of this receiver started .* is still "
                                                             "running \\(process (\\d+)\\)")
                                              .match(err);
  ASSERT_TRUE(running.hasMatch()) << err.toStdString();
  EXPECT_FALSE(err.contains("The last DigiDec write")) << err.toStdString();
  EXPECT_TRUE(decoderOpen.match(err).hasMatch()) << err.toStdString();
  // Once the tool has ended, its end is recorded as its run would have recorded it.
  ASSERT_TRUE(WaitFor([&] { return !QFileInfo::exists("/proc/" + running.captured(1)); }, 20000));
  Run({"check", "--port", "COM9", "--serial", serial}, &out, 40000, &err);
  EXPECT_TRUE(err.contains("has ended: written")) << err.toStdString();
  const QStringList all = RecordRows(work);
  ASSERT_EQ(digiDecRows(), rows + 2);
  const auto fileCrc = [&](const QString &name) {
    QFile g(work.filePath("digidecw/" + name));
    EXPECT_TRUE(g.open(QIODevice::ReadOnly)) << name.toStdString();
    return Crc32Hex(g.readAll());
  };
  EXPECT_TRUE(all.last().contains(QString(",\"%1\",DigiDec,2507A.A57+2507A_Cyclone10.A57,%2+%3,,written,")
                                      .arg(serial, fileCrc("2507A.A57"), fileCrc("2507A_Cyclone10.A57"))))
      << all.last().toStdString();
  EXPECT_TRUE(LogLines(serial + "_Log.txt").filter(QRegularExpression("^Write record: written DigiDec ")).size() >= 2);
  // Settled once: the next use says nothing of it.
  Run({"check", "--port", "COM9", "--serial", serial}, &out, 40000, &err);
  EXPECT_FALSE(err.contains("DigiDec")) << err.toStdString();
  EXPECT_EQ(digiDecRows(), rows + 2);
}

// Without an answer the MainBoard image is never guessed: nothing reaches the receiver but
// the check's requests. Named with --image, it is written without a check, as a wired bench
// in boot mode needs it.
TEST_F(Kx7391Test, TheMainBoardImageIsNeverGuessed) {
  using K = sim::FaultKind;
  sim::Options silent;
  for (int k = 1; k <= 4; ++k) silent.faults.push_back({K::CutAnswer, k});
  StartReceiver(silent);
  QString out, err;
  EXPECT_EQ(Run({"write", "mainboard", "--port", "COM9", "--serial", "09710001", "--yes"}, &out, 40000, &err), 10);
  EXPECT_TRUE(err.contains("--image")) << err.toStdString();
  EXPECT_GE(rx->counters().versionRequests, 1u);
  EXPECT_EQ(rx->counters().garbledBytes, 0u) << "a byte at a boot rate reached the receiver";
  EXPECT_EQ(rx->counters().bootSessions, 0u);
  EXPECT_EQ(rx->counters().framesReceived, 0u);
  EXPECT_FALSE(MainLog().contains("[WRITE](FormSHBoot) Clicked"));
  rx->stop();

  sim::Options boot;
  boot.boot = sim::BootMode::MainBoard;
  StartReceiver(boot);
  ASSERT_EQ(Run({"write", "mainboard", "--port", "COM9", "--serial", "09680661", "--image", "MAIN_B_SH_7391", "--yes"},
                &out, 40000, &err),
            0)
      << err.toStdString();
  EXPECT_EQ(rx->counters().versionRequests, 0u) << "no check is run for a named image";
  EXPECT_TRUE(rx->flash(sim::Board::MainBoard) == Image("MAIN_B_SH_7391"));
  // Only the four MainBoard images are names; the other boards have one image each.
  for (const QStringList &args : {QStringList{"write", "mainboard", "--port", "COM9", "--image", "DECORD_SH_7391"},
                                  QStringList{"write", "decoder", "--port", "COM9", "--image", "MAIN_B_SH_7391"},
                                  QStringList{"write", "mainboard", "--port", "COM9", "--image", "MAIN_B_SH_7391",
                                              "--image", "MAIN_Q_SH_7391"},
                                  QStringList{"write", "decoder", "--port", "COM9", "--port", "COM10", "--serial", "1"},
                                  QStringList{"write", "decoder", "--port", "COM9", "--serial", "1", "--port", "COM10",
                                              "--serial", "1"}})
    EXPECT_EQ(Run(args), 1) << args.join(' ').toStdString();
}

// Several receivers in one command: each its own run, image and serial log; the main log
// takes whole lines from all; one failure leaves the others written and gives its status.
TEST_F(Kx7391Test, SeveralReceiversAreWrittenAtOnce) {
  using K = sim::FaultKind;
  struct Case {
    int count;
    int failing;  // -1: none
    int exit;
  };
  const QStringList images{"MAIN_NONE_SH_7391", "MAIN_B_SH_7391", "MAIN_R_SH_7391", "MAIN_Q_SH_7391"};
  for (const Case c : {Case{2, 1, 6}, Case{4, -1, 0}}) {
    SCOPED_TRACE(c.count);
    QStringList args{"write", "mainboard", "--yes", "--json"};
    more.clear();
    QFile::remove(work.filePath("KX7391Updater_Log.txt"));
    for (int i = 0; i < c.count; ++i) {
      sim::Options opt;
      opt.boot = sim::BootMode::MainBoard;
      if (i == c.failing) opt.faults = {{K::WriteError, 30}};
      more.push_back(MakeReceiver(opt, 20 + i));
      args << "--port" << QString("COM%1").arg(20 + i) << "--serial" << QString("0968%1").arg(1000 * c.count + i)
           << "--image" << images[i];
    }
    QString out, err;
    EXPECT_EQ(Run(args, &out, 60000, &err), c.exit) << err.toStdString();
    const QList<QJsonObject> objects = JsonLines(out);
    QSet<QString> kinds;
    for (const QJsonObject &o : objects) {
      kinds.insert(o["kind"].toString());
      EXPECT_TRUE(o.contains("port") && o.contains("serial") && o["board"].toString() == "mainboard")
          << QJsonDocument(o).toJson().toStdString();
    }
    for (const char *kind : {"plan", "state", "status", "progress", "end"}) EXPECT_TRUE(kinds.contains(kind)) << kind;
    if (c.failing >= 0) EXPECT_TRUE(kinds.contains("message"));
    int completions = 0;
    for (int i = 0; i < c.count; ++i) {
      const QString port = QString("COM%1").arg(20 + i);
      const QString serial = QString("0968%1").arg(1000 * c.count + i);
      const QJsonObject end = Last(objects, "end", port);
      EXPECT_EQ(end["serial"].toString(), serial);
      EXPECT_EQ(end["exit"].toInt(), i == c.failing ? 6 : 0) << port.toStdString();
      EXPECT_EQ(end["image"].toString(), images[i]);
      if (i != c.failing) {
        ++completions;
        EXPECT_TRUE(more[i]->flash(sim::Board::MainBoard) == Image(images[i])) << port.toStdString();
      }
      // The receiver's own log ends with its own write, and holds no other port's run.
      const QStringList log = LogLines(serial + "_Log.txt");
      ASSERT_FALSE(log.isEmpty());
      EXPECT_TRUE(log.last().startsWith(QString("Write record: %1 MainBoard %2 CRC-32 %3 %4 ")
                                            .arg(i == c.failing ? "failed" : "written", images[i],
                                                 Crc32Hex(Image(images[i])), port)))
          << log.last().toStdString();
      for (const QString &l : log) EXPECT_FALSE(l.contains("[COM") && !l.contains("[" + port + "(")) << l.toStdString();
    }
    // Every line of the main log whole: a stamp, then one line's text.
    QFile f(work.filePath("KX7391Updater_Log.txt"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QRegularExpression stamp("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ");
    const QStringList lines = QString::fromUtf8(f.readAll()).split("\r\n", Qt::SkipEmptyParts);
    for (const QString &l : lines) {
      EXPECT_TRUE(stamp.match(l).hasMatch()) << l.toStdString();
      EXPECT_EQ(l.count(stamp), 1);
    }
    EXPECT_EQ(MainLog().filter(QRegularExpression("^Writing complete\\. ")).size(), completions);
    EXPECT_EQ(MainLog().filter("Write record: started MainBoard").size(), c.count);
  }
}

// The record file: a row when a write starts and one when it ends, the image's CRC-32 as
// computed here; a write cut off by SIGKILL is told the next time its serial number is used.
TEST_F(Kx7391Test, EveryWriteIsOnRecord) {
  StartReceiver();
  ASSERT_EQ(Run({"write", "decoder", "--port", "COM9", "--serial", "0968,007", "--yes"}), 0);
  QFile f(work.filePath("KX7391Updater_Writes.csv"));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QStringList rows = QString::fromUtf8(f.readAll()).split("\r\n", Qt::SkipEmptyParts);
  f.close();
  ASSERT_EQ(rows.size(), 3) << rows.join(" | ").toStdString();
  const QString crc = Crc32Hex(Image("DECORD_SH_7391"));
  EXPECT_TRUE(rows[1].contains(QString(",\"0968,007\",Decoder,DECORD_SH_7391,%1,COM9,started,,").arg(crc)))
      << rows[1].toStdString();
  EXPECT_TRUE(rows[2].contains(QString(",\"0968,007\",Decoder,DECORD_SH_7391,%1,COM9,written,").arg(crc)))
      << rows[2].toStdString();

  QProcess p;
  const std::uint64_t before = rx->counters().framesReceived;
  Launch(p, {"write", "mainboard", "--port", "COM9", "--serial", "09680661", "--image", "MAIN_NONE_SH_7391", "--yes"});
  QDeadlineTimer deadline(20000);
  while (rx->counters().framesReceived < before + 20 && !deadline.hasExpired()) QThread::msleep(5);
  p.kill();
  ASSERT_TRUE(p.waitForFinished(5000));
  QString out, err;
  ASSERT_EQ(Run({"check", "--port", "COM9", "--serial", "09680661", "--json"}, &out, 40000, &err), 0);
  EXPECT_TRUE(QRegularExpression("The last MainBoard write of this receiver \\(\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\) "
                                 "did not complete: write it again\\.")
                  .match(err)
                  .hasMatch())
      << err.toStdString() << "\n" << LogLines("09680661_Log.txt").join("\n").toStdString();
  const QJsonObject told = Last(JsonLines(out), "interrupted");
  EXPECT_EQ(told["serial"].toString(), "09680661");
  EXPECT_EQ(told["interruptedBoard"].toString(), "MainBoard");
  // The board written again, its last write is whole: nothing more to tell.
  ASSERT_EQ(Run({"write", "mainboard", "--port", "COM9", "--serial", "09680661", "--image", "MAIN_NONE_SH_7391",
                 "--yes"}),
            0);
  EXPECT_EQ(Run({"check", "--port", "COM9", "--serial", "09680661"}, &out, 40000, &err), 0);
  EXPECT_FALSE(err.contains("did not complete")) << err.toStdString();
}

// write digidec: the writer stand-in run by the window's engine; its outcome is the status.
TEST_F(Kx7391Test, WriteDigiDecFollowsTheWriterTool) {
  struct Case {
    const char *fail;
    int exit;
    const char *said;  // in the message of the end
  };
  const Case cases[] = {{"", 0, "Success"},
                        {"error", 11, "E:Write error at 0x00040000; WriterCmd ended without Success: exit code 1"},
                        {"silent", 11, "WriterCmd ended without Success: exit code"},
                        {"crash", 11, "WriterCmd ended without Success: killed by signal"},
                        {"nolog", 11, "WriterCmd ended without Success: exit code 4"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fail);
    QString out, err;
    QStringList vars{"KX7391_WRITER_SECONDS=0.5"};
    if (*c.fail) vars << QString("KX7391_WRITER_FAIL=") + c.fail;
    EXPECT_EQ(Run({"write", "digidec", "--serial", "09680661", "--yes", "--json"}, &out, 40000, &err, vars), c.exit)
        << err.toStdString();
    const QList<QJsonObject> objects = JsonLines(out);
    const QJsonObject end = Last(objects, "end");
    EXPECT_EQ(end["exit"].toInt(), c.exit);
    EXPECT_TRUE(end["message"].toString().contains(c.said)) << end["message"].toString().toStdString();
    EXPECT_EQ(end["board"].toString(), "digidec");
    if (c.exit == 0) {
      EXPECT_FALSE(Last(objects, "progress").isEmpty());
      EXPECT_EQ(Last(objects, "progress")["percent"].toInt(), 100);
      EXPECT_EQ(Last(objects, "message")["text"].toString(), "I:Success");
    }
  }
  // The record: both images, names and CRC-32s joined by "+".
  const auto fileCrc = [&](const QString &name) {
    QFile g(work.filePath("digidecw/" + name));
    EXPECT_TRUE(g.open(QIODevice::ReadOnly)) << name.toStdString();
    return Crc32Hex(g.readAll());
  };
  const QString images = fileCrc("2507A.A57") + "+" + fileCrc("2507A_Cyclone10.A57");
  QFile rec(work.filePath("KX7391Updater_Writes.csv"));
  ASSERT_TRUE(rec.open(QIODevice::ReadOnly));
  const QString records = QString::fromUtf8(rec.readAll());
  EXPECT_TRUE(records.contains(",\"09680661\",DigiDec,2507A.A57+2507A_Cyclone10.A57," + images + ",,written,"))
      << records.toStdString();

  // SIGTERM stops the tool with its process group, and it is recorded.
  QProcess p;
  Launch(p, {"write", "digidec", "--serial", "09680661", "--yes"}, {"KX7391_WRITER_SECONDS=30"});
  QDeadlineTimer deadline(20000);
  QByteArray seen;
  while (!seen.contains("I:Erasing..") && !deadline.hasExpired()) {
    p.waitForReadyRead(100);
    seen += p.readAllStandardOutput();
  }
  ASSERT_TRUE(seen.contains("I:Erasing..")) << seen.toStdString();
  // Meanwhile the tool's folder is held: another write is not started, and says why.
  QString err;
  EXPECT_EQ(Run({"write", "digidec", "--serial", "09680662", "--yes"}, nullptr, 20000, &err), 12);
  EXPECT_TRUE(err.contains("for 09680661 (process ")) << err.toStdString();
  p.terminate();
  ASSERT_TRUE(p.waitForFinished(10000));
  EXPECT_EQ(p.exitCode(), 7);
  const QStringList log = MainLog();
  EXPECT_TRUE(log.contains("DigiDec write stopped: the board may be left unwritten. Write it again."));
  EXPECT_TRUE(log.last().startsWith("Write record: stopped DigiDec ")) << log.last().toStdString();
  // No process is left working in the tool folder.
  const QString tool = QFileInfo(work.filePath("digidecw")).canonicalFilePath();
  for (const QString &pid : QDir("/proc").entryList(QDir::Dirs))
    if (pid.toInt() > 0) EXPECT_NE(QFileInfo("/proc/" + pid + "/cwd").canonicalFilePath(), tool) << pid.toStdString();
  // One receiver at a time: the tool has one folder, one log and one lock.
  EXPECT_EQ(Run({"write", "digidec", "--serial", "09680661", "--serial", "09680662"}), 1);
}

// Where kx7391 once differed from the windows.
TEST_F(Kx7391Test, TheCheckAndTheWriteBehaveAsTheWindows) {
  using K = sim::FaultKind;
  // The check waits 500 ms after opening the port and 500 ms before closing it.
  StartReceiver();
  QElapsedTimer clock;
  clock.start();
  ASSERT_EQ(Run({"check", "--port", "COM9"}), 0);
  EXPECT_GE(clock.elapsed(), 1000);
  rx->stop();

  // "Can not FIND": the retry is logged before the check's end.
  sim::Options notReady;
  notReady.notReadySeconds = 60;
  StartReceiver(notReady);
  EXPECT_EQ(Run({"check", "--port", "COM9"}), 4);
  QStringList log = MainLog();
  const qsizetype retry = log.indexOf("Wait and Retry [VersionCheck]");
  ASSERT_GE(retry, 0);
  EXPECT_EQ(log.value(retry + 1), "VersionTest Finish");
  rx->stop();
  // Ctrl+C during the MainBoard's check ends the check as its Abort does: logged, status 7.
  sim::Options silent;
  for (int k = 1; k <= 4; ++k) silent.faults.push_back({K::CutAnswer, k});
  StartReceiver(silent);
  QProcess p;
  Launch(p, {"write", "mainboard", "--port", "COM9", "--serial", "09680661", "--yes"});
  QDeadlineTimer deadline(20000);
  while (rx->counters().versionRequests < 1 && !deadline.hasExpired()) QThread::msleep(5);
  QThread::msleep(100);
  ::kill(static_cast<pid_t>(p.processId()), SIGINT);
  ASSERT_TRUE(p.waitForFinished(10000));
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 7);
  log = MainLog();
  EXPECT_EQ(log.mid(log.size() - 2), (QStringList{"Termination signal received", "VersionTest Finish"}));
  rx->stop();

  // At the Enter prompt: Ctrl+C is status 7, the end of input 13; neither sends anything.
  StartReceiver();
  for (const bool ctrlC : {true, false}) {
    QProcess q;
    Launch(q, {"write", "decoder", "--port", "COM9", "--serial", "09680661"}, {}, false);
    QByteArray seen;
    QDeadlineTimer until(10000);
    while (!seen.contains("Press Enter") && !until.hasExpired()) {
      q.waitForReadyRead(100);
      seen += q.readAllStandardOutput();
    }
    ASSERT_TRUE(seen.contains("Press Enter")) << seen.toStdString();
    if (ctrlC)
      ::kill(static_cast<pid_t>(q.processId()), SIGINT);
    else
      q.closeWriteChannel();
    ASSERT_TRUE(q.waitForFinished(10000));
    EXPECT_EQ(q.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(q.exitCode(), ctrlC ? 7 : 13);
    const QString err = QString::fromUtf8(q.readAllStandardError());
    EXPECT_FALSE(err.contains("left unwritten")) << err.toStdString();
    EXPECT_TRUE(MainLog().last().startsWith("Write not started: ")) << MainLog().last().toStdString();
  }
  EXPECT_EQ(rx->counters().bytesReceived, 0u);
  rx->stop();

  // An abort before the erase leaves the board as it was, and says so.
  sim::Options noAdjust;
  noAdjust.faults = {{K::NoAdjust, 0}};
  StartReceiver(noAdjust);
  QProcess a;
  Launch(a, {"write", "decoder", "--port", "COM9", "--serial", "09680661", "--yes"});
  deadline = QDeadlineTimer(10000);
  while (rx->counters().bytesReceived < 1 && !deadline.hasExpired()) QThread::msleep(5);
  a.terminate();
  ASSERT_TRUE(a.waitForFinished(10000));
  EXPECT_EQ(a.exitCode(), 7);
  QString err = QString::fromUtf8(a.readAllStandardError());
  EXPECT_TRUE(err.contains("before the erase")) << err.toStdString();
  EXPECT_FALSE(err.contains("left unwritten"));
  // Step 5 and 6 follow every run that put the receiver in boot mode.
  EXPECT_TRUE(QString::fromUtf8(a.readAllStandardOutput()).contains("Step 6 :")) << "after an abort";
  rx->stop();

  // A receiver that goes away mid-write: the message is said once; the steps still follow.
  sim::Options hangup;
  hangup.faults = {{K::Hangup, 5}};
  StartReceiver(hangup);
  QString out;
  EXPECT_NE(Run({"write", "decoder", "--port", "COM9", "--serial", "09680661", "--yes"}, &out, 40000, &err), 0);
  EXPECT_EQ((out + err).count("COM9 was disconnected."), 1) << (out + err).toStdString();
  EXPECT_TRUE(out.contains("Step 5 :")) << out.toStdString();
  rx->stop();

  // Another model, also from write mainboard's check: status 5.
  sim::Options other;
  other.model = "KX7390D";
  StartReceiver(other);
  EXPECT_EQ(Run({"write", "mainboard", "--port", "COM9", "--serial", "09680661", "--yes"}), 5);
  rx->stop();

  // --json gives an object also for a failure of ports (a port folder that is no folder).
  QFile notADir(work.filePath("not-a-folder"));
  ASSERT_TRUE(notADir.open(QIODevice::WriteOnly));
  notADir.close();
  EXPECT_EQ(Run({"ports", "--json"}, &out, 10000, &err, {"KX7391_PORT_DIR=" + notADir.fileName()}), 9);
  const QJsonObject end = Last(JsonLines(out), "end");
  EXPECT_EQ(end["exit"].toInt(), 9);
}

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  // The loaders leave a copy of each image they load in the working directory.
  QTemporaryDir here;
  QDir::setCurrent(here.path());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// A written board is settled by the next check --serial of that receiver: confirmed when it
// reports the version the write left, not confirmed (status 14, said, on record) when it
// does not; the check that write mainboard runs first settles nothing.
TEST_F(Kx7391Test, ACheckWithTheSerialNumberConfirmsAWriteOrNot) {
  sim::Options opt;
  opt.versions = {"402AQ", "3N4A", "510A"};
  StartReceiver(opt);
  QString out, err;
  ASSERT_EQ(Run({"write", "mainboard", "--port", "COM9", "--serial", "09680661", "--yes"}, &out, 60000, &err), 0)
      << err.toStdString();
  // Written again: its own check before the write settles nothing of the first write.
  ASSERT_EQ(Run({"write", "mainboard", "--port", "COM9", "--serial", "09680661", "--yes", "--json"}, &out, 60000, &err),
            0)
      << err.toStdString();
  for (const QJsonObject &o : JsonLines(out)) EXPECT_NE(o["kind"].toString(), "confirm");
  auto results = [&] {
    QStringList r;
    for (const QString &row : RecordRows(work)) r.append(row.section(',', 6, 6));
    return r;
  };
  EXPECT_EQ(results(), (QStringList{"started", "written", "started", "written"}));

  // The receiver still runs the old firmware (a switch left in boot position).
  rx->stop();
  StartReceiver(opt);
  EXPECT_EQ(Run({"check", "--port", "COM9", "--serial", "09680661"}, &out, 40000, &err), 14);
  EXPECT_TRUE(err.contains("MainBoard write not confirmed: the receiver reports 402AQ, not 403AQ.")) << err.toStdString();
  EXPECT_EQ(results().mid(4), QStringList{"not confirmed"});
  EXPECT_TRUE(LogLines("09680661_Log.txt").join('|').contains("MainBoard write not confirmed")) << "logged";

  // Another model's answer settles nothing; without --serial nothing is settled either.
  rx->stop();
  sim::Options other = opt;
  other.model = "KX9999";
  StartReceiver(other);
  EXPECT_EQ(Run({"check", "--port", "COM9", "--serial", "09680661"}, &out, 40000, &err), 5);
  EXPECT_EQ(results().size(), 5);

  // Now it runs the new firmware: confirmed, with its JSON object.
  rx->stop();
  opt.versions = {"403AQ", "3N4A", "510A"};
  StartReceiver(opt);
  EXPECT_EQ(Run({"check", "--port", "COM9"}, &out, 40000, &err), 0);
  EXPECT_EQ(results().size(), 5);
  ASSERT_EQ(Run({"check", "--port", "COM9", "--serial", "09680661", "--json"}, &out, 40000, &err), 0)
      << err.toStdString();
  const QJsonObject confirm = Last(JsonLines(out), "confirm");
  EXPECT_EQ(confirm["board"].toString(), "mainboard");
  EXPECT_TRUE(confirm["confirmed"].toBool());
  EXPECT_EQ(confirm["expected"].toString(), "403AQ");
  EXPECT_EQ(confirm["reported"].toString(), "403AQ");
  EXPECT_EQ(results().mid(5), QStringList{"confirmed"});
  // Settled: the next check says nothing more of it.
  ASSERT_EQ(Run({"check", "--port", "COM9", "--serial", "09680661"}, &out, 40000, &err), 0);
  EXPECT_FALSE(out.contains("confirmed")) << out.toStdString();
  EXPECT_EQ(results().size(), 6);
}
