#include "main/UnitMain.h"

#include <cstring>

#include <QCloseEvent>
#include <QFocusEvent>
#include <algorithm>
#include <QApplication>
#include <QCoreApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QThread>
#include <QTimer>

#include "comm/CommX.h"
#include "receiver/LogTexts.h"
#include "receiver/UpdatePlan.h"
#include "receiver/OpenWriteMark.h"
#include "receiver/WriteRun.h"
#include "digidec/Deployment.h"
#include "digidec/RunRecord.h"
#include "main/Wiring.h"
#include "platform/Dialogs.h"
#include "platform/Signals.h"
#include "platform/serial/PortMap.h"

TFormMain *FormMain = nullptr;
TMainLinks MainLinks;

using kx::PixelFont;
namespace colors = kx::colors;

namespace {
const QString kTahoma = QStringLiteral("Tahoma");
constexpr int kBigFont = 21;
constexpr int kVersionFont = 15;

template <typename W>
W *Place(W *w, int left, int top, int width = -1, int height = -1) {
  if (width < 0) {
    w->adjustSize();
    w->move(left, top);
  } else {
    w->setGeometry(left, top, width, height < 0 ? w->sizeHint().height() : height);
  }
  return w;
}

}  // namespace

QString TFormMain::ProductCaption() { return QStringLiteral("KX7391Updater  (Nov. 2025 Fixed)"); }

TFormMain::TFormMain(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("FormMain"));
  setWindowTitle(ProductCaption());
  setFont(PixelFont(kTahoma, 13));
  resize(503, 418);
  move(0, 0);
  BuildControls();
  kx::EnterPressesFocusedButton(this);
  // A failed save interrupts nothing: its box is shown after the handler under way.
  log_.saveFailed = [](const QString &message) {
    if (QThread::currentThread()->loopLevel() > 0)
      QTimer::singleShot(0, QCoreApplication::instance(), [message] { kx::ErrorBox(message); });
    else
      kx::ErrorBox(message);
  };
  // The same for a row of the record file: the row is kept and goes with the next one.
  writeRecords_.failed = [this](const QString &message) {
    LogFileAdd(message);
    if (QThread::currentThread()->loopLevel() > 0)
      QTimer::singleShot(0, QCoreApplication::instance(), [message] { kx::ErrorBox(message); });
    else
      kx::ErrorBox(message);
  };
  kx::WireWindows(*this);
  InstallPortListeners();
}

TFormMain::~TFormMain() = default;

