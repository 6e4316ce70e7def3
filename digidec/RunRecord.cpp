#include "digidec/RunRecord.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "digidec/RunLock.h"
#include "digidec/WriterLog.h"

namespace kx::digidec {

namespace {

struct LogPlace {
  QString path;
  quint64 dev = 0;
  quint64 ino = 0;
  qint64 offset = 0;
  qint64 end = -1;
};

// The file that holds the run's lines and where they are: the file noted at its start,
// wherever in the folder it was moved to, or else "log.txt" from its start (the tool made
// the log, or replaced it) while no later run may have written there (`current`).
// Nothing when neither is there.
std::optional<LogPlace> FindRunLog(const QString &toolDir, const RunRecord &r, bool current) {
  const QFileInfoList files = QDir(toolDir).entryInfoList(
      {QStringLiteral("log.txt"), QStringLiteral("log_*.txt")}, QDir::Files, QDir::Name);
  struct stat st {};
  if (r.logIno != 0) {
    for (const QFileInfo &fi : files) {
      if (::stat(QFile::encodeName(fi.filePath()).constData(), &st) != 0) continue;
      if (static_cast<quint64>(st.st_dev) != r.logDev || static_cast<quint64>(st.st_ino) != r.logIno) continue;
      LogPlace p{fi.filePath(), r.logDev, r.logIno, r.logOffset, r.logEnd};
      // A log rewritten from its start is the tool's own from there.
      if (st.st_size < p.offset) p.offset = 0, p.end = -1;
      return p;
    }
  }
  const QString log = toolDir + QStringLiteral("/log.txt");
  if (!current || ::stat(QFile::encodeName(log).constData(), &st) != 0) return std::nullopt;
  return LogPlace{log, static_cast<quint64>(st.st_dev), static_cast<quint64>(st.st_ino), 0, -1};
}

}  // namespace

qint64 ProcessStartTicks(qint64 pid) {
  if (pid <= 0) return -1;
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  const QByteArray stat = f.readAll();
  // "pid (comm) state ppid ...": comm may hold blanks, so count from its ")".
  const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
  // state is field 3, starttime field 22. A process that has ended but is not yet
  // reaped by its parent lives no more.
  if (fields.size() <= 19 || fields[0] == "Z" || fields[0] == "X") return -1;
  return fields[19].toLongLong();
}

QString RunFilePath(const QString &toolDir) { return toolDir + QLatin1Char('/') + kRunFileName; }

bool WriteRunRecord(const QString &path, const RunRecord &r) {
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  QString serial = r.serial;
  serial.remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
  const QString text = QStringLiteral("pid=%1\nupdater=%2 %3\nserial=%4\nstarted=%5\nlog=%6 %7 %8 %9\n")
                           .arg(r.pid)
                           .arg(r.updaterPid)
                           .arg(r.updaterStart)
                           .arg(serial)
                           .arg(r.started.toMSecsSinceEpoch())
                           .arg(r.logDev)
                           .arg(r.logIno)
                           .arg(r.logOffset)
                           .arg(r.logEnd);
  f.write(text.toUtf8());
  return f.commit();
}

std::optional<RunRecord> ReadRunRecord(const QString &path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  RunRecord r;
  int seen = 0;
  for (const QString &line : QString::fromUtf8(f.read(4096)).split(QLatin1Char('\n'))) {
    const QString key = line.section(QLatin1Char('='), 0, 0);
    const QString value = line.section(QLatin1Char('='), 1);
    const QStringList parts = value.split(QLatin1Char(' '));
    bool ok = true;
    if (key == QStringLiteral("pid")) {
      r.pid = value.toLongLong(&ok);
    } else if (key == QStringLiteral("updater") && parts.size() == 2) {
      r.updaterPid = parts[0].toLongLong(&ok);
      if (ok) r.updaterStart = parts[1].toLongLong(&ok);
    } else if (key == QStringLiteral("serial")) {
      r.serial = value;
    } else if (key == QStringLiteral("started")) {
      r.started = QDateTime::fromMSecsSinceEpoch(value.toLongLong(&ok));
    } else if (key == QStringLiteral("log") && parts.size() == 4) {
      bool a = false, b = false, c = false;
      r.logDev = parts[0].toULongLong(&a);
      r.logIno = parts[1].toULongLong(&b);
      r.logOffset = parts[2].toLongLong(&c);
      r.logEnd = parts[3].toLongLong(&ok);
      ok = ok && a && b && c;
    } else {
      continue;
    }
    if (!ok) return std::nullopt;
    ++seen;
  }
  // A file cut short or of something else is no run.
  if (seen != 5 || r.pid <= 0) return std::nullopt;
  return r;
}

QString RunTimeText(const QDateTime &time) { return time.toString(QStringLiteral("yyyy/MM/dd hh:mm:ss")); }

namespace {
QString RunNamed(const RunRecord &r) {
  QString text = QStringLiteral("started at ") + RunTimeText(r.started);
  if (!r.serial.isEmpty()) text += QStringLiteral(" for ") + r.serial;
  return text;
}
}  // namespace

QString StillRunningMessage(const std::optional<RunRecord> &r) {
  const QString then = QStringLiteral("\nWait until it has ended, then click WRITE START again.");
  if (!r) return QStringLiteral("The DigiDec writer tool of another run is still running on this PC.") + then;
  return QStringLiteral("The DigiDec writer tool %1 (process %2) is still running.").arg(RunNamed(*r)).arg(r->pid) +
         then;
}

QString StillRunningLogLine(const std::optional<RunRecord> &r) {
  if (!r) return QStringLiteral(" WriterCmd of another run is still running: not started");
  return QStringLiteral(" WriterCmd %1 (process %2) is still running: not started").arg(RunNamed(*r)).arg(r->pid);
}

bool UpdaterAlive(const RunRecord &r) {
  return r.updaterPid == static_cast<qint64>(::getpid()) ||
         (r.updaterStart >= 0 && ProcessStartTicks(r.updaterPid) == r.updaterStart);
}

void PutAsideEndedRun(const QString &toolDir) {
  const QString path = RunFilePath(toolDir);
  if (!QFileInfo::exists(path)) return;
  const std::optional<RunRecord> r = ReadRunRecord(path);
  if (!r) {
    // Names no run: nothing to find by it.
    QFile::remove(path);
    return;
  }
  // A run whose updater lives is ending in it right now: that updater removes the file.
  if (UpdaterAlive(*r)) return;
  RunRecord ended = *r;
  if (const std::optional<LogPlace> log = FindRunLog(toolDir, *r, true)) {
    ended.logDev = log->dev;
    ended.logIno = log->ino;
    ended.logOffset = log->offset;
    ended.logEnd = log->end;
    QFileInfo fi(log->path);
    if (ended.logEnd < 0) ended.logEnd = fi.size();
  }
  const QString aside = toolDir + QStringLiteral("/run_%1_%2.txt")
                                      .arg(r->pid)
                                      .arg(r->started.toString(QStringLiteral("yyyyMMddhhmmss")));
  // Should it fail, "run.txt" stays and is read as it is.
  if (WriteRunRecord(aside, ended)) QFile::remove(path);
}

std::optional<OrphanedRun> LookForOrphanedRun(const QString &toolDir, const QString &serial) {
  struct Found {
    QString file;
    RunRecord record;
    bool current;
  };
  std::vector<Found> found;
  const QDir dir(toolDir);
  for (const QString &name : dir.entryList({QStringLiteral("run_*.txt"), kRunFileName}, QDir::Files)) {
    const QString file = dir.filePath(name);
    const std::optional<RunRecord> r = ReadRunRecord(file);
    if (!r || r->serial != serial || UpdaterAlive(*r)) continue;
    found.push_back({file, *r, name == kRunFileName});
  }
  if (found.empty()) return std::nullopt;
  const Found &f = *std::min_element(found.begin(), found.end(), [](const Found &a, const Found &b) {
    return a.record.started < b.record.started;
  });

  OrphanedRun run;
  run.serial = f.record.serial;
  run.started = f.record.started;
  run.pid = f.record.pid;
  run.file = f.file;
  // A run put aside has ended; the current one while its tool (or anything it started)
  // holds the folder has not.
  if (f.current && RunLock::HeldElsewhere(toolDir)) {
    run.result = OrphanedRun::Result::StillRunning;
    return run;
  }
  const std::optional<LogPlace> log = FindRunLog(toolDir, f.record, f.current);
  QFile file(log ? log->path : QString());
  if (!log || !file.open(QIODevice::ReadOnly) || !file.seek(log->offset)) {
    run.result = OrphanedRun::Result::Unreadable;
    return run;
  }
  const QByteArray bytes = log->end >= log->offset ? file.read(log->end - log->offset) : file.readAll();
  // As the run would have handled them, its last line whole even without a line end.
  int bar1 = 0, bar2 = 0;
  bool success = false;
  for (const QString &line : LogLineReader().Settled(bytes)) {
    const LineOutcome out = CheckLine(line, bar1, bar2);
    bar1 = out.bar1;
    bar2 = out.bar2;
    success = success || out.success;
    for (int i = 0; i < out.shows; ++i) run.messages.append(out.message);
  }
  run.result = success ? OrphanedRun::Result::Written : OrphanedRun::Result::Failed;
  return run;
}

bool SettleOrphanedRun(const OrphanedRun &run) {
  if (run.result == OrphanedRun::Result::StillRunning) return false;
  // Only the file of that very run: "run.txt" may name a later one by now.
  const std::optional<RunRecord> r = ReadRunRecord(run.file);
  if (!r || r->pid != run.pid || r->started != run.started) return false;
  return QFile::remove(run.file);
}

}  // namespace kx::digidec
