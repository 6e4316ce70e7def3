#pragma once
// A write of one board of the receiver at hand: the only way a board is written, from
// the windows and from kx7391 alike. A run is made from the receiver context for one
// board, or refused with a message before anything is sent; from then on it owns what
// every write shares:
//   - the receiver: the serial number cannot change while it lives;
//   - the port (an SH run): every other user is refused with one text;
//   - its lines, which go to the log of the receiver it started for;
//   - its record rows, built here and nowhere else;
//   - its open-write mark, made durable before the first byte goes to the receiver;
//   - its one end, whose "Write record: <result> ..." line is its final line, told once
//     to whoever watches the run.
// The engine that carries the run out (the SH writer, the DigiDec tool's run) serves it
// through RunEngine, so that closing the program and the termination signals can end
// every live run the same way.
#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <functional>

#include "receiver/WriteRecord.h"

namespace kx {

class ReceiverContext;
struct CarriedVersions;

// "MainBoard", "Decoder", "Panel", "DigiDec" for boards 0 to 3, as the record names them.
QString BoardName(int board);

// The size of an SH board's flash: what a write leaves on the chip, the record's CRC-32.
inline constexpr qsizetype kShFlashSize = 0x40000;
// The flash as a write of `image` leaves it: its first kShFlashSize bytes, erased (0xFF)
// past the end of a shorter one.
QByteArray FlashImageOf(QByteArrayView image);

// The MainBoard image a run writes, or why none can be named.
struct ImageChoice {
  QString image;    // empty with a refusal
  QString source;   // "check" (an answer since the number was taken), "serial" (the number
                    // alone), "option" (the expert's explicit choice)
  QString refusal;
};
// With an answer this receiver gave since its number was taken, the number and the answer
// choose the image. Without one, the number alone decides when `serialAlone` (the window's
// hidden write-enable), and nothing is chosen otherwise. An explicit image must be one that
// fits the serial number.
ImageChoice ChooseMainBoardImage(const ReceiverContext &receiver, const QString &explicitImage, bool serialAlone);

// The version a receiver must report once its board runs what a run wrote: the carried
// version, for the MainBoard with the letter of its image; empty for an image the
// updater does not carry (a file chosen by hand) and for DigiDec, which reports none.
QString ExpectedVersion(int board, const QString &image, const CarriedVersions &carried);

// What the engine of a run does for it.
class RunEngine {
 public:
  virtual ~RunEngine() = default;
  // Ends the run now, as its Abort (SH) or the tool's stop (DigiDec) does; the run's end
  // follows through the engine.
  virtual void Interrupt() = 0;
  // Whether Interrupt would cut the run short now: false once it has ended or is ending
  // on a failure of its own.
  virtual bool Cuts() const = 0;
  // Whether the run may be ended without the user's patience being at stake: a DigiDec
  // tool that shows signs of life must not be stopped; a hung one may.
  virtual bool MayInterrupt() const { return true; }
};

// Where a run's lines and rows go.
struct RunOutputs {
  // The log of the receiver the run started for, and its save.
  std::function<void(const QString &)> logAdd;
  std::function<void()> logSave;
  WriteRecordFile *records = nullptr;
  // A failure the user must hear of that does not end the run (the mark cannot be
  // written): said once per run.
  std::function<void(const QString &)> warn;
};

class WriteRun {
 public:
  // Why a run of `board` cannot be made for the receiver at hand; empty when it can.
  // An SH board needs a serial number; the DigiDec board one whose board can be written.
  static QString Refusal(const ReceiverContext &receiver, int board);
  // The windows' refusal of an SH board without a number, as the board buttons give it.
  static QString BlankSerialText() { return QStringLiteral("SerialNumber is BRANK!!"); }

  // Holds `receiver` until the run ends. Only after Refusal() gave nothing.
  WriteRun(ReceiverContext &receiver, int board, RunOutputs outputs);
  WriteRun(const WriteRun &) = delete;
  WriteRun &operator=(const WriteRun &) = delete;
  // A run that began and is destroyed without an end ends "failed".
  ~WriteRun();

  int Board() const { return board_; }
  const QString &SerialNumber() const { return serial_; }
  void SetEngine(RunEngine *engine) { engine_ = engine; }
  RunEngine *Engine() const { return engine_; }

  // The run takes the receiver: the mark "started" made durable, the record row and its
  // line. Call before the first byte goes to the receiver. `images` are the bytes the
  // run writes, for their CRC-32: an SH board's flash image (FlashImageOf), or DigiDec's
  // two files.
  void Begin(const QList<WrittenImage> &images, const QString &port = QString());
  // The SH chip has been told to erase: from now on a stop leaves the board unwritten.
  void EraseBegun() { eraseBegun_ = true; }
  // The user (Abort, the close's Yes, the stop of a hung tool) or a termination signal
  // ends the run through its engine; its end follows.
  void Interrupt();
  // The version the receiver must report once the board runs what was written (SH boards).
  void SetExpectedVersion(const QString &version) { expect_ = version; }

  // The run's end: written when `succeeded`; when interrupted, aborted (nothing erased
  // yet), left unwritten (after the erase) or stopped (DigiDec); failed otherwise. Its
  // row, its final line, its mark; the receiver is free again. Once: later calls do
  // nothing and return the first end.
  WriteResult End(bool succeeded);

  bool Began() const { return began_; }
  bool EraseHasBegun() const { return eraseBegun_; }
  bool HasEnded() const { return ended_; }
  WriteResult Result() const { return result_; }
  // Told once, with the run's end.
  std::function<void(WriteResult)> ended;

 private:
  void Line(const QString &text) const;
  void Save() const;
  void Mark(const QString &state);
  void Row(WriteResult result);

  ReceiverContext *receiver_;
  int board_;
  QString serial_;
  RunOutputs out_;
  RunEngine *engine_ = nullptr;
  WriteRecord record_;
  QElapsedTimer clock_;
  QDateTime started_;
  QString expect_;
  bool began_ = false;
  bool eraseBegun_ = false;
  bool interrupted_ = false;
  bool ended_ = false;
  bool warned_ = false;
  WriteResult result_ = WriteResult::Started;
};

// The end of a run whose program died before it (a DigiDec tool that outlived its
// updater), learned later: its row and "Write record" line, and its mark entry. The image
// and CRC-32 are the ones its start marked.
void RecordSettledRun(const QString &serial, int board, WriteResult result, const RunOutputs &out);

// What a complete check of a receiver made of a board written since: the receiver reports
// exactly the version the write left (confirmed), or another one (not confirmed).
struct Confirmation {
  int board = 0;
  bool confirmed = false;
  QString expected;
  QString reported;
};
struct VersionAnswer;
// Settles every SH board of `serial` whose mark says "written" (or "not confirmed" by an
// earlier check) against a complete answer of a KX7391D: its mark, a record row and a
// log line each. Only a check after a run's end may call it.
QList<Confirmation> ConfirmWrittenBoards(const QString &serial, const VersionAnswer &answer, const RunOutputs &out);
// "MainBoard write confirmed: the receiver reports 403AQ." / "... not confirmed: ..."
QString ConfirmationText(const Confirmation &c);

}  // namespace kx
