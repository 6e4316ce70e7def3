/*
 * Keeps one CSV mark file per serial number, holding at most one entry per board. Load reads it
 * without locking. Set rereads it under an exclusive flock, replaces one board's entry, and writes
 * the whole file anew through a ".new" file that is synced, renamed over the old name, and
 * followed by a folder sync. LookForOpenWrites reports every entry still in the started state, or
 * falls back to the serial-number log when no mark file exists.
 */
#include "receiver/OpenWriteMark.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "receiver/OperationLog.h"
#include "receiver/WriteRecord.h"

namespace kx {

namespace {

// Times are stored to the second; an unparsable field reads back as an invalid QDateTime.
const QString kTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");
// Compose always writes this row first; Parse skips any row equal to it.
const QStringList kHeader{QStringLiteral("Board"),   QStringLiteral("State"), QStringLiteral("Started"),
                          QStringLiteral("Changed"), QStringLiteral("Image"), QStringLiteral("CRC-32"),
                          QStringLiteral("Expected version")};

// Reads errno when called, so it must run straight after the failing call; Set builds its message
// before unlink for that reason.
QString SystemError(const QString &what, const QString &path) {
  return QStringLiteral("%1 \"%2\": %3").arg(what, path, QString::fromLocal8Bit(std::strerror(errno)));
}

// Closes its descriptor at scope end and cannot be copied, so each descriptor is closed once; in
// Set, closing the file also drops its flock, including on continue.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// EINTR is retried and a read of zero ends the file; on any other error it returns false with what
// was read so far.
bool ReadAll(int fd, QByteArray &out) {
  out.clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, n);
  }
}

