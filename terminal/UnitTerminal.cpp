/*
 * A Qt form for a serial terminal on the port in TTerminalLinks: it builds its controls, sends
 * typed text, hex bytes or a file line by line (once, or repeatedly from SendTimer), and shows
 * received bytes as ASCII lines or hex rows. Received text is queued as PendingOp runs and written
 * to the document in one edit by TerminalRxFlush, which every other writer to the log calls first
 * so that the order of entries stays the order of events. The port is opened and closed through a
 * PortLease, and the receiver context can refuse those actions or hold the port. portEpoch_ is
 * raised on each close, disconnect or takeover, and a file sending in progress stops when it sees
 * the number change. The log can be saved as plain text or RTF through QSaveFile.
 */
#include "terminal/UnitTerminal.h"

#include <QAbstractSlider>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QStatusBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QPlainTextEdit>

#include "comm/CommX.h"
#include "platform/Dialogs.h"
#include "platform/FileError.h"
#include "platform/Tick.h"
#include "receiver/ReceiverContext.h"
#include "terminal/LogWriter.h"
#include "terminal/TerminalRules.h"

// Starts null, and nothing in this file assigns it.
TFormTerminal *FormTerminal = nullptr;

const QColor TFormTerminal::kReceivedColour{255, 0, 0};
const QColor TFormTerminal::kSentColour{0, 0, 255};
const QColor TFormTerminal::kFileColour{0, 128, 128};
const QColor TFormTerminal::kNoteColour{128, 128, 128};

namespace {

using kx::terminal::DisplayMode;

constexpr int kClientWidth = 647;
// The log area's height follows from these: 465 - 121 - 33 = 311 pixels.
constexpr int kClientHeight = 465;
constexpr int kPanelHeight = 121;
constexpr int kStatusHeight = 33;
constexpr int kLogFontPixels = 13;
// Ends each received or sent line in the marker font, which is how the log shows where a line
// ended on the wire.
const QString kMarker = QStringLiteral("~");
const QString kPortClosedNote = QStringLiteral("; COM port closed: nothing was sent");
// Bytes typed into the boot-mode dialogue would break an echo check or a block frame.
const QString kWriterHoldsNote = QStringLiteral("; The SH writer holds the port: nothing was sent");

// Returns the widget it was given, so a control is created, parented and positioned in one
// expression.
template <typename W>
W *Place(W *w, int left, int top, int width, int height) {
  w->setGeometry(left, top, width, height);
  return w;
}

// "Terminal" where a system has it, otherwise the system's fixed-pitch font.
QFont FindLogFont() {
  QFont f = QFontDatabase::families().contains(QStringLiteral("Terminal"))
                ? QFont(QStringLiteral("Terminal"))
                : QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setFixedPitch(true);
  f.setStyleHint(QFont::TypeWriter);
  f.setPixelSize(kLogFontPixels);
  return f;
}

// A symbol font in which "~" is a glyph of its own: Webdings where present,
// otherwise the Dingbats face of the URW fonts (there "~" is a heavy ornament).
// Font databases may add the foundry to a family's name ("D050000L [urw]"), so a
// font counts as present when the one it resolves to bears its name.
QString MarkerFamily() {
  // Tried in this order; an empty result makes the constructor fall back to the log font for
  // markers.
  for (const char *name : {"Webdings", "D050000L", "Dingbats"}) {
    const QString family = QLatin1String(name);
    // QFontInfo reports the font actually matched, so a missing family, replaced by a default,
    // fails the prefix test.
    if (QFontInfo(QFont(family)).family().startsWith(family)) return family;
  }
  return QString();
}

}  // namespace

TFormTerminal::TFormTerminal(TTerminalLinks links, QWidget *parent) : QWidget(parent), links_(links) {
  setObjectName(QStringLiteral("FormTerminal"));
  setWindowTitle(QStringLiteral("FormTerminal"));
  setFont(kx::PixelFont(QStringLiteral("Tahoma"), 11));
  resize(kClientWidth, kClientHeight);

  // Fonts come first: TextFormat, MarkerFormat and BuildControls all read logFont_ and
  // markerFont_, and FormCreate needs RichEdit1 built.
  logFont_ = FindLogFont();
  const QString marker = MarkerFamily();
  markerFont_ = marker.isEmpty() ? logFont_ : QFont(marker);
  markerFont_.setPixelSize(kLogFontPixels);
  // Cached for TerminalRxFlush, which would otherwise build a format for every run.
  receivedText_ = TextFormat(kReceivedColour);
  receivedMarker_ = MarkerFormat(kReceivedColour);

  BuildControls();
  kx::EnterPressesFocusedButton(this);
  FormCreate();
}

