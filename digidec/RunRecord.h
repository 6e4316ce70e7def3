#pragma once
// A run names itself in the tool folder ("digidecw/run.txt") from its tool's start until
// the run ends in the updater that started it. An updater that is killed or crashes
// leaves its tool writing (better for the board than killing it), and the tool keeps the
// folder's lock: the file then tells a later start whose tool that is, and once the tool
// has ended it lets the receiver's serial number find what the tool wrote.
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

namespace kx::digidec {

struct RunRecord {
  qint64 pid = 0;             // the tool's process (the shell that became the tool)
  qint64 updaterPid = 0;      // the updater that started it,
  qint64 updaterStart = -1;   // and when that process started (clock ticks after boot)
  QString serial;             // the receiver the run writes for
  QDateTime started;
  // Where the run's own part of the tool's log begins: that file (device and inode, 0
  // when there was no log at the run's start) and the offset in it.
  quint64 logDev = 0;
  quint64 logIno = 0;
  qint64 logOffset = 0;
  // Where it ends, noted once a later run may write on in the same file; -1: its end.
  qint64 logEnd = -1;
};

inline const QString kRunFileName = QStringLiteral("run.txt");

// toolDir's "run.txt".
QString RunFilePath(const QString &toolDir);
// Written whole or not at all (QSaveFile). False when it cannot be written.
bool WriteRunRecord(const QString &path, const RunRecord &record);
std::optional<RunRecord> ReadRunRecord(const QString &path);

// A time as the updater's messages show it: "2026/12/13 08:01:02".
QString RunTimeText(const QDateTime &time);

// The refusal of a start while the folder is held, naming the run in "run.txt" if any,
// and its line in the operation log.
QString StillRunningMessage(const std::optional<RunRecord> &record);
QString StillRunningLogLine(const std::optional<RunRecord> &record);

// When process pid started, in clock ticks after boot (field 22 of /proc/<pid>/stat); -1
// when there is no such live process (an unreaped one that has ended included). Tells a process from a later one given the same id.
qint64 ProcessStartTicks(qint64 pid);

// Whether the updater that started the run still lives (this very process included).
bool UpdaterAlive(const RunRecord &record);

// Called only while no tool holds the folder (a run's start with the lock held, the
// start-up's rotation of the log): a "run.txt" left by an updater that died, whose tool
// has ended since, is kept as "run_<pid>_<yyyyMMddhhmmss>.txt" for LookForOrphanedRun,
// with the file its lines are in (by device and inode, which a rename keeps) and where
// they end, before another run writes on in that file or the log is moved.
void PutAsideEndedRun(const QString &toolDir);

// The run of a tool whose updater died, as its tool's log tells it.
struct OrphanedRun {
  enum class Result { StillRunning, Written, Failed, Unreadable };
  QString serial;
  QDateTime started;
  qint64 pid = 0;
  Result result = Result::Unreadable;
  // The tool's "E:" and "I:" messages from its own lines, as its run would have shown them.
  QStringList messages;
  // The file that names the run, which SettleOrphanedRun removes.
  QString file;
};

// The oldest run for `serial` in toolDir whose updater died and which no one has settled:
// StillRunning with the tool's process id while the folder's lock is held, otherwise its
// result read from the tool's own lines ("I:Success" makes it Written; lines that cannot
// be found or read, Unreadable). Nothing when there is none; a run whose updater still
// lives is that updater's. The look changes nothing on disk: once the caller has recorded
// the result, SettleOrphanedRun removes the run's file, and the next look gives the next
// run of that serial, if any.
std::optional<OrphanedRun> LookForOrphanedRun(const QString &toolDir, const QString &serial);
// False when the file could not be removed (it is then found again).
bool SettleOrphanedRun(const OrphanedRun &run);

}  // namespace kx::digidec