void TFormMain::BuildControls() {
  const QFont big = PixelFont(kTahoma, kBigFont);
  const QFont version = PixelFont(kTahoma, kVersionFont);

  Step01Label = kx::WrappedLabel(new QLabel(QStringLiteral("Step 1 :  Connect PC to Receiver's AUX1(RS-232C)."), this), 8, 8, 470, 31);
  Step02Label = Place(new QLabel(QStringLiteral("Step 2 :  Enter Receiver's Serial Number."), this), 8, 48);
  SerialNumberEdit = Place(new QLineEdit(this), 262, 38, 123, 33);
  SerialNumberEdit->setFont(big);
  Step03Label = new kx::TClickLabel(QStringLiteral("Step 3 :  Power on via rear switch. Wait 10 sec."), this);
  kx::WrappedLabel(Step03Label, 8, 77, 470, 32);
  Step04Label = kx::WrappedLabel(new QLabel(QStringLiteral("Step 4 :  Click [COM Search] , select COM port."), this), 8, 103, 403, 34);
  ComSearchButton = Place(new QPushButton(QStringLiteral("COM Search"), this), 48, 132, 105, 25);
  Label1 = Place(new QLabel(QStringLiteral("COM:"), this), 180, 135);
  ComPortComboBox = new QComboBox(this);
  ComPortComboBox->setEditable(false);
  ComPortComboBox->setGeometry(218, 134, 260, ComPortComboBox->sizeHint().height());
  Step05Label = kx::WrappedLabel(new QLabel(QStringLiteral("Step 5 :  Click [VersionCheck] ."), this), 8, 164, 403, 34);
  ConnectTestBitBtn = Place(new kx::TButton(QStringLiteral("VersionCheck"), this), 120, 196, 169, 41);
  ConnectTestBitBtn->setFont(big);
  AbortButton = Place(new QPushButton(QStringLiteral("Abort"), this), 307, 212, 65, 17);
  AbortButton->setEnabled(false);
  Memo1 = Place(new QPlainTextEdit(this), 295, 164, 225, 83);
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo1->hide();
  MainVerLabel = Place(new QLabel(this), 16, 255);
  DecorderVerLabel = Place(new QLabel(this), 143, 255);
  PanelVerLabel = Place(new QLabel(this), 259, 255);
  DigiDecVerLabel = Place(new QLabel(this), 383, 255);
  for (QLabel *l : {MainVerLabel, DecorderVerLabel, PanelVerLabel, DigiDecVerLabel}) {
    l->setFont(version);
    l->setMinimumWidth(120);
  }
  DigiDecVerLabel->hide();
  DigiDecCoutionLabel = kx::WrappedLabel(new QLabel(QStringLiteral("Always update DigiDec!"), this), 392, 248, 87, 32);
  DigiDecCoutionLabel->hide();
  MainBoardBitBtn = Place(new kx::TButton(QStringLiteral("MainBoard"), this), 16, 280, 121, 73);
  DecoderBitBtn = Place(new kx::TButton(QStringLiteral("Decoder"), this), 143, 280, 113, 73);
  PanelBitBtn = Place(new kx::TButton(QStringLiteral("Panel"), this), 262, 280, 110, 73);
  DigiDecBitBtn = Place(new kx::TButton(QStringLiteral("DigiDec"), this), 383, 280, 112, 73);
  for (kx::TButton *b : {MainBoardBitBtn, DecoderBitBtn, PanelBitBtn, DigiDecBitBtn}) {
    b->setFont(big);
    b->setEnabled(false);
  }
  // The words sit in the gap under their buttons, in the window's text colour: they
  // speak where the caption colour alone would not.
  MainWordLabel = Place(new QLabel(this), 16, 354, 121, 22);
  DecoderWordLabel = Place(new QLabel(this), 143, 354, 113, 22);
  PanelWordLabel = Place(new QLabel(this), 262, 354, 110, 22);
  DigiDecWordLabel = Place(new QLabel(this), 383, 354, 112, 22);
  CheckWordLabel = Place(new QLabel(this), 120, 237, 169, 18);
  for (QLabel *l : {MainWordLabel, DecoderWordLabel, PanelWordLabel, DigiDecWordLabel, CheckWordLabel})
    l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  ColorClearButton = Place(new QPushButton(QStringLiteral("Clear Button Color"), this), 16, 383, 123, 27);
  ColorClearButton->setEnabled(false);
  TerminalButton = Place(new QPushButton(QStringLiteral("Terminal"), this), 145, 385, 101, 25);
  TerminalButton->hide();
  CommX1 = new TCommX(this);
  CommX1->setObjectName(QStringLiteral("CommX1"));
  CommX1->SetFlowCtrl(cfcNone);
  VersionDialogue1 = new kx::VersionDialogue(
      *CommX1, *this, {[this](const QString &t) { LogFileAdd(t); }, [this] { LogFileSave(3); }}, this);
  ConnectTestTimer = VersionDialogue1->Timer();
  CommX1->OnReceive = [this](QObject *sender, int size) { CommX1Receive(sender, size); };
  CommX1->OnDisconnect = [this](QObject *sender) { CommX1Disconnect(sender); };

  const char *names[] = {"Step01Label", "Step02Label", "SerialNumberEdit", "Step03Label", "Step04Label",
                         "ComSearchButton", "Label1", "ComPortComboBox", "Step05Label", "ConnectTestBitBtn",
                         "AbortButton", "Memo1", "MainVerLabel", "DecorderVerLabel", "PanelVerLabel",
                         "DigiDecVerLabel", "DigiDecCoutionLabel", "MainBoardBitBtn", "DecoderBitBtn",
                         "PanelBitBtn", "DigiDecBitBtn", "ColorClearButton", "TerminalButton",
                         "MainWordLabel", "DecoderWordLabel", "PanelWordLabel", "DigiDecWordLabel",
                         "CheckWordLabel"};
  QWidget *widgets[] = {Step01Label, Step02Label, SerialNumberEdit, Step03Label, Step04Label, ComSearchButton,
                        Label1, ComPortComboBox, Step05Label, ConnectTestBitBtn, AbortButton, Memo1,
                        MainVerLabel, DecorderVerLabel, PanelVerLabel, DigiDecVerLabel, DigiDecCoutionLabel,
                        MainBoardBitBtn, DecoderBitBtn, PanelBitBtn, DigiDecBitBtn, ColorClearButton,
                        TerminalButton, MainWordLabel, DecoderWordLabel, PanelWordLabel, DigiDecWordLabel,
                        CheckWordLabel};
  for (size_t i = 0; i < std::size(names); ++i) widgets[i]->setObjectName(QLatin1String(names[i]));
  ConnectTestTimer->setObjectName(QStringLiteral("ConnectTestTimer"));

  // What assistive tools call the controls whose text does not name them.
  const std::pair<QWidget *, const char *> accessible[] = {
      {SerialNumberEdit, "Receiver's serial number"}, {ComSearchButton, "COM Search"},
      {ComPortComboBox, "COM port"},                   {ConnectTestBitBtn, "VersionCheck"},
      {AbortButton, "Abort VersionCheck"},             {Memo1, "Serial ports found"},
      {MainBoardBitBtn, "MainBoard"},                  {DecoderBitBtn, "Decoder"},
      {PanelBitBtn, "Panel"},                          {DigiDecBitBtn, "DigiDec"},
      {MainWordLabel, "MainBoard state"},              {DecoderWordLabel, "Decoder state"},
      {PanelWordLabel, "Panel state"},                 {DigiDecWordLabel, "DigiDec state"},
      {CheckWordLabel, "VersionCheck state"},          {ColorClearButton, "Clear Button Color"},
      {TerminalButton, "Terminal"}};
  for (const auto &[w, name] : accessible) w->setAccessibleName(QString::fromUtf8(name));
  // A drop-down is named by its entry: what it is for goes in its description.
  ComPortComboBox->setAccessibleDescription(QStringLiteral("COM port"));

  // Focus order; labels take no focus.
  for (QLabel *w : {Step01Label, Step02Label, static_cast<QLabel *>(Step03Label), Step04Label, Label1, Step05Label,
                     MainVerLabel, DecorderVerLabel, PanelVerLabel, DigiDecVerLabel, DigiDecCoutionLabel,
                     MainWordLabel, DecoderWordLabel, PanelWordLabel, DigiDecWordLabel, CheckWordLabel})
    w->setFocusPolicy(Qt::NoFocus);
  QWidget *order[] = {ComPortComboBox, Memo1, ComSearchButton, TerminalButton, ColorClearButton, MainBoardBitBtn,
                      DecoderBitBtn, PanelBitBtn, DigiDecBitBtn, ConnectTestBitBtn, AbortButton, SerialNumberEdit};
  for (size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
  ComPortComboBox->setFocus();

  connect(Step03Label, &kx::TClickLabel::clicked, this, &TFormMain::Step03LabelClick);
  connect(ColorClearButton, &QPushButton::clicked, this, &TFormMain::ColorClearButtonClick);
  connect(TerminalButton, &QPushButton::clicked, this, &TFormMain::TerminalButtonClick);
  connect(MainBoardBitBtn, &QPushButton::clicked, this, &TFormMain::MainBoardBitBtnClick);
  connect(DecoderBitBtn, &QPushButton::clicked, this, &TFormMain::DecoderBitBtnClick);
  connect(PanelBitBtn, &QPushButton::clicked, this, &TFormMain::PanelBitBtnClick);
  connect(DigiDecBitBtn, &QPushButton::clicked, this, &TFormMain::DigiDecBitBtnClick);
  SerialNumberEdit->installEventFilter(this);
  // Enter takes the number as leaving the field does: a barcode scanner ends with it.
  connect(SerialNumberEdit, &QLineEdit::returnPressed, this, &TFormMain::SerialNumberEditExit);
  ConnectTestBitBtn->installEventFilter(this);
  connect(ComSearchButton, &QPushButton::clicked, this, &TFormMain::ComSearchButtonClick);
  connect(ConnectTestBitBtn, &QPushButton::clicked, this, &TFormMain::ConnectTestBitBtnClick);
  connect(AbortButton, &QPushButton::clicked, this, &TFormMain::AbortButtonClick);
  connect(VersionDialogue1, &kx::VersionDialogue::GaveUp, this, &TFormMain::ConnectTestGiveUp);
  // A pick by the user only: a selection made by code does not count as a change.
  connect(ComPortComboBox, &QComboBox::activated, this, &TFormMain::ComPortComboBoxChange);
}

void TFormMain::InstallPortListeners() {
  // In this order, one entry per listening window: the SH writer while its run is in
  // progress, the terminal while its "COM Close" is enabled, the version check while
  // CheckRunning().
  const auto call = [](const auto &f) { return f && f(); };
  PortListeners = {
      {[call] { return call(MainLinks.writerRunning); },
       [](std::uint8_t d) {
         if (MainLinks.writerReceive) MainLinks.writerReceive(d);
       }},
      {[call] { return call(MainLinks.terminalListening); },
       [](std::uint8_t d) {
         if (MainLinks.terminalReceive) MainLinks.terminalReceive(d);
       }},
      {[this] { return CheckRunning(); }, [this](std::uint8_t d) { ConnectTestCommReceive(d); }},
  };
}

void TFormMain::LogFileAdd(const QString &text) { log_.Add(text); }
void TFormMain::LogFileSave(int which) { log_.Save(which); }
void TFormMain::LogFileOpen(int which) { log_.Open(which); }

void TFormMain::SettleOrphanedDigiDecRuns(const QString &serial) {
  // A tool that outlived its updater (killed, crashed) wrote on; its own log tells how
  // that run ended, which is recorded now as the run would have recorded it.
  const QString toolDir = kx::digidec::ToolDirectory();
  for (int guard = 0; guard < 16; ++guard) {
    const std::optional<kx::digidec::OrphanedRun> orphan = kx::digidec::LookForOrphanedRun(toolDir, serial);
    if (!orphan) return;
    using R = kx::digidec::OrphanedRun::Result;
    if (orphan->result == R::StillRunning) {
      const QString text = QStringLiteral("The DigiDec writer tool started at %1 for %2 (process %3) is still "
                                          "running after its updater ended. Wait until it has ended before "
                                          "writing the DigiDec board again.")
                               .arg(kx::digidec::RunTimeText(orphan->started), serial)
                               .arg(orphan->pid);
      LogFileAdd(text);
      LogFileSave(3);
      kx::MessageBox(this, text);
      return;
    }
    // A result that cannot be read leaves the interrupted-write message to speak.
    if (orphan->result == R::Unreadable) return;
    for (const QString &m : orphan->messages) LogFileAdd(QStringLiteral(" WriterCmd [") + m + QStringLiteral("]"));
    kx::RecordSettledRun(serial, kx::kDigiDec,
                         orphan->result == R::Written ? kx::WriteResult::Written : kx::WriteResult::Failed,
                         {[this](const QString &t) { LogFileAdd(t); }, [this] { LogFileSave(3); }, &writeRecords_,
                          [this](const QString &t) { LogFileAdd(t); }});
    if (!kx::digidec::SettleOrphanedRun(*orphan)) return;
  }
}

void TFormMain::ReportInterruptedWrite(const QString &serial) {
  SettleOrphanedDigiDecRuns(serial);
  const kx::OpenWritesLook look = kx::LookForOpenWrites(serial);
  if (!look.error.isEmpty()) {
    // The log's own save reports that it cannot be used; the look only says what it missed.
    LogFileAdd(QStringLiteral("The last write of ") + serial + QStringLiteral(" could not be looked up: ") +
               look.error);
    LogFileSave(3);
  }
  if (look.interrupted.isEmpty()) return;
  QStringList messages;
  for (const kx::InterruptedWrite &w : look.interrupted) {
    messages.append(kx::InterruptedWriteMessage(w));
    LogFileAdd(messages.last());
  }
  LogFileSave(3);
  kx::MessageBox(this, messages.join(u'\n'));
}

void TFormMain::FormCreate() {
  LogFileOpen(kx::OperationLog::kMain);
  LogFileAdd(QString());
  LogFileAdd(QStringLiteral("===== ") + ProductCaption() + QStringLiteral(" ====="));
  MakeExeAndA57();
  // The unrestricted mode: a marker file in the working directory, tested by existence only.
  if (QFileInfo::exists(QStringLiteral("KX7391Updater_old.txt"))) {
    RestrictedType = 0;
    setWindowTitle(windowTitle() + QStringLiteral(" ."));
  } else {
    RestrictedType = 1;
  }
  ComSearchButtonClick();
  if (RestrictedType == 0) {
    MainBoardBitBtn->setEnabled(true);
    DecoderBitBtn->setEnabled(true);
    PanelBitBtn->setEnabled(true);
  }
}

void TFormMain::FormDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  LogFileAdd(QStringLiteral("===== KX7391Updater.exe Close ====="));
  LogFileSave(3);
}