TFormTerminal::~TFormTerminal() = default;

void TFormTerminal::BuildControls() {
  Panel1 = Place(new QWidget(this), 0, 0, kClientWidth, kPanelHeight);

  // Top row: the port, the file and its sending.
  OpenButton = Place(new QPushButton(QStringLiteral("COM Open"), Panel1), 8, 8, 72, 25);
  CloseButton = Place(new QPushButton(QStringLiteral("COM Close"), Panel1), 84, 8, 72, 25);
  // The port starts closed, so only "COM Open" is usable.
  CloseButton->setEnabled(false);
  SendFileEdit = Place(new QLineEdit(Panel1), 164, 10, 170, 21);
  SendFileSelectButton = Place(new QPushButton(QStringLiteral("..."), Panel1), 336, 8, 24, 25);
  SendFileSelectButton->setFont(kx::PixelFont(QStringLiteral("Tahoma"), 16));
  FileSendStartButton = Place(new QPushButton(QStringLiteral("File Send"), Panel1), 364, 8, 70, 25);
  TimerSendButton = Place(new QPushButton(QStringLiteral("Timer Send Start"), Panel1), 442, 8, 110, 25);
  TimerSendTimeEdit = Place(new QLineEdit(QStringLiteral("120"), Panel1), 556, 10, 50, 21);
  Label1 = Place(new QLabel(QStringLiteral("Sec"), Panel1), 610, 13, 30, 15);

  // Middle row: the command line.
  CommandComboBox = Place(new QComboBox(Panel1), 8, 44, 540, 22);
  CommandComboBox->setEditable(true);
  // Typed commands are not added by the combo box itself; UpdateHistory rebuilds the list after
  // each send.
  CommandComboBox->setInsertPolicy(QComboBox::NoInsert);
  SendButton = Place(new QPushButton(QStringLiteral("Send"), Panel1), 556, 42, 83, 25);

  // Bottom row: display mode, log, and "Send HEX" under "Send".
  TerminalTypeRadioGroup = Place(new QGroupBox(QStringLiteral("TerminalType"), Panel1), 8, 70, 140, 44);
  TerminalTypeAscii = Place(new QRadioButton(QStringLiteral("ASCII"), TerminalTypeRadioGroup), 8, 18, 60, 20);
  TerminalTypeHex = Place(new QRadioButton(QStringLiteral("HEX"), TerminalTypeRadioGroup), 72, 18, 60, 20);
  // The group makes the two buttons exclusive, and ids 0 and 1 match TerminalTypeItemIndex.
  auto *types = new QButtonGroup(TerminalTypeRadioGroup);
  types->addButton(TerminalTypeAscii, 0);
  types->addButton(TerminalTypeHex, 1);
  TerminalTypeAscii->setChecked(true);
  ClearButton = Place(new QPushButton(QStringLiteral("Clear"), Panel1), 156, 84, 60, 25);
  BottomScrollCheckBox = Place(new QCheckBox(QStringLiteral("Auto Scroll"), Panel1), 222, 88, 90, 17);
  TxtLogSaveButton = Place(new QPushButton(QStringLiteral("Txt Log Save"), Panel1), 318, 84, 90, 25);
  RtfLogSaveButton = Place(new QPushButton(QStringLiteral("Rtf Log Save"), Panel1), 412, 84, 90, 25);
  SendHEXButton = Place(new QPushButton(QStringLiteral("Send HEX"), Panel1), 556, 84, 83, 25);
  SetSendButtonsEnabled(false);

  RichEdit1 = Place(new QPlainTextEdit(this), 0, kPanelHeight, kClientWidth, kClientHeight - kPanelHeight - kStatusHeight);
  RichEdit1->setFont(logFont_);
  RichEdit1->setLineWrapMode(QPlainTextEdit::NoWrap);
  RichEdit1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  RichEdit1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // A long session's log holds many thousands of lines: no undo history for them.
  RichEdit1->setUndoRedoEnabled(false);
  RichEdit1->document()->setDefaultFont(logFont_);
  // Scrollback: the oldest lines go first, and one more line is kept for the
  // current one.
  scrollbackLines_ = kx::terminal::ScrollbackLinesFromText(qEnvironmentVariable("KX7391_TERMINAL_LINES"));
  // A value of 0 or less leaves the document unlimited; 1000, for example, allows 1001 blocks, and
  // the oldest are dropped first.
  if (scrollbackLines_ > 0) RichEdit1->document()->setMaximumBlockCount(scrollbackLines_ + 1);

  StatusBar1 = Place(new QStatusBar(this), 0, kClientHeight - kStatusHeight, kClientWidth, kStatusHeight);
  StatusBar1->setSizeGripEnabled(false);

  OpenDialog1 = new QFileDialog(this);
  OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
  OpenDialog1->setFileMode(QFileDialog::ExistingFile);
  OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
  OpenDialog1->setNameFilters({QStringLiteral("*.txt"), QStringLiteral("*.log"), QStringLiteral("All Files (*)")});
  SaveDialog1 = new QFileDialog(this);
  SaveDialog1->setOption(QFileDialog::DontUseNativeDialog);
  SaveDialog1->setFileMode(QFileDialog::AnyFile);
  SaveDialog1->setAcceptMode(QFileDialog::AcceptSave);
  SaveDialog1->setNameFilters(
      {QStringLiteral("RichText (*.rtf)"), QStringLiteral("Text (*.txt *.log)"), QStringLiteral("All File (*)")});

  rxFlushTimer_ = new QTimer(this);
  rxFlushTimer_->setSingleShot(true);
  // Single-shot and started by Pending only when idle, so a batch is written at most kRxFlushMs
  // after its first byte, however fast bytes keep arriving.
  rxFlushTimer_->setInterval(kRxFlushMs);
  connect(rxFlushTimer_, &QTimer::timeout, this, &TFormTerminal::TerminalRxFlush);

  SendTimer = new kx::TTimer(this);
  // Tag holds the period in seconds; SendTimerTimer turns it into the interval.
  SendTimer->Tag = kx::terminal::kDefaultSendPeriod;

  const char *names[] = {"Panel1", "OpenButton", "CloseButton", "SendFileEdit", "SendFileSelectButton",
                         "FileSendStartButton", "TimerSendButton", "TimerSendTimeEdit", "Label1",
                         "CommandComboBox", "SendButton", "SendHEXButton", "TerminalTypeRadioGroup",
                         "ClearButton", "BottomScrollCheckBox", "TxtLogSaveButton", "RtfLogSaveButton",
                         "RichEdit1", "StatusBar1", "OpenDialog1", "SaveDialog1"};
  QWidget *widgets[] = {Panel1, OpenButton, CloseButton, SendFileEdit, SendFileSelectButton,
                        FileSendStartButton, TimerSendButton, TimerSendTimeEdit, Label1,
                        CommandComboBox, SendButton, SendHEXButton, TerminalTypeRadioGroup,
                        ClearButton, BottomScrollCheckBox, TxtLogSaveButton, RtfLogSaveButton,
                        RichEdit1, StatusBar1, OpenDialog1, SaveDialog1};
  // Both arrays must keep the same length and order, because the loop pairs them by index up to
  // the size of names.
  for (size_t i = 0; i < std::size(names); ++i) widgets[i]->setObjectName(QLatin1String(names[i]));
  SendTimer->setObjectName(QStringLiteral("SendTimer"));
  // What assistive tools call each control.
  const std::pair<QWidget *, const char *> accessible[] = {
      {OpenButton, "COM Open"},
      {CloseButton, "COM Close"},
      {SendFileEdit, "File to send"},
      {SendFileSelectButton, "Choose the file to send"},
      {FileSendStartButton, "File Send"},
      {TimerSendButton, "Timer Send Start"},
      {TimerSendTimeEdit, "Timer send period in seconds"},
      {CommandComboBox, "Command to send"},
      {SendButton, "Send"},
      {SendHEXButton, "Send HEX"},
      {TerminalTypeRadioGroup, "TerminalType"},
      {TerminalTypeAscii, "ASCII"},
      {TerminalTypeHex, "HEX"},
      {ClearButton, "Clear"},
      {BottomScrollCheckBox, "Auto Scroll"},
      {TxtLogSaveButton, "Txt Log Save"},
      {RtfLogSaveButton, "Rtf Log Save"},
      {RichEdit1, "Received and sent data"},
      {StatusBar1, "Terminal status"}};
  for (const auto &[w, name] : accessible) w->setAccessibleName(QString::fromUtf8(name));
  // A drop-down is named by its entry: what it is for goes in its description.
  CommandComboBox->setAccessibleDescription(QStringLiteral("Command to send"));

  connect(OpenButton, &QPushButton::clicked, this, &TFormTerminal::OpenButtonClick);
  connect(CloseButton, &QPushButton::clicked, this, &TFormTerminal::CloseButtonClick);
  connect(SendFileSelectButton, &QPushButton::clicked, this, &TFormTerminal::SendFileSelectButtonClick);
  connect(FileSendStartButton, &QPushButton::clicked, this, &TFormTerminal::FileSendStartButtonClick);
  connect(TimerSendButton, &QPushButton::clicked, this, &TFormTerminal::TimerSendButtonClick);
  connect(SendButton, &QPushButton::clicked, this, &TFormTerminal::SendButtonClick);
  connect(SendHEXButton, &QPushButton::clicked, this, &TFormTerminal::SendHEXButtonClick);
  connect(ClearButton, &QPushButton::clicked, this, &TFormTerminal::ClearButtonClick);
  connect(TxtLogSaveButton, &QPushButton::clicked, this, &TFormTerminal::TxtLogSaveButtonClick);
  connect(RtfLogSaveButton, &QPushButton::clicked, this, &TFormTerminal::RtfLogSaveButtonClick);
  connect(SendTimer, &QTimer::timeout, this, &TFormTerminal::SendTimerTimer);
  TimerSendTimeEdit->installEventFilter(this);
}

