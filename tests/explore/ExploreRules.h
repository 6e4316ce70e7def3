#pragma once
#include <csignal>
// What the explorers hold the updater and kx7391 to, written out on their own: the
// MainBoard variant table, which serial numbers a board accepts, and the record of writes
// read back from the log lines and the CSV rows. Shared by the walk across the windows and
// the walk over kx7391's commands.
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

namespace kxexplore {

// The MainBoard variant table: the serial number's block variant, then what the last
// letters of the answer's MainBoard version say.
inline QString ExpectedMainImage(const QString &serial, const std::optional<QString> &answerMain) {
  bool block = serial.size() == 8 && serial.startsWith(QLatin1String("0971"));
  bool shortRfu = false;
  if (answerMain && !answerMain->isEmpty()) {
    const QString &v = *answerMain;
    const QChar last = v.back();
    const bool digitBefore = v.size() >= 2 && v[v.size() - 2].isDigit();
    if (last == u'B' && digitBefore) {
      block = true;
      shortRfu = true;
    } else if (last == u'B') {
      block = true;
    } else if (last == u'R') {
      shortRfu = true;
    } else if (last == u'Q') {
      block = true;
      shortRfu = true;
    }
  }
  if (shortRfu) return block ? QStringLiteral("MAIN_Q_SH_7391") : QStringLiteral("MAIN_R_SH_7391");
  return block ? QStringLiteral("MAIN_B_SH_7391") : QStringLiteral("MAIN_NONE_SH_7391");
}

// Whether a run of `board` may name this serial number: every board wants one, the
// DigiDec board one of 8 characters beginning "0968" or "0971".
inline bool BoardAcceptsSerial(const QString &board, const QString &serial) {
  if (serial.isEmpty()) return false;
  if (board != QLatin1String("DigiDec")) return true;
  return serial.size() == 8 && (serial.startsWith(QLatin1String("0968")) || serial.startsWith(QLatin1String("0971")));
}

// Lines of a log file without their 24-character stamps.
inline QStringList LogFileLines(const QString &path) {
  QStringList out;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return out;
  for (QString line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    if (!line.isEmpty()) out.append(line.mid(24));
  }
  return out;
}

// A "Write record: <result> <board> …" line: its result ("started" or an end) and board.
struct RecordLine {
  bool start = false;
  QString result, board;
};
inline std::optional<RecordLine> ParseRecordLine(const QString &line) {
  static const QRegularExpression re(
      QStringLiteral(R"(^Write record: (started|written|failed|aborted|left unwritten|stopped) (MainBoard|Decoder|Panel|DigiDec) )"));
  const auto m = re.match(line);
  if (!m.hasMatch()) return std::nullopt;
  return RecordLine{m.captured(1) == QLatin1String("started"), m.captured(1), m.captured(2)};
}

// Starts without their own end, per board, in the order of the lines.
inline std::map<QString, int> OpenStarts(const QStringList &lines) {
  std::map<QString, int> open;
  for (const QString &l : lines)
    if (const auto r = ParseRecordLine(l)) {
      if (r->start)
        ++open[r->board];
      else if (open[r->board] > 0)
        --open[r->board];
      else
        open[r->board] = open[r->board] - 1000;  // an end without a start: never balances
    }
  for (auto it = open.begin(); it != open.end();) it = it->second == 0 ? open.erase(it) : std::next(it);
  return open;
}

// One row of KX7391Updater_Writes.csv (after the header).
struct WriteRow {
  QString time, serial, board, image, crc, port, result, seconds;
};
inline std::vector<WriteRow> ReadWriteRows(const QString &path) {
  std::vector<WriteRow> rows;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return rows;
  const QStringList lines = QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
  for (qsizetype i = 1; i < lines.size(); ++i) {
    // RFC 4180 with the serial number quoted; our serial numbers hold no quote.
    QStringList cells;
    QString cell;
    bool quoted = false;
    for (QChar c : lines[i]) {
      if (c == u'"') {
        quoted = !quoted;
      } else if (c == u',' && !quoted) {
        cells.append(cell);
        cell.clear();
      } else {
        cell.append(c);
      }
    }
    cells.append(cell);
    while (cells.size() < 9) cells.append(QString());
    rows.push_back({cells[0], cells[1], cells[2], cells[3], cells[4], cells[5], cells[6], cells[7]});
  }
  return rows;
}

// The rows' starts without their own end, per serial number and board.
inline std::map<std::pair<QString, QString>, int> OpenRows(const std::vector<WriteRow> &rows) {
  std::map<std::pair<QString, QString>, int> open;
  for (const WriteRow &r : rows) {
    // A later check's verdict on a written board is no end of a run.
    if (r.result == QLatin1String("confirmed") || r.result == QLatin1String("not confirmed")) continue;
    auto &n = open[{r.serial, r.board}];
    if (r.result == QLatin1String("started"))
      ++n;
    else if (n > 0)
      --n;
    else
      n -= 1000;
  }
  for (auto it = open.begin(); it != open.end();) it = it->second == 0 ? open.erase(it) : std::next(it);
  return open;
}

// The name of a signal a walk sends.
inline const char *SignalName(int s) {
  switch (s) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGKILL: return "SIGKILL";
    default: return "?";
  }
}

