/*
 * Handles the bookkeeping around one board write. A WriteRun attaches to the receiver context, and
 * Begin stamps the start, sets the open-write mark and appends a started row and log line. End
 * picks the final result, writes the mark and row again, detaches and calls ended. The free
 * functions choose and check what may be written, and after a later version check they settle
 * written boards through RecordSettledRun, which takes image, CRC and start from the mark.
 */
#include "receiver/WriteRun.h"

#include <QCoreApplication>
#include <cstring>

#include "receiver/OpenWriteMark.h"
#include "receiver/ReceiverContext.h"
#include "receiver/UpdatePlan.h"

namespace kx {

// Any other number still gives a usable name, e.g. 7 gives "Board7", so rows and marks never get
// an empty board.
QString BoardName(int board) {
  switch (board) {
    case kMainBoard: return QStringLiteral("MainBoard");
    case kDecoder: return QStringLiteral("Decoder");
    case kPanel: return QStringLiteral("Panel");
    case kDigiDec: return QStringLiteral("DigiDec");
    default: return QStringLiteral("Board%1").arg(board);
  }
}

// The result is always kShFlashSize bytes: a shorter image is padded with 0xFF, a longer one is
// cut at that size, and an empty one gives all 0xFF.
QByteArray FlashImageOf(QByteArrayView image) {
  QByteArray flash(kShFlashSize, char(0xFF));
  const qsizetype n = std::min(image.size(), kShFlashSize);
  if (n > 0) std::memcpy(flash.data(), image.data(), static_cast<size_t>(n));
  return flash;
}

// An explicit image must be among those fitting the serial number; the refusal tells a MainBoard
// image of another variant apart from a name that is no MainBoard image. Otherwise the context's
// flags decide, but only after an answer or when serialAlone allows it.
ImageChoice ChooseMainBoardImage(const ReceiverContext &receiver, const QString &explicitImage, bool serialAlone) {
  ImageChoice c;
  const QString &serial = receiver.SerialNumber();
  if (!explicitImage.isEmpty()) {
    const QStringList fit = MainBoardImagesFitting(serial);
    if (!fit.contains(explicitImage)) {
      c.refusal = MainBoardImages().contains(explicitImage)
                      ? QStringLiteral("%1 does not fit the receiver %2: its serial number sets the block variant, "
                                       "so its MainBoard image is one of %3. Nothing was sent.")
                            .arg(explicitImage, serial, fit.join(QStringLiteral(", ")))
                      : QStringLiteral("Not a MainBoard image: %1 (one of %2).")
                            .arg(explicitImage, MainBoardImages().join(QStringLiteral(", ")));
      return c;
    }
    c.image = explicitImage;
    c.source = QStringLiteral("option");
    return c;
  }
  const bool answered = receiver.Answer().has_value() && receiver.Plan() && !receiver.Plan()->otherModel;
  if (answered || serialAlone) {
    // Without an answer the context's flags are those of the serial number alone.
    c.image = MainBoardImage(receiver.ShortRfu(), receiver.BlockVersion());
    c.source = answered ? QStringLiteral("check") : QStringLiteral("serial");
    return c;
  }
  c.refusal = QStringLiteral(
      "The MainBoard image is not guessed: no complete answer of this receiver names it. Check the receiver in "
      "normal mode, or name the image (one of %1). Nothing was sent.")
                  .arg(MainBoardImagesFitting(serial).join(QStringLiteral(", ")));
  return c;
}

// For the MainBoard the four flag pairs are tried until one names the image, and the version gets
// that pair's variant letter; an image this board does not carry gives an empty string.
QString ExpectedVersion(int board, const QString &image, const CarriedVersions &carried) {
  switch (board) {
    case kMainBoard:
      for (const int shortRfu : {0, 1})
        for (const int blockVersion : {0, 1})
          if (MainBoardImage(shortRfu, blockVersion) == image)
            return carried.mainBoard + VariantLetter(blockVersion, shortRfu);
      return QString();
    case kDecoder: return image == QStringLiteral("DECORD_SH_7391") ? carried.decoder : QString();
    case kPanel: return image == QStringLiteral("PANEL_SH_7391") ? carried.panel : QString();
    default: return QString();
  }
}

// An empty text permits the write. DigiDec is judged by the serial number's form, the SH boards by
// range and a non-empty serial; either way a live run on the same board refuses.
QString WriteRun::Refusal(const ReceiverContext &receiver, int board) {
  const QString &serial = receiver.SerialNumber();
  if (board == kDigiDec) {
    if (!ReceiverContext::DigiDecWritable(serial))
      return serial.isEmpty()
                 ? QStringLiteral("Enter the receiver's serial number first: the DigiDec board is written only for "
                                  "serial numbers of 8 characters beginning with 0968 or 0971.")
                 : QStringLiteral("The receiver %1 has no DigiDec board to write: the DigiDec board is written only "
                                  "for serial numbers of 8 characters beginning with 0968 or 0971.")
                       .arg(serial);
  } else if (board < kMainBoard || board > kPanel) {
    return QStringLiteral("No such board: %1").arg(board);
  } else if (serial.isEmpty()) {
    return BlankSerialText();
  }
  if (const WriteRun *same = receiver.LiveRun(board))
    return QStringLiteral("A %1 write of %2 is in progress already.").arg(BoardName(board), same->SerialNumber());
  return QString();
}

// The serial number is copied now, so a later change in the context does not move this run's rows
// and mark.
WriteRun::WriteRun(ReceiverContext &receiver, int board, RunOutputs outputs)
    : receiver_(&receiver), board_(board), serial_(receiver.SerialNumber()), out_(std::move(outputs)) {
  receiver_->Attach(this);
}

// A run begun but never ended still gets its end rows, as not succeeded; only a run that never
// reached End detaches here.
WriteRun::~WriteRun() {
  if (began_ && !ended_) End(false);
  if (receiver_) receiver_->Detach(this);
}

void WriteRun::Line(const QString &text) const {
  if (out_.logAdd) out_.logAdd(text);
}

void WriteRun::Save() const {
  if (out_.logSave) out_.logSave();
}

// The expected version goes into the mark only with the written state. A failing mark is reported
// once per run through warned_.
void WriteRun::Mark(const QString &state) {
  MarkEntry e;
  e.board = BoardName(board_);
  e.state = state;
  e.started = started_;
  e.changed = QDateTime::currentDateTime();
  e.image = record_.image;
  e.crc32 = record_.crc32;
  if (state == WriteResultText(WriteResult::Written)) e.expect = expect_;
  const QString error = OpenWriteMark::Set(serial_, e);
  if (error.isEmpty() || warned_) return;
  warned_ = true;
  // The write goes on: only the warning at the next use of this number is at stake.
  const QString text = QStringLiteral("The open-write mark of %1 cannot be written (%2); the write goes on, but an "
                                      "interruption may not be reported later.")
                           .arg(serial_, error);
  Line(text);
  Save();
  if (out_.warn) out_.warn(text);
}

// Clearing the time makes WriteRecordFile::Append stamp the row at the moment of appending;
// elapsed 27 700 ms gives 27.7 s.
void WriteRun::Row(WriteResult result) {
  record_.result = result;
  record_.time = QDateTime();
  record_.seconds = result == WriteResult::Started ? 0 : static_cast<double>(clock_.elapsed()) / 1000.0;
  if (out_.records) out_.records->Append(record_);
  Line(WriteRecordLogLine(record_));
  Save();
}

// Only the first call counts; the start is marked, then recorded in the file and the log.
void WriteRun::Begin(const QList<WrittenImage> &images, const QString &port) {
  if (began_) return;
  began_ = true;
  started_ = QDateTime::currentDateTime();
  clock_.start();
  record_.serial = serial_;
  record_.board = BoardName(board_);
  record_.SetImages(images);
  record_.port = port;
  // The version alone: --version adds the licence after a line break.
  record_.version = QCoreApplication::applicationVersion().section(QLatin1Char('\n'), 0, 0);
  Mark(WriteResultText(WriteResult::Started));
  Row(WriteResult::Started);
}

// Does nothing once ended or without an engine; what the engine's Cuts returns is kept before
// asking it to stop, and End reads it.
void WriteRun::Interrupt() {
  if (ended_ || !engine_) return;
  interrupted_ = engine_->Cuts();
  engine_->Interrupt();
}

// Repeated calls return the first result. Failure becomes Failed unless interrupted; an
// interrupted DigiDec run is Stopped, an SH run LeftUnwritten once the erase began, otherwise
// Aborted.
WriteResult WriteRun::End(bool succeeded) {
  if (ended_) return result_;
  ended_ = true;
  if (succeeded)
    result_ = WriteResult::Written;
  else if (!interrupted_)
    result_ = WriteResult::Failed;
  else if (board_ == kDigiDec)
    result_ = WriteResult::Stopped;
  else
    result_ = eraseBegun_ ? WriteResult::LeftUnwritten : WriteResult::Aborted;
  if (began_) {
    Mark(WriteResultText(result_));
    Row(result_);
  }
  receiver_->Detach(this);
  receiver_ = nullptr;
  if (ended) ended(result_);
  return result_;
}

// The mark supplies image, CRC and the seconds since its start, to the whole second; without a
// mark these stay empty and zero.
void RecordSettledRun(const QString &serial, int board, WriteResult result, const RunOutputs &out) {
  const std::optional<MarkEntry> mark = OpenWriteMark::Load(serial).Of(BoardName(board));
  WriteRecord r;
  r.serial = serial;
  r.board = BoardName(board);
  if (mark) {
    r.image = mark->image;
    r.crc32 = mark->crc32;
    if (mark->started.isValid()) r.seconds = static_cast<double>(mark->started.secsTo(QDateTime::currentDateTime()));
  }
  r.result = result;
  // A later check's verdict is no part of the run's time.
  if (result == WriteResult::Confirmed || result == WriteResult::NotConfirmed) r.seconds = 0;
  r.version = QCoreApplication::applicationVersion().section(QLatin1Char('\n'), 0, 0);
  if (out.records) out.records->Append(r);
  if (out.logAdd) out.logAdd(WriteRecordLogLine(r));
  if (out.logSave) out.logSave();
  // Starting from the old entry keeps its start, image, CRC and expected version; only board,
  // state and change time are replaced.
  MarkEntry e = mark.value_or(MarkEntry{});
  e.board = BoardName(board);
  e.state = WriteResultText(result);
  e.changed = QDateTime::currentDateTime();
  if (const QString error = OpenWriteMark::Set(serial, e); !error.isEmpty() && out.warn) out.warn(error);
}

QString ConfirmationText(const Confirmation &c) {
  return c.confirmed ? QStringLiteral("%1 write confirmed: the receiver reports %2.").arg(BoardName(c.board), c.reported)
                     : QStringLiteral("%1 write not confirmed: the receiver reports %2, not %3. Check that the DIP "
                                      "switches are back in their default position and the power was cycled, then "
                                      "check again; write the board again if it still reports %2.")
                           .arg(BoardName(c.board), c.reported, c.expected);
}

// Without a mark file nothing is settled. Each SH board whose mark expects a version and stands at
// written or not confirmed is compared with the trimmed reported version; a confirmed board is not
// checked again.
QList<Confirmation> ConfirmWrittenBoards(const QString &serial, const VersionAnswer &answer, const RunOutputs &out) {
  QList<Confirmation> settled;
  const MarkFile mark = OpenWriteMark::Load(serial);
  if (!mark.exists) return settled;
  const QString reported[] = {answer.mainBoard.trimmed(), answer.decoder.trimmed(), answer.panel.trimmed()};
  for (int board = kMainBoard; board <= kPanel; ++board) {
    const std::optional<MarkEntry> e = mark.Of(BoardName(board));
    if (!e || e->expect.isEmpty()) continue;
    if (e->state != WriteResultText(WriteResult::Written) && e->state != WriteResultText(WriteResult::NotConfirmed))
      continue;
    Confirmation c{board, reported[board] == e->expect, e->expect, reported[board]};
    if (out.logAdd) out.logAdd(ConfirmationText(c));
    RecordSettledRun(serial, board, c.confirmed ? WriteResult::Confirmed : WriteResult::NotConfirmed, out);
    settled.append(c);
  }
  return settled;
}

}  // namespace kx