bool TFormTerminal::eventFilter(QObject *watched, QEvent *event) {
  // Returns the base result, so the focus-out still reaches the edit.
  if (watched == TimerSendTimeEdit && event->type() == QEvent::FocusOut) TimerSendTimeEditExit();
  return QWidget::eventFilter(watched, event);
}

int TFormTerminal::TerminalTypeItemIndex() const { return TerminalTypeHex->isChecked() ? 1 : 0; }

void TFormTerminal::SetTerminalTypeItemIndex(int index) {
  (index == 1 ? TerminalTypeHex : TerminalTypeAscii)->setChecked(true);
}

void TFormTerminal::SetSendButtonsEnabled(bool enabled) {
  for (QPushButton *b : {SendButton, SendHEXButton, FileSendStartButton, TimerSendButton}) b->setEnabled(enabled);
}

// ---- The log ----

QTextCharFormat TFormTerminal::TextFormat(const QColor &colour) const {
  QTextCharFormat f;
  f.setFont(logFont_, QTextCharFormat::FontPropertiesAll);
  f.setForeground(colour);
  return f;
}

QTextCharFormat TFormTerminal::MarkerFormat(const QColor &colour) const {
  QTextCharFormat f;
  f.setFont(markerFont_, QTextCharFormat::FontPropertiesAll);
  f.setForeground(colour);
  f.setProperty(kx::terminal::kMarkerProperty, true);
  return f;
}