bool WriteAll(int fd, const QByteArray &bytes) {
  for (qsizetype done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, which keeps the loop from spinning.
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

QList<MarkEntry> Parse(const QByteArray &bytes) {
  QList<MarkEntry> entries;
  for (const QStringList &f : ParseCsv(QString::fromUtf8(bytes))) {
    // Rows with fewer than seven fields or an empty board are dropped; fields past the seventh are
    // ignored.
    if (f.size() < 7 || f == kHeader || f[0].isEmpty()) continue;
    MarkEntry e;
    e.board = f[0];
    e.state = f[1];
    e.started = QDateTime::fromString(f[2], kTimeFormat);
    e.changed = QDateTime::fromString(f[3], kTimeFormat);
    e.image = f[4];
    e.crc32 = f[5];
    e.expect = f[6];
    // The last entry of a board counts, should a board ever stand twice.
    entries.removeIf([&](const MarkEntry &o) { return o.board == e.board; });
    entries.append(e);
  }
  return entries;
}

// Every field goes through CsvField and every row ends in CRLF; an empty list still yields the
// header row.
QByteArray Compose(const QList<MarkEntry> &entries) {
  const auto row = [](const QStringList &fields) {
    QStringList quoted;
    for (const QString &f : fields) quoted.append(CsvField(f));
    return quoted.join(u',').toUtf8() + "\r\n";
  };
  QByteArray out = row(kHeader);
  for (const MarkEntry &e : entries)
    out += row({e.board, e.state, e.started.toString(kTimeFormat), e.changed.toString(kTimeFormat), e.image,
                e.crc32, e.expect});
  return out;
}

}  // namespace

// Returns the first match; Parse and Set leave at most one entry per board.
std::optional<MarkEntry> MarkFile::Of(const QString &board) const {
  for (const MarkEntry &e : entries)
    if (e.board == board) return e;
  return std::nullopt;
}

QString OpenWriteMark::PathOf(const QString &serial) {
  // A serial such as ".." or one containing "/" gets an empty path; Load and Set then write
  // nothing.
  return UsableFileStem(serial) ? serial + QStringLiteral("_Marks.txt") : QString();
}

MarkFile OpenWriteMark::Load(const QString &serial) {
  MarkFile m;
  const QString path = PathOf(serial);
  if (path.isEmpty()) return m;
  const QByteArray name = QFile::encodeName(path);
  Fd fd(::open(name.constData(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file leaves exists false with no error; any other open failure is an error.
    if (errno != ENOENT) m.error = SystemError(QStringLiteral("Cannot open file"), path);
    return m;
  }
  m.exists = true;
  QByteArray bytes;
  if (!ReadAll(fd.get(), bytes)) {
    m.error = SystemError(QStringLiteral("Cannot read file"), path);
    return m;
  }
  m.entries = Parse(bytes);
  return m;
}

QString OpenWriteMark::Set(const QString &serial, const MarkEntry &entry) {
  const QString path = PathOf(serial);
  if (path.isEmpty())
    return QStringLiteral("The serial number \"%1\" cannot name a file: its writes are not marked.").arg(serial);
  const QByteArray name = QFile::encodeName(path);
  const QByteArray next = name + ".new";
  const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
  for (;;) {
    // The lock lives on the file that stands under the name; whoever waited on a file
    // that has been replaced meanwhile tries again on the new one.
    Fd fd(::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (fd.get() < 0) return SystemError(QStringLiteral("Cannot open file"), path);
    // A lock wait broken by a signal is retried; other errors end Set.
    while (::flock(fd.get(), LOCK_EX) != 0)
      if (errno != EINTR) return SystemError(QStringLiteral("Cannot lock file"), path);
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) != 0) return SystemError(QStringLiteral("Cannot read file"), path);
    // If the name no longer points at the locked file (replaced, or gone), the loop reopens it,
    // recreating it if needed.
    if (::stat(name.constData(), &named) != 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev)
      continue;

    QByteArray bytes;
    // The file was just opened, so this reads from its start, under the lock.
    if (!ReadAll(fd.get(), bytes)) return SystemError(QStringLiteral("Cannot read file"), path);
    QList<MarkEntry> entries = Parse(bytes);
    entries.removeIf([&](const MarkEntry &o) { return o.board == entry.board; });
    entries.append(entry);

    // A new file replaces the old one whole, so that a crash leaves one or the other.
    {
      Fd out(::open(next.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (out.get() < 0) return SystemError(QStringLiteral("Cannot create file"), QFile::decodeName(next));
      // The data is synced before the rename, so the name never points at a file whose content is
      // not yet on disk; on failure the temp file is removed.
      if (!WriteAll(out.get(), Compose(entries)) || ::fdatasync(out.get()) != 0) {
        const QString error = SystemError(QStringLiteral("Cannot write file"), QFile::decodeName(next));
        ::unlink(next.constData());
        return error;
      }
    }
    if (::rename(next.constData(), name.constData()) != 0) {
      const QString error = SystemError(QStringLiteral("Cannot replace file"), path);
      ::unlink(next.constData());
      return error;
    }
    Fd dir(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Syncing the folder makes the rename itself durable. If this fails, the new content is
    // already in place, yet an error is returned.
    if (dir.get() < 0 || ::fsync(dir.get()) != 0)
      return SystemError(QStringLiteral("Cannot flush folder"), QFile::decodeName(folder));
    return QString();
  }
}

OpenWritesLook LookForOpenWrites(const QString &serial) {
  OpenWritesLook look;
  const MarkFile mark = OpenWriteMark::Load(serial);
  if (!mark.error.isEmpty()) {
    look.error = mark.error;
    return look;
  }
  if (!mark.exists) {
    const InterruptedWriteLook old = LookForInterruptedWriteOf(serial);
    look.error = old.error;
    // The log gives at most one interrupted write, unlike the mark, which can list every board.
    if (old.interrupted) look.interrupted.append(*old.interrupted);
    return look;
  }
  for (const MarkEntry &e : mark.entries) {
    if (e.state != WriteResultText(WriteResult::Started)) continue;
    // As the log stamps it, to the second.
    const QString stamp = LogStamp(e.started, LocaleDateSeparator(), LocaleTimeSeparator()).left(19);
    look.interrupted.append(InterruptedWrite{e.board, e.started, stamp});
  }
  return look;
}

}  // namespace kx
