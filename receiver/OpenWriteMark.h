#pragma once
// The open-write mark: one small file per receiver, beside its serial-number log
// (serial + "_Marks.txt"), with one entry per board: the state of that board's last run,
// "started" until the run's end replaces it, and for a written SH board what the next
// check made of it. The next use of the serial number reads it to warn of every write
// that never ended; its size does not grow with the history or with a run's lines.
//
// Every change is made durable (the file and its folder synced) before Set returns, and
// changes from several processes in the folder never lose one another.
#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

namespace kx {

struct MarkEntry {
  QString board;      // "MainBoard", "Decoder", "Panel", "DigiDec"
  QString state;      // "started", or the run's end / a check's verdict as the record names it
  QDateTime started;  // the run's start
  QDateTime changed;  // when this entry was last set
  QString image;      // the image the run wrote, and its CRC-32 as the record names them
  QString crc32;
  QString expect;     // a written SH board: the version the receiver must now report

  friend bool operator==(const MarkEntry &, const MarkEntry &) = default;
};

struct MarkFile {
  bool exists = false;  // no file: a receiver whose history is older than the marks
  QList<MarkEntry> entries;
  QString error;        // a file that exists and cannot be read
  std::optional<MarkEntry> Of(const QString &board) const;
};

class OpenWriteMark {
 public:
  // serial + "_Marks.txt" in the working directory; empty for a serial number that
  // cannot be a file name.
  static QString PathOf(const QString &serial);
  static MarkFile Load(const QString &serial);
  // Replaces the entry of entry.board (the other boards' entries stay). Empty on
  // success, else what failed and the system's reason.
  static QString Set(const QString &serial, const MarkEntry &entry);
};

struct InterruptedWrite;

struct OpenWritesLook {
  QList<InterruptedWrite> interrupted;  // every board whose last run never ended
  QString error;                        // a mark or log that exists and cannot be read
};
// The look when a serial number is taken: every board of the mark still "started"; for
// a receiver without a mark (a history from before the marks), whether the last write
// recorded at the end of its serial-number log started and never ended.
OpenWritesLook LookForOpenWrites(const QString &serial);

}  // namespace kx