bool TFormMain::FormCloseQuery() {
  const QList<kx::WriteRun *> runs = Receiver.LiveRuns();
  if (runs.isEmpty()) return true;
  // A DigiDec tool that shows signs of life is never cut: only a hung one may be stopped.
  for (const kx::WriteRun *run : runs) {
    if (run->Board() != kx::kDigiDec || !run->Engine() || run->Engine()->MayInterrupt()) continue;
    LogFileAdd(QStringLiteral("FormMain cannot be closed because it is currently running."));
    LogFileSave(3);
    kx::MessageBox(this, QStringLiteral("It cannot be closed because it is currently running."));
    return false;
  }
  // One question for every live run, saying what Yes does to each board now.
  QStringList parts;
  for (const kx::WriteRun *run : runs) {
    if (run->Board() == kx::kDigiDec) {
      parts.append(MainLinks.digiDecStopText ? MainLinks.digiDecStopText()
                                             : QStringLiteral("The DigiDec writer tool may be hung. Closing "
                                                              "stops it: the board may be left unwritten."));
    } else if (run->EraseHasBegun()) {
      parts.append(QStringLiteral("An SH write of the %1 is running. Closing KX7391Updater aborts it and leaves "
                                  "the board unwritten: write it again.")
                       .arg(kx::BoardName(run->Board())));
    } else {
      parts.append(QStringLiteral("An SH write of the %1 is running; nothing has been erased yet. Closing "
                                  "KX7391Updater aborts it and leaves the board as it was.")
                       .arg(kx::BoardName(run->Board())));
    }
  }
  LogFileAdd(QStringLiteral("FormMain close asked during %1 run(s)").arg(runs.size()));
  LogFileSave(3);
  const QString question = parts.join(QStringLiteral("\n\n")) +
                           (runs.size() > 1 ? QStringLiteral("\n\nEnd them all and close?")
                                            : QStringLiteral("\n\nEnd it and close?"));
  if (!kx::AskYesNo(this, question)) {
    LogFileAdd(QStringLiteral("FormMain not closed: the run goes on"));
    LogFileSave(3);
    return false;
  }
  // Each ends exactly as its own Abort or stop ends it, its lines and colours included.
  for (kx::WriteRun *run : Receiver.LiveRuns()) run->Interrupt();
  return true;
}