// With Auto Scroll on, the view jumps to the end whatever pages is; otherwise it moves down one
// page step per added line, and 0 leaves it still.
void TFormTerminal::ScrollAfterEntry(int pages) {
  QScrollBar *bar = RichEdit1->verticalScrollBar();
  if (BottomScrollCheckBox->isChecked()) {
    bar->setValue(bar->maximum());
    return;
  }
  for (int i = 0; i < pages; ++i) bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
}

// The terminal's own notes (begun with ";", so that "File Send" of a saved log does not
// send them) are lines of their own, without the end-of-line marker.
void TFormTerminal::Note(const QString &text) { InsertLineEntry(text, kNoteColour, false); }

// Received lines and file lines go in at the start of the current line, so a hex
// row still filling moves down below them.
void TFormTerminal::InsertLineEntry(const QString &text, const QColor &colour, bool marker) {
  // Queued received text is written first, so this entry lands after everything that arrived
  // before it.
  TerminalRxFlush();
  QTextCursor c(RichEdit1->document());
  c.beginEditBlock();
  c.movePosition(QTextCursor::End);
  c.movePosition(QTextCursor::StartOfBlock);
  c.insertText(text, TextFormat(colour));
  if (marker) c.insertText(kMarker, MarkerFormat(colour));
  // The new block ends this entry, and the partial line it was inserted before now follows it.
  c.insertBlock();
  c.endEditBlock();
  ScrollAfterEntry();
}

// What the user sends goes at the end of the current line, without scrolling.
void TFormTerminal::AppendEntry(const QString &text, const QColor &colour) {
  TerminalRxFlush();
  QTextCursor c(RichEdit1->document());
  c.beginEditBlock();
  c.movePosition(QTextCursor::End);
  c.insertText(text, TextFormat(colour));
  c.insertText(kMarker, MarkerFormat(colour));
  c.insertBlock();
  c.endEditBlock();
  // With Auto Scroll off, the user's view is left where it is.
  if (BottomScrollCheckBox->isChecked()) ScrollAfterEntry();
}