inline int EnvInt(const char *name, int fallback) {
  const char *v = std::getenv(name);
  if (!v || !*v) return fallback;
  char *end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return end && *end == '\0' ? static_cast<int>(n) : fallback;
}

// The walks' seeds: the suite's fixed list (`suiteVariable`, "1,4,7", else `fallback`), or
// what the environment asks for:
//   KX7391_EXPLORER_SEED     replay from this seed (one walk unless KX7391_EXPLORER_WALKS)
//   KX7391_EXPLORER_WALKS    how many consecutive seeds from KX7391_EXPLORER_SEED
//   KX7391_EXPLORER_SECONDS  set: go on with further seeds until this many seconds have passed
//   KX7391_EXPLORER_STEPS    steps per walk
//   KX7391_EXPLORER_VERBOSE  set: every step printed as it is taken
struct WalkPlan {
  std::vector<std::uint64_t> seeds;
  int seconds = 0;  // 0: just the seeds
  int steps = 0;
  // The i-th walk's seed: the list's, then the ones after its last.
  std::uint64_t Seed(std::size_t i) const {
    return i < seeds.size() ? seeds[i] : seeds.back() + (i - seeds.size() + 1);
  }
  bool More(std::size_t i, qint64 elapsedMs) const {
    return i < seeds.size() || (seconds > 0 && elapsedMs < qint64{seconds} * 1000);
  }
};
inline WalkPlan PlanFromEnvironment(const char *suiteVariable, const char *fallback, int steps) {
  WalkPlan p;
  p.seconds = EnvInt("KX7391_EXPLORER_SECONDS", 0);
  p.steps = EnvInt("KX7391_EXPLORER_STEPS", steps);
  if (const char *first = std::getenv("KX7391_EXPLORER_SEED"); first && *first) {
    const int walks = EnvInt("KX7391_EXPLORER_WALKS", 1);
    for (int i = 0; i < std::max(walks, 1); ++i) p.seeds.push_back(std::strtoull(first, nullptr, 10) + static_cast<unsigned>(i));
    return p;
  }
  const char *list = std::getenv(suiteVariable);
  for (const QString &s : QString::fromLatin1(list && *list ? list : fallback).split(u',', Qt::SkipEmptyParts))
    p.seeds.push_back(s.trimmed().toULongLong());
  if (p.seeds.empty()) p.seeds.push_back(1);
  return p;
}

// Processes of the DigiDec writer tool whose working directory is `toolFolder`.
inline std::vector<int> ToolProcesses(const QString &toolFolder) {
  std::vector<int> pids;
  const QString canonical = QDir(toolFolder).canonicalPath();
  for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool ok = false;
    const int pid = entry.toInt(&ok);
    if (!ok) continue;
    QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmd.open(QIODevice::ReadOnly) || !cmd.readAll().contains("KX7391DWriterCmd2507A")) continue;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z ")) continue;  // a zombie awaiting its parent
    if (QFile::symLinkTarget(QStringLiteral("/proc/%1/cwd").arg(pid)) == canonical) pids.push_back(pid);
  }
  return pids;
}

}  // namespace kxexplore