void TFormMain::TerminationRequested() {
  LogFileAdd(kx::logtext::TerminationSignal());
  LogFileSave(3);
  // The system is going down: every run ends as the close question's Yes ends it, unasked.
  for (kx::WriteRun *run : Receiver.LiveRuns()) run->Interrupt();
  close();
}

void TFormMain::WatchSignals() {
  // A logout or Ctrl+C: every run ends as the close question's Yes ends it.
  kx::OnTerminationSignal([this] { TerminationRequested(); });
  // The terminal it was started from went away: no run is cut for it.
  kx::OnHangUpSignal([this] { HangUpRequested(); });
}

void TFormMain::HangUpRequested() {
  LogFileAdd(QStringLiteral("Hang-up signal received: KX7391Updater ends once every run has ended"));
  LogFileSave(3);
  if (!Receiver.RunInProgress()) {
    close();
    return;
  }
  closeWhenRunsEnd_ = true;
  Receiver.runsEnded = [this] {
    if (closeWhenRunsEnd_) QTimer::singleShot(0, this, [this] { close(); });
  };
}

void TFormMain::closeEvent(QCloseEvent *event) {
  // Refused unless the query allows it, also when the query itself fails.
  event->ignore();
  if (FormCloseQuery()) {
    // A number typed but not yet left counts as entered when the window closes; a
    // number the log refuses is shown, and the window closes all the same.
    try {
      SerialNumberEditExit();
    } catch (const std::exception &e) {
      kx::ErrorBox(QString::fromUtf8(e.what()));
    }
    event->accept();
    QCoreApplication::quit();
  }
}