// Each change of a long log costs the text layout far more than a byte's time on
// the line, so received text is collected and written in one change per batch.
TFormTerminal::PendingOp &TFormTerminal::Pending(bool atLineStart) {
  // Consecutive requests of the same kind share one op; a switch starts a new op, so an ASCII
  // line, a hex byte and another line make three ops, each placed on its own at flush time.
  if (pending_.empty() || pending_.back().atLineStart != atLineStart) pending_.push_back({atLineStart, {}});
  if (!rxFlushTimer_->isActive()) rxFlushTimer_->start();
  return pending_.back();
}

void TFormTerminal::ReceivedLine(const char *data, int size, bool ended) {
  PendingOp &op = Pending(true);
  op.runs.push_back({QString::fromLatin1(data, size), false, false});
  // The marker follows only a line that ended on the wire, and the line break ends the entry so
  // that a partial line moves below it.
  if (ended) op.runs.push_back({kMarker, true, false});
  op.runs.push_back({QString(), false, true});
  // Each queued line is one page step for ScrollAfterEntry when the batch is flushed.
  ++pendingPages_;
}

void TFormTerminal::HexByte(std::uint8_t d, bool rowEnd) {
  static const char digits[] = "0123456789ABCDEF";
  PendingOp &op = Pending(false);
  // Hex text goes into a fresh text run whenever the last run is a marker or a break, since a run
  // is only one of these things.
  if (op.runs.empty() || op.runs.back().marker || op.runs.back().lineBreak) op.runs.push_back({});
  QString &text = op.runs.back().text;
  // For 0x3A this adds "3A " to the current row.
  text += QLatin1Char(digits[d >> 4]);
  text += QLatin1Char(digits[d & 0x0F]);
  text += QLatin1Char(' ');
  if (rowEnd) {
    op.runs.push_back({QString(), false, true});
    ++pendingPages_;
  }
}

void TFormTerminal::TerminalRxFlush() {
  // Stopped first, so the timer cannot fire a flush that has nothing left to write.
  rxFlushTimer_->stop();
  if (pending_.empty()) return;
  QTextCursor c(RichEdit1->document());
  c.beginEditBlock();
  for (const PendingOp &op : pending_) {
    c.movePosition(QTextCursor::End);
    // An op at line start goes before the last, unfinished block; a hex op extends that block at
    // its end.
    if (op.atLineStart) c.movePosition(QTextCursor::StartOfBlock);
    for (const PendingRun &run : op.runs) {
      if (run.lineBreak)
        c.insertBlock();
      else
        c.insertText(run.text, run.marker ? receivedMarker_ : receivedText_);
    }
  }
  c.endEditBlock();
  pending_.clear();
  const int pages = pendingPages_;
  pendingPages_ = 0;
  // The view is left alone when only hex bytes were added to an unfinished row and Auto Scroll is
  // off.
  if (pages > 0 || BottomScrollCheckBox->isChecked()) ScrollAfterEntry(pages);
}

void TFormTerminal::TerminalRx_1byte(std::uint8_t d) {
  // The display mode is read for every byte, so switching ASCII/HEX takes effect from the next
  // byte, and the form itself receives rx_'s output.
  rx_.Feed(d, TerminalTypeItemIndex() == 1 ? DisplayMode::Hex : DisplayMode::Ascii, *this);
}

void TFormTerminal::TerminalRx_1byteHex(std::uint8_t d) { rx_.ShowHex(d, *this); }

void TFormTerminal::TerminalRxBufClear() { rx_.ClearLine(); }

void TFormTerminal::FormCreate() { ClearButtonClick(); }

void TFormTerminal::ClearButtonClick() {
  // Queued received text is written before clearing, so it cannot reappear in the cleared log
  // afterwards.
  TerminalRxFlush();
  RichEdit1->clear();
  QTextCursor c(RichEdit1->document());
  // After clearing, the document holds an empty line and the cursor is at its start.
  c.insertBlock();
  RichEdit1->moveCursor(QTextCursor::Start);
}

// ---- Sending ----

void TFormTerminal::UpdateHistory(const QString &command) {
  QStringList items;
  for (int i = 0; i < CommandComboBox->count(); ++i) items.append(CommandComboBox->itemText(i));
  items = kx::terminal::UpdatedHistory(items, command);
  CommandComboBox->clear();
  CommandComboBox->addItems(items);
  CommandComboBox->setCurrentIndex(0);
}

// The writer is checked first, so its note, not the closed-port note, explains a refusal while it
// works; every refusal leaves a note in the log.
bool TFormTerminal::SendRefused() {
  if (WriteHoldsPort()) {
    Note(kWriterHoldsNote);
    return true;
  }
  if (!PortIsOpen()) {
    Note(kPortClosedNote);
    return true;
  }
  return false;
}

void TFormTerminal::SendButtonClick() {
  const QString command = CommandComboBox->currentText();
  if (SendRefused()) return;
  // In HEX mode the command starts on a new line, so it is not appended to an unfinished hex row.
  if (TerminalTypeItemIndex() == 1) {
    TerminalRxFlush();
    QTextCursor c(RichEdit1->document());
    c.movePosition(QTextCursor::End);
    c.insertBlock();
  }
  AppendEntry(command, kSentColour);
  rx_.ResetHexColumn();
  // The text is converted with toLatin1, which turns characters outside Latin-1 into "?", and CR
  // LF follows as a separate block.
  if (TCommX *port = Port()) port->TransString(command.toLatin1());
  Transmit(QByteArrayLiteral("\r\n"));
  UpdateHistory(command);
}

void TFormTerminal::SendHEXButtonClick() {
  using Status = kx::terminal::HexCommand::Status;
  const QString command = CommandComboBox->currentText();
  // Parsed before the port checks, so a malformed command gets its message box even on a closed
  // port; NoBytes returns without a word.
  const kx::terminal::HexCommand parsed = kx::terminal::ParseHexCommand(command);
  switch (parsed.status) {
    case Status::Ok:
      break;
    case Status::TooLong:
    case Status::TooManyBytes:
      kx::MessageBox(this, QStringLiteral("Send HEX takes at most %1 characters and %2 bytes. Nothing was sent.")
                               .arg(kx::terminal::HexCommand::kMaxChars)
                               .arg(kx::terminal::HexCommand::kMaxBytes));
      return;
    case Status::Invalid:
      kx::MessageBox(this, QStringLiteral("Send HEX does not understand \"%1\": \"%2\" is not a hex digit, space or "
                                          "TAB. Nothing was sent.")
                               .arg(command, command.mid(parsed.invalidAt, 1)));
      return;
    case Status::NoBytes:
      return;
  }
  if (SendRefused()) return;
  AppendEntry(command, kSentColour);
  rx_.ResetHexColumn();
  Transmit(parsed.bytes);
  UpdateHistory(command);
}

// ---- Saving the log ----

bool TFormTerminal::RunSaveDialog(int filterIndex, const QString &suffix, QString *path) {
  const QStringList filters = SaveDialog1->nameFilters();
  // filterIndex counts from 1; value() gives an empty filter for an index out of range.
  SaveDialog1->selectNameFilter(filters.value(filterIndex - 1));
  SaveDialog1->setDefaultSuffix(suffix);
  if (SaveDialog1->exec() != QDialog::Accepted) return false;
  *path = SaveDialog1->selectedFiles().value(0);
  // False on Cancel or when no file was chosen, and nothing is written.
  return !path->isEmpty();
}

void TFormTerminal::WriteFile(const QString &path, const QByteArray &data) {
  // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed write
  // leaves an existing log as it was; the failure is thrown to the caller.
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size() || !f.commit())
    throw kx::EFileError(QStringLiteral("Cannot write \"%1\": %2").arg(path, f.errorString()));
}

void TFormTerminal::TxtLogSaveButtonClick() {
  QString path;
  if (!RunSaveDialog(2, QStringLiteral("log"), &path)) return;
  // Queued received text is written first, so the saved log includes it.
  TerminalRxFlush();
  WriteFile(path, kx::terminal::PlainTextLog(*RichEdit1->document()));
}

void TFormTerminal::RtfLogSaveButtonClick() {
  QString path;
  if (!RunSaveDialog(1, QStringLiteral("rtf"), &path)) return;
  TerminalRxFlush();
  kx::terminal::RtfFonts fonts;
  fonts.text = QFontInfo(logFont_).family();
  fonts.symbol = QFontInfo(markerFont_).family();
  if (!fonts.symbol.startsWith(QLatin1String("Webdings"))) fonts.symbolAlternative = QStringLiteral("Webdings");
  // The Dingbats faces draw "~" as the heavy double comma ornament.
  if (fonts.symbol.startsWith(QLatin1String("D050000L")) || fonts.symbol.startsWith(QLatin1String("Dingbats")))
    fonts.markerUnicode = 0x275E;
  // 13 px at 96 dpi is 9.75 pt, or 19.5 half-points, which qRound makes 20.
  fonts.halfPoints = qRound(kLogFontPixels * 72.0 / 96.0 * 2.0);
  WriteFile(path, kx::terminal::RtfLog(*RichEdit1->document(), fonts));
}

// ---- Sending files ----