void TFormMain::ColorClearButtonClick() {
  // The board being written keeps its colour until its run ends.
  const int running = MainLinks.writerBoard ? MainLinks.writerBoard() : -1;
  for (int board = 0; board < 4; ++board) {
    if (board == running) continue;
    if (board == kx::kDigiDec && MainLinks.digiDecRunning && MainLinks.digiDecRunning()) continue;
    ShowBoardWord(board, kx::BoardWord::None);
  }
}

void TFormMain::Step03LabelClick() {
  ShowCheckWord(kx::CheckWord::EnabledByHand);
  MainBoardBitBtn->setEnabled(true);
  DecoderBitBtn->setEnabled(true);
  PanelBitBtn->setEnabled(true);
  ColorClearButton->setEnabled(true);
  ColorClearButtonClick();
}

void TFormMain::TerminalButtonClick() {
  if (MainLinks.terminalShow) MainLinks.terminalShow(ComPortComboBox->currentText());
}

bool TFormMain::eventFilter(QObject *watched, QEvent *event) {
  if (watched == SerialNumberEdit && event->type() == QEvent::FocusOut) {
    // Only a move to another control of this window takes the number. A focus lost to
    // another application, a popup or a message box leaves the number being typed.
    switch (static_cast<QFocusEvent *>(event)->reason()) {
      case Qt::MouseFocusReason:
      case Qt::TabFocusReason:
      case Qt::BacktabFocusReason:
      case Qt::ShortcutFocusReason:
        if (const QWidget *next = QApplication::focusWidget(); next && next->window() == this) SerialNumberEditExit();
        break;
      case Qt::ActiveWindowFocusReason:
        // Going on to another of the updater's windows (a writer, the terminal) takes
        // the number as a move inside this window does; another program does not.
        if (const QWidget *active = QApplication::activeWindow();
            active && active != this && MainLinks.isUpdaterWindow && MainLinks.isUpdaterWindow(active))
          SerialNumberEditExit();
        break;
      default: break;
    }
  } else if (watched == ConnectTestBitBtn && event->type() == QEvent::KeyPress) {
    const QString text = static_cast<QKeyEvent *>(event)->text();
    if (text.size() == 1 && text[0].isPrint()) ConnectTestBitBtnKeyPress(text[0]);
  }
  return QWidget::eventFilter(watched, event);
}

void TFormMain::SerialNumberEditExit() {
  const QString serial = SerialNumberEdit->text();
  if (serial == Receiver.SerialNumber()) return;
  // A run's lines and its end belong to the receiver it started for.
  if (const QString refusal = Receiver.SerialChangeRefusal(); !refusal.isEmpty()) {
    SerialNumberEdit->setText(Receiver.SerialNumber());
    LogFileAdd(QStringLiteral("SerialNumber change to ") + serial + QStringLiteral(" refused: ") +
               kx::ReceiverContext::RunName(Receiver.Run()) + QStringLiteral(" is in progress"));
    LogFileSave(3);
    kx::MessageBox(this, refusal);
    return;
  }
  log_.ChangeSerialNumber(serial);
  Receiver.TakeSerialNumber(serial);
  DigiDecBitBtn->setEnabled(kx::ReceiverContext::DigiDecWritable(serial));
  ShowCheckWord(kx::CheckWord::None);
  for (QLabel *l : {MainVerLabel, DecorderVerLabel, PanelVerLabel, DigiDecVerLabel}) l->clear();
  // A new receiver: nothing said of the last one stands, its writes included.
  for (int board = 0; board < 4; ++board) {
    ShowBoardWord(board, kx::BoardWord::None);
  }
  LogFileSave(3);
  ReportInterruptedWrite(serial);
}