void TFormTerminal::SendFileSelectButtonClick() {
  // The filter is reset to the first one, "*.txt", on every opening.
  OpenDialog1->selectNameFilter(OpenDialog1->nameFilters().value(0));
  if (OpenDialog1->exec() != QDialog::Accepted) return;
  const QString path = OpenDialog1->selectedFiles().value(0);
  if (!path.isEmpty()) SendFileEdit->setText(path);
}

void TFormTerminal::FileSendStartButtonClick() { SendFile(false); }

void TFormTerminal::SendFile(bool timed) {
  const QString path = SendFileEdit->text();
  // A path that is not an existing file does nothing, without a message.
  if (!QFileInfo(path).isFile()) return;
  QFile f(path);
  // Read errors are thrown before the port checks, so they surface even with the port closed.
  if (!f.open(QIODevice::ReadOnly)) throw kx::EFileError(QStringLiteral("Cannot open \"%1\": %2").arg(path, f.errorString()));
  const QByteArray content = f.readAll();
  if (f.error() != QFileDevice::NoError)
    throw kx::EFileError(QStringLiteral("Cannot read \"%1\": %2").arg(path, f.errorString()));
  f.close();
  if (SendRefused()) return;
  // This sending keeps its own lines: a timer tick during the pause below may start
  // another sending of the file, after which this one goes on where it stopped.
  // It ends when the port is closed or another user takes it during a pause.
  const int epoch = portEpoch_;
  const std::vector<kx::terminal::FileLine> lines = kx::terminal::SplitSendFile(content);
  for (const kx::terminal::FileLine &line : lines) {
    if (epoch != portEpoch_ || !PortIsOpen()) {
      // A timed sending's stop has its note already.
      if (!timed)
        Note(QStringLiteral("; File Send stopped: %1")
                      .arg(epoch != portEpoch_ ? portEpochReason_ : QStringLiteral("the COM port is closed")));
      return;
    }
    // Lines marked not to be sent are still shown in the log, in the file colour.
    if (line.send) Transmit(line.text + QByteArrayLiteral("\r\n"));
    InsertLineEntry(QString::fromLatin1(line.text), kFileColour);
    kx::Sleep(100);
    // Other events run here, including clicks and timer ticks that change portEpoch_ or the port,
    // which is why the loop checks both before each line.
    QCoreApplication::processEvents();
  }
}

void TFormTerminal::TimerSendTimeEditExit() {
  // The edit is rewritten with the period actually used, so what it shows matches Tag.
  const int period = kx::terminal::SendPeriodFromText(TimerSendTimeEdit->text());
  TimerSendTimeEdit->setText(QString::number(period));
  SendTimer->Tag = period;
}

void TFormTerminal::TimerSendButtonClick() {
  if (SendTimer->isActive())
    TimerSendStop();
  else
    TimerSendStart();
}

void TFormTerminal::TimerSendStart() {
  if (!QFileInfo(SendFileEdit->text()).isFile()) return;
  if (const QString run = RunHoldingPort(); !run.isEmpty()) {
    Note(QStringLiteral("; Timer Send not started: %1 holds the port").arg(run));
    return;
  }
  if (!PortIsOpen()) {
    Note(QStringLiteral("; Timer Send not started: the COM port is closed"));
    return;
  }
  TimerSendButton->setText(QStringLiteral("Timer Send End"));
  // A 1 ms first interval sends the file almost at once; the tick then sets the real period, so
  // 120 becomes 120000 ms.
  SendTimer->start(1);
}

void TFormTerminal::TimerSendStop() {
  TimerSendButton->setText(QStringLiteral("Timer Send Start"));
  SendTimer->stop();
}

void TFormTerminal::StopTimedSending(const QString &reason) {
  // Returns quietly when no timed sending runs, so each stop is noted once.
  if (!SendTimer->isActive()) return;
  TimerSendStop();
  Note(QStringLiteral("; Timer Send stopped: %1").arg(reason));
}

void TFormTerminal::PortTakenBy(const QString &user) {
  const QString reason = QStringLiteral("%1 takes the port").arg(user);
  // Raising the epoch stops a file sending in progress at its next line.
  ++portEpoch_;
  portEpochReason_ = reason;
  StopTimedSending(reason);
}

void TFormTerminal::SendTimerTimer() {
  // Set on every tick, so a period changed in the edit applies from the next tick.
  SendTimer->setInterval(SendTimer->Tag * 1000);
  // Sent only into the terminal's own dialogue on an open port.
  if (const QString run = RunHoldingPort(); !run.isEmpty()) {
    StopTimedSending(QStringLiteral("%1 holds the port").arg(run));
    return;
  }
  if (!PortIsOpen()) {
    StopTimedSending(QStringLiteral("the COM port is closed"));
    return;
  }
  try {
    SendFile(true);
  } catch (const kx::EFileError &) {
    // Stopped before the error box, so that its event loop starts no further tick.
    StopTimedSending(QStringLiteral("the file cannot be read"));
    // Rethrown, so the caller still reports the file error.
    throw;
  }
}