void TFormMain::ConnectTestBitBtnKeyPress(QChar key) {
  if (key != u'C') return;
  LogFileAdd(QStringLiteral("Emagency Return to Write enable."));
  LogFileSave(3);
  // From here on the same as the click on the text of step 3.
  Step03LabelClick();
}

namespace {
using kx::BoardWord;

// The caption colour of a word that needs no history of the board.
QColor WordColour(BoardWord word) {
  switch (word) {
    case BoardWord::Update: return colors::Fuchsia;
    case BoardWord::UpToDate:
    case BoardWord::Confirmed: return colors::Green;
    case BoardWord::NoVersion:
    case BoardWord::OtherModel: return colors::GrayText();
    case BoardWord::Writing: return colors::Yellow;
    case BoardWord::Written: return colors::Blue;
    case BoardWord::Failed:
    case BoardWord::LeftUnwritten:
    case BoardWord::Stopped: return colors::Red;
    default: return colors::WindowText();
  }
}
}  // namespace

kx::TButton *TFormMain::BoardButton(int board) const {
  kx::TButton *buttons[] = {MainBoardBitBtn, DecoderBitBtn, PanelBitBtn, DigiDecBitBtn};
  return board >= 0 && board < 4 ? buttons[board] : nullptr;
}

QLabel *TFormMain::BoardWordLabel(int board) const {
  QLabel *labels[] = {MainWordLabel, DecoderWordLabel, PanelWordLabel, DigiDecWordLabel};
  return board >= 0 && board < 4 ? labels[board] : nullptr;
}

void TFormMain::ShowBoardWord(int board, kx::BoardWord word) {
  kx::TButton *button = BoardButton(board);
  if (!button) return;
  QColor colour = WordColour(word);
  switch (word) {
    case BoardWord::Writing: colourBeforeRun_[board] = button->FontColor(); break;
    // The board is as it was before the run.
    case BoardWord::Aborted:
      colour = colourBeforeRun_[board].isValid() ? colourBeforeRun_[board] : button->FontColor();
      break;
    case BoardWord::NotConfirmed: colour = decisionColour_[board]; break;
    default: break;
  }
  button->SetFontColor(colour);
  boardWords_[board] = word;
  // The label's text for the eye, its description for assistive tools ("MainBoard state": "update").
  BoardWordLabel(board)->setText(kx::BoardWordText(word));
  BoardWordLabel(board)->setAccessibleDescription(kx::BoardWordText(word));
  DescribeBoard(board);
}

kx::BoardWord TFormMain::BoardWordOf(int board) const {
  return board >= 0 && board < 4 ? boardWords_[board] : kx::BoardWord::None;
}

void TFormMain::DescribeBoard(int board) {
  QLabel *versions[] = {MainVerLabel, DecorderVerLabel, PanelVerLabel, DigiDecVerLabel};
  QStringList parts;
  if (const QString word = kx::BoardWordText(boardWords_[board]); !word.isEmpty()) parts << word;
  if (const QString plan = versions[board]->text(); !plan.isEmpty()) parts << plan;
  BoardButton(board)->setAccessibleDescription(parts.join(QStringLiteral("; ")));
}

void TFormMain::ShowCheckWord(kx::CheckWord word) {
  QColor colour = colors::WindowText();
  switch (word) {
    case kx::CheckWord::Checking: colour = colors::Yellow; break;
    case kx::CheckWord::Answered:
    case kx::CheckWord::EnabledByHand: colour = colors::Green; break;
    case kx::CheckWord::NoAnswer: colour = colors::Red; break;
    case kx::CheckWord::None: break;
  }
  ConnectTestBitBtn->SetFontColor(colour);
  checkWord_ = word;
  CheckWordLabel->setText(kx::CheckWordText(word));
  CheckWordLabel->setAccessibleDescription(kx::CheckWordText(word));
  ConnectTestBitBtn->setAccessibleDescription(kx::CheckWordText(word));
}

void TFormMain::EvaluateVersions(const kx::VersionAnswer &answer) {
  const kx::PlanResult &plan = Receiver.AcceptAnswer(answer);
  if (plan.otherModel) {
    for (const QString &l : plan.logLines) LogFileAdd(l);
    kx::MessageBox(this, kx::logtext::NotKx7391D());
    for (kx::TButton *b : {MainBoardBitBtn, DecoderBitBtn, PanelBitBtn}) b->setEnabled(RestrictedType == 0);
    for (int board = 0; board < 4; ++board) {
      ShowBoardWord(board, BoardWord::OtherModel);
    }
    return;
  }
  kx::TButton *buttons[] = {MainBoardBitBtn, DecoderBitBtn, PanelBitBtn};
  QLabel *labels[] = {MainVerLabel, DecorderVerLabel, PanelVerLabel};
  const QString texts[] = {plan.mainLabel, plan.decoderLabel, plan.panelLabel};
  DigiDecVerLabel->setText(plan.digiDecLabel);
  // A board written since: the receiver's own answer confirms the write or not.
  const QList<kx::Confirmation> settled = kx::ConfirmWrittenBoards(
      Receiver.SerialNumber(), answer,
      {[this](const QString &t) { LogFileAdd(t); }, [this] { LogFileSave(3); }, &writeRecords_,
       [this](const QString &t) { LogFileAdd(t); }});
  QStringList notConfirmed;
  for (int board = 0; board < 4; ++board) {
    const BoardWord decided = kx::DecisionWord(plan.decision[board]);
    decisionColour_[board] = WordColour(decided);
    if (board == kx::kDigiDec) {
      // Its version is not read: nothing confirms a write of it.
      ShowBoardWord(board, decided);
      break;
    }
    labels[board]->setText(texts[board]);
    labels[board]->adjustSize();
    BoardWord word = decided;
    for (const kx::Confirmation &c : settled) {
      if (c.board != board) continue;
      word = c.confirmed ? BoardWord::Confirmed : BoardWord::NotConfirmed;
      if (!c.confirmed) notConfirmed.append(kx::ConfirmationText(c));
    }
    ShowBoardWord(board, word);
    buttons[board]->setEnabled(true);
    LogFileAdd(plan.logLines[board]);
  }
  DigiDecCoutionLabel->setVisible(plan.cautionVisible);
  LogFileAdd(plan.logLines[kx::kDigiDec]);
  if (!notConfirmed.isEmpty()) kx::MessageBox(this, notConfirmed.join(u'\n'));
}

bool TFormMain::BoardClickAllowed(const QString &logText) {
  LogFileAdd(logText);
  // The number typed is the receiver the board is for.
  SerialNumberEditExit();
  if (!SerialNumberEdit->text().isEmpty()) return true;
  LogFileAdd(QStringLiteral("SerialNumber BRANK!!"));
  LogFileSave(3);
  kx::MessageBox(this, QStringLiteral("SerialNumber is BRANK!!"));
  return false;
}

void TFormMain::OpenShWriter(int board) {
  if (!BoardClickAllowed(kx::logtext::BoardClicked(board))) return;
  if (MainLinks.writerShow) MainLinks.writerShow(board);
  LogFileSave(3);
}

void TFormMain::MainBoardBitBtnClick() { OpenShWriter(kx::kMainBoard); }
void TFormMain::DecoderBitBtnClick() { OpenShWriter(kx::kDecoder); }
void TFormMain::PanelBitBtnClick() { OpenShWriter(kx::kPanel); }

void TFormMain::DigiDecBitBtnClick() {
  if (!BoardClickAllowed(kx::logtext::BoardClicked(kx::kDigiDec))) return;
  if (MainLinks.digiDecShow) MainLinks.digiDecShow();
  LogFileSave(3);
}

void TFormMain::CommX1Receive(QObject *, int ReceiveSize) {
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::max(ReceiveSize, 0)));
  const int got = CommX1->ReceiveBlock(buffer.data(), ReceiveSize);
  // Only what the read delivered is handed on; a listener may change who listens next.
  const std::vector<TPortListener> listeners = PortListeners;
  for (int i = 0; i < got; ++i)
    for (const TPortListener &l : listeners)
      if (l.Listening()) l.Take(buffer[static_cast<std::size_t>(i)]);
}

void TFormMain::CommX1Disconnect(QObject *) {
  const QString message = kx::logtext::PortDisconnected(CommX1->PortNo());
  // Who held the port is asked before anyone reacts, since a reaction (the writer's
  // closing state) changes what the others would answer. The terminal goes first:
  // it only records, while the writer's message box waits for the user.
  const bool writer = MainLinks.writerRunning && MainLinks.writerRunning();
  const bool terminal = MainLinks.terminalListening && MainLinks.terminalListening();
  const bool check = CheckRunning();
  if (terminal && MainLinks.terminalDisconnect) MainLinks.terminalDisconnect(message);
  if (check) ConnectTestCommDisconnect(message);
  if (writer && MainLinks.writerDisconnect) MainLinks.writerDisconnect(message);
}

bool TFormMain::Refused(const QString &refusal) {
  if (refusal.isEmpty()) return false;
  LogFileAdd(QStringLiteral("Refused: ") + refusal);
  LogFileSave(3);
  kx::MessageBox(this, refusal);
  return true;
}

void TFormMain::ShowPortInUse() {
  const QString prefix = QStringLiteral("COM%1(").arg(CommX1->PortNo());
  for (int i = 0; i < ComPortComboBox->count(); ++i)
    if (ComPortComboBox->itemText(i).startsWith(prefix)) ComPortComboBox->setCurrentIndex(i);
}