// ---- The port ----

TCommX *TFormTerminal::Port() const { return links_.port; }

kx::PortLease &TFormTerminal::Lease(TCommX &port) {
  // A new lease is made only when none exists or it belongs to a different port.
  if (!lease_ || lease_->Port() != &port) lease_ = std::make_unique<kx::PortLease>(port);
  return *lease_;
}

bool TFormTerminal::WriteHoldsPort() const { return links_.receiver && links_.receiver->WriteHoldsPort(); }

bool TFormTerminal::PortIsOpen() const {
  const TCommX *port = Port();
  return port && port->IsOpen();
}

QString TFormTerminal::RunHoldingPort() const { return links_.receiver ? links_.receiver->PortHolder() : QString(); }

QString TFormTerminal::PortRefusal(const QString &action) const {
  return links_.receiver ? links_.receiver->PortRefusal(action) : QString();
}

void TFormTerminal::OpenButtonClick() {
  // The version check opens the port through here, its flag already set.
  // The writer's frames would meet the terminal's settings and bytes mid-flash.
  if (const QString refusal = PortRefusal(QStringLiteral("COM Open")); !refusal.isEmpty()) {
    kx::MessageBox(this, refusal);
    return;
  }
  // Taking over from a run stops file sendings and timed sending first.
  if (const QString holder = RunHoldingPort(); !holder.isEmpty()) PortTakenBy(holder);
  OpenButton->setEnabled(false);
  CloseButton->setEnabled(true);
  TCommX *port = Port();
  // The buttons are already switched, so with no port "COM Close" is still the way back.
  if (!port) return;
  // Whoever holds the port (the version check, the writer) gives it up first.
  kx::PortLease &lease = Lease(*port);
  // A 200 ms pause follows only when TakeOver returns true.
  if (lease.TakeOver()) kx::Sleep(200);
  port->SetStopBit(csb1);
  // The terminal always opens at 115200 bit/s with one stop bit and no flow control.
  port->SetBitRate(115200);
  port->SetFlowCtrl(cfcNone);
  // On failure the error goes to the caller; the buttons stay as they are, so
  // that "COM Close" brings everything back.
  lease.Open();
  kx::Sleep(500);
  SetSendButtonsEnabled(true);
}

void TFormTerminal::CloseButtonClick() {
  // The writer's blocks and their echoes would break off mid-flash.
  if (const QString refusal = PortRefusal(QStringLiteral("COM Close")); !refusal.isEmpty()) {
    kx::MessageBox(this, refusal);
    return;
  }
  // The epoch is raised before the 500 ms wait, so a file sending whose pause runs events during
  // it ends with this reason.
  ++portEpoch_;
  portEpochReason_ = QStringLiteral("COM Close");
  StopTimedSending(QStringLiteral("COM Close"));
  kx::Sleep(500);
  if (TCommX *port = Port()) Lease(*port).Close();
  CloseButton->setEnabled(false);
  OpenButton->setEnabled(true);
  SetSendButtonsEnabled(false);
}

// Port state is read from the buttons, which OpenButtonClick, CloseButtonClick, TerminalDisconnect
// and ShowPortOpen keep in step.
bool TFormTerminal::Listening() const { return CloseButton->isEnabled(); }

void TFormTerminal::ShowPortOpen(bool open) {
  // Only the open and close buttons change; the send buttons stay as they are.
  OpenButton->setEnabled(!open);
  CloseButton->setEnabled(open);
}

void TFormTerminal::TerminalDisconnect(const QString &message) {
  // Shown in the window's text colour and without a marker, unlike received text.
  InsertLineEntry(message, palette().color(QPalette::WindowText), false);
  ++portEpoch_;
  portEpochReason_ = QStringLiteral("the COM port was disconnected");
  StopTimedSending(portEpochReason_);
  // Unlike "COM Close" there is no line left to wait for.
  if (TCommX *port = Port()) Lease(*port).Lost();
  CloseButton->setEnabled(false);
  OpenButton->setEnabled(true);
  SetSendButtonsEnabled(false);
}

bool TFormTerminal::Transmit(const QByteArray &bytes) {
  TCommX *port = Port();
  // False when there is no port; the callers in this file ignore the result.
  return port && port->TransBlock(bytes.constData(), static_cast<int>(bytes.size()));
}