void TFormMain::ComSearchButtonClick() {
  // The search selects and so reopens a port: not under a write.
  if (Refused(Receiver.PortRefusal(QStringLiteral("COM Search")))) return;
  LogFileAdd(QStringLiteral("[COM SEARCH](FormMain) start"));
  ComPortComboBox->clear();
  Memo1->clear();
  const auto ports = kx::serial::ListPorts();
  if (!ports) {
    LogFileAdd(QStringLiteral("SERIALCOMM open errpr"));
    kx::MessageBox(this, kx::logtext::NoSerialConnection());
  } else if (ports->empty()) {
    LogFileAdd(kx::logtext::NoComPort());
    kx::MessageBox(this, kx::logtext::NoComPort());
  } else {
    for (const kx::serial::PortEntry &p : *ports) Memo1->appendPlainText(p.device);
    const QStringList devices = Memo1->toPlainText().split(QLatin1Char('\n'));
    for (std::size_t i = 0; i < ports->size(); ++i)
      ComPortComboBox->addItem((*ports)[i].portName + QLatin1Char('(') + devices[static_cast<int>(i)] + QLatin1Char(')'));
    ComPortComboBox->setCurrentIndex(ComPortComboBox->count() - 1);
    ComPortComboBoxChange();
  }
  LogFileSave(3);
}

QString TFormMain::PortEntryText() const { return ComPortComboBox->currentText(); }

void TFormMain::ComPortComboBoxChange() {
  // Another device would take the writer's open port away mid-flash.
  if (!Receiver.PortRefusal(QStringLiteral("A change of the COM port")).isEmpty()) {
    ShowPortInUse();
    Refused(Receiver.PortRefusal(QStringLiteral("A change of the COM port")));
    return;
  }
  const QString entry = ComPortComboBox->currentText();
  LogFileAdd(QStringLiteral("COMM select  ") + entry);
  const qsizetype at = entry.indexOf(QStringLiteral("COM"));
  if (at < 0) return;
  QString digits = entry.mid(at + 3);
  if (const qsizetype paren = digits.indexOf(QLatin1Char('(')); paren >= 0) digits.truncate(paren);
  bool ok = false;
  const int number = digits.toInt(&ok);
  // Reopens at the new number when the port is open.
  if (ok && number != 0) CommX1->SetPortNo(number);
}

void TFormMain::ConnectTestBitBtnClick() {
  // Its requests would go out inside the writer's frames.
  if (Refused(Receiver.PortRefusal(QStringLiteral("VersionCheck")))) return;
  LogFileAdd(kx::logtext::VersionTestClicked());
  Receiver.SetCheckHoldsPort(true);
  ConnectTestBitBtn->Tag = 1;
  ShowCheckWord(kx::CheckWord::Checking);
  AbortButton->setEnabled(true);
  for (QLabel *l : {MainVerLabel, DecorderVerLabel, PanelVerLabel, DigiDecVerLabel}) l->clear();
  for (int board = 0; board < 4; ++board) DescribeBoard(board);
  VersionDialogue1->Start([] {
    if (MainLinks.terminalOpen) MainLinks.terminalOpen();
  });
  LogFileSave(3);
}

void TFormMain::ConnectTestCommReceive(std::uint8_t RxData) {
  switch (VersionDialogue1->Receive(RxData)) {
    case kx::VersionLineResult::None:
      return;
    case kx::VersionLineResult::Retry:
      LogFileAdd(kx::logtext::WaitAndRetry());
      LogFileSave(3);
      AbortButtonClick();
      kx::MessageBox(this, QStringLiteral("Receiver not ready yet.  Click [OK] to restart VersionCheck."));
      ConnectTestBitBtnClick();
      return;
    case kx::VersionLineResult::Complete:
      AbortButtonClick();
      ShowCheckWord(kx::CheckWord::Answered);
      EvaluateVersions({rs_tmp, ms_tmp, ds_tmp, ps_tmp});
      return;
  }
}

void TFormMain::ConnectTestGiveUp() {
  AbortButtonClick();
  ShowCheckWord(kx::CheckWord::NoAnswer);
  // No receiver answered: nothing but the serial number speaks for the variant.
  Receiver.ForgetAnswer();
  MainBoardBitBtn->setEnabled(false);
  DecoderBitBtn->setEnabled(false);
  PanelBitBtn->setEnabled(false);
}

// A receiver that went away cannot answer: the check gives up at once.
void TFormMain::ConnectTestCommDisconnect(const QString &message) {
  LogFileAdd(message);
  ConnectTestGiveUp();
}

void TFormMain::AbortButtonClick() {
  LogFileAdd(kx::logtext::VersionTestFinish());
  VersionDialogue1->Stop();
  Receiver.SetCheckHoldsPort(false);
  ConnectTestBitBtn->Tag = 0;
  AbortButton->setEnabled(false);
  if (MainLinks.terminalClose) MainLinks.terminalClose();
  ConnectTestBitBtn->setEnabled(true);
  LogFileSave(3);
}
