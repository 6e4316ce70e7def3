#include "digidec/UnitDigiDec.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QStyle>
#include <QTimer>
#include <cmath>

#include "digidec/Deployment.h"
#include "platform/Dialogs.h"
#include "receiver/ReceiverContext.h"
#include "receiver/UpdatePlan.h"

TFormDigiDec *FormDigiDec = nullptr;

namespace {
const QString kTahoma = QStringLiteral("Tahoma");

QPlainTextEdit *Memo(QWidget *parent, int left, int top, int width, int height) {
  auto *m = new QPlainTextEdit(parent);
  m->setLineWrapMode(QPlainTextEdit::NoWrap);
  m->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  m->setReadOnly(true);
  m->setGeometry(left, top, width, height);
  return m;
}

// The word a run's board state leaves on the main window's DigiDec button while it goes
// on; the run's end gives the last word.
kx::BoardWord RunWord(kx::digidec::DigiDecRunView::Board state) {
  using B = kx::digidec::DigiDecRunView::Board;
  switch (state) {
    case B::Running: return kx::BoardWord::Writing;
    case B::Written: return kx::BoardWord::Written;
    case B::Failed: return kx::BoardWord::Failed;
  }
  return kx::BoardWord::Failed;
}

QProgressBar *Bar(QWidget *parent, int top) {
  auto *b = new QProgressBar(parent);
  b->setRange(0, 100);
  b->setValue(0);
  b->setGeometry(64, top, 321, 17);
  return b;
}

}  // namespace

TFormDigiDec::TFormDigiDec(Links links, QWidget *parent) : QWidget(parent), links_(std::move(links)) {
  setObjectName(QStringLiteral("FormDigiDec"));
  setWindowTitle(QStringLiteral("Digi-Dec"));
  setFont(kx::PixelFont(kTahoma, 13));
  resize(527, 398);
  BuildControls();
  kx::EnterPressesFocusedButton(this);
  FormCreate();
}

TFormDigiDec::~TFormDigiDec() { FormDestroy(); }

void TFormDigiDec::BuildControls() {
  StepD01Label = new QLabel(QStringLiteral("Step 1 :  Power OFF via rear switch. "), this);
  StepD01Label->adjustSize();
  StepD01Label->move(8, 8);
  StepD02Label = new kx::TClickLabel(QStringLiteral("Step 2 :  Connect PC to Receiver's I/Q OUT. "), this);
  kx::WrappedLabel(StepD02Label, 8, 34, 497, 25);
  StepD03Label = kx::WrappedLabel(new QLabel(QStringLiteral("Step 3 :  Power on via rear switch .  Wait 10 sec."), this),
                              8, 65, 497, 32);
  StepD04Label = kx::WrappedLabel(
      new QLabel(QStringLiteral("Step 4 :  Click on  [WRITE START] ; wait for progress bars to finish."), this), 8,
      95, 497, 36);
  Label1 = kx::WrappedLabel(new QLabel(QStringLiteral("(~10min, do not interrupt!) approximately 10 minutes and cannot "
                                                  "be stopped during this time."),
                                   this),
                        64, 111, 236, 48);
  QPalette red = Label1->palette();
  red.setColor(QPalette::WindowText, kx::colors::Red);
  Label1->setPalette(red);
  ExeButton = new QPushButton(QStringLiteral("WRITE START"), this);
  ExeButton->setFont(kx::PixelFont(kTahoma, 16));
  ExeButton->setGeometry(64, 128, 321, 36);
  MessageMemo = Memo(this, 64, 170, 321, 104);
  LogTxtMemo = Memo(this, 391, 128, 138, 186);
  LogTxtMemo->hide();
  ProgressBar1 = Bar(this, 280);
  ProgressBar2 = Bar(this, 297);
  StepD05Label = kx::WrappedLabel(
      new QLabel(QStringLiteral("Step 5 :  When \"Success\" appears, power off via rear switch."), this), 8, 320, 497,
      33);
  BitBtn1 = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), QStringLiteral("OK"), this);
  BitBtn1->setGeometry(288, 349, 97, 41);
  Run = new kx::digidec::DigiDecRun(links_.log, this);
  Run->SetView(this);
  Timer1 = Run->Timer();
  WriterProcess = Run->Process();

  const std::pair<QObject *, const char *> names[] = {
      {StepD01Label, "StepD01Label"}, {StepD02Label, "StepD02Label"}, {StepD03Label, "StepD03Label"},
      {StepD04Label, "StepD04Label"}, {Label1, "Label1"},             {ExeButton, "ExeButton"},
      {MessageMemo, "MessageMemo"},   {LogTxtMemo, "LogTxtMemo"},     {ProgressBar1, "ProgressBar1"},
      {ProgressBar2, "ProgressBar2"}, {StepD05Label, "StepD05Label"}, {BitBtn1, "BitBtn1"},
      {Run, "Run"},                   {Timer1, "Timer1"},             {WriterProcess, "WriterProcess"}};
  for (const auto &[object, name] : names) object->setObjectName(QLatin1String(name));
  const std::pair<QWidget *, const char *> accessible[] = {
      {ExeButton, "WRITE START"},          {MessageMemo, "Writer tool messages"},
      {LogTxtMemo, "Writer tool log"},     {ProgressBar1, "Overall progress"},
      {ProgressBar2, "Progress of the current phase"}, {BitBtn1, "OK"}};
  for (const auto &[w, name] : accessible) w->setAccessibleName(QString::fromUtf8(name));

  connect(StepD02Label, &kx::TClickLabel::clicked, this, &TFormDigiDec::StepD02LabelClick);
  connect(ExeButton, &QPushButton::clicked, this, &TFormDigiDec::ExeButtonClick);
  connect(BitBtn1, &QPushButton::clicked, this, &TFormDigiDec::BitBtn1Click);
}

QString TFormDigiDec::LogTxtPath() { return kx::digidec::DigiDecRun::LogTxtPath(); }

QDateTime TFormDigiDec::FileTimeToLocalDateTime(const QDateTime &fileTime) {
  return kx::digidec::FileTimeToLocalDateTime(fileTime);
}

void TFormDigiDec::FormCreate() {
  // The previous run's log is kept under the time of its last change.
  Run->FormCreate();
  MirrorRun();
}

void TFormDigiDec::FormDestroy() {
  // The engine kills a tool still running with its group as it goes (only when the
  // program ends some other way than by closing its windows, which a live run refuses).
  Run->SetView(nullptr);
}

bool TFormDigiDec::FormCloseQuery() { return EndQuery(this); }

bool TFormDigiDec::EndQuery(QWidget *parent, const std::function<void()> &onRefusal) {
  if (!Run->Running()) return true;
  if (!Run->Hung()) {
    if (onRefusal) onRefusal();
    kx::MessageBox(parent, QStringLiteral("It cannot be closed because it is currently running."));
    return false;
  }
  if (!kx::AskYesNo(parent, HungQuestion())) return false;
  ShutdownStop();
  return true;
}

void TFormDigiDec::ShutdownStop() {
  if (run_)
    run_->Interrupt();
  else
    Run->Stop();
  MirrorRun();
}

QString TFormDigiDec::StopText() const {
  return HungQuestion().section(u'\n', 0, 0) +
         QStringLiteral(" Closing KX7391Updater stops it: the board may be left unwritten and must be written again.");
}

QString TFormDigiDec::HungQuestion() const {
  const double seconds = Run->HungLimit();
  const bool inMinutes = seconds >= 60 && std::fmod(seconds, 60) == 0;
  const double count = inMinutes ? seconds / 60 : seconds;
  const QString unit = inMinutes ? QStringLiteral("minute") : QStringLiteral("second");
  const QString span = QString::number(count) + QLatin1Char(' ') + unit + (count == 1 ? QString() : QStringLiteral("s"));
  return QStringLiteral("The DigiDec writer tool has written nothing for %1 and may be hung.\n"
                        "Stop it? The board may be left unwritten and must be written again.")
      .arg(span);
}

void TFormDigiDec::closeEvent(QCloseEvent *event) {
  event->ignore();
  if (FormCloseQuery()) event->accept();
}

void TFormDigiDec::ExeButtonClick() {
  if (links_.writeAsked) links_.writeAsked();
  // ExeButton stays enabled during a run; the engine refuses a second start.
  if (!run_ && !Run->Running()) {
    // No run without its receiver: the board is written only for a number whose
    // DigiDec board can be written, as its button in the main window is enabled.
    if (const QString refusal = links_.receiver ? kx::WriteRun::Refusal(*links_.receiver, kx::kDigiDec)
                                                : QStringLiteral("No receiver is at hand: nothing can be written.");
        !refusal.isEmpty()) {
      if (links_.log.add) {
        links_.log.add(QStringLiteral("DigiDec[WRITE] clicked"));
        links_.log.add(QStringLiteral("Write refused: ") + refusal);
      }
      if (links_.log.save) links_.log.save();
      kx::MessageBox(this, refusal);
      return;
    }
    run_ = std::make_unique<kx::WriteRun>(
        *links_.receiver, kx::kDigiDec,
        kx::RunOutputs{links_.log.add, links_.log.save, links_.records, [this](const QString &t) {
                         QTimer::singleShot(0, this, [this, t] { kx::MessageBox(this, t); });
                       }});
    run_->SetEngine(Run);
    ShowCaption();
  }
  // The tool folder names the receiver, so that a tool that outlives this updater is
  // found and settled at that number's next use.
  Run->SetSerialNumber(run_ ? run_->SerialNumber() : QString());
  Run->Start();
  // A start the engine refused sent nothing and leaves no record.
  if (run_ && !run_->Began()) run_.reset();
  MirrorRun();
}

// From the moment the run holds the tool folder, before the tool starts: a tool that
// then cannot be started ends "failed".
void TFormDigiDec::ToolStarting() {
  if (!run_ || run_->Began()) return;
  // The two files the tool is given, as they stand in its folder now; one that cannot be
  // read counts as empty.
  const auto read = [](const QString &name) {
    QFile f(kx::digidec::ToolDirectory() + QLatin1Char('/') + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  };
  const QByteArray image = read(kx::digidec::kImageFileName);
  const QByteArray image10 = read(kx::digidec::kImage10FileName);
  run_->Begin({{kx::digidec::kImageFileName, image}, {kx::digidec::kImage10FileName, image10}});
}

void TFormDigiDec::Timer1Timer() { Run->Poll(); }

void TFormDigiDec::WriterLogLineCheck(const QString &line) { Run->WriterLogLineCheck(line); }

void TFormDigiDec::LogLine(const QString &line) { LogTxtMemo->appendPlainText(line); }

void TFormDigiDec::Message(const QString &text) { MessageMemo->appendPlainText(text); }

void TFormDigiDec::Bars(int overall, int phase) {
  ProgressBar1->setValue(overall);
  ProgressBar2->setValue(phase);
}

void TFormDigiDec::BoardState(Board state) {
  MirrorRun();
  if (links_.digiDecBoardWord) links_.digiDecBoardWord(RunWord(state));
}

void TFormDigiDec::ErrorMessage(const QString &text) {
  MirrorRun();
  kx::MessageBox(this, text, QStringLiteral("エラー"), QMessageBox::Critical);
}

void TFormDigiDec::RunEnded(Outcome outcome, const QString &) {
  if (run_) {
    std::unique_ptr<kx::WriteRun> run = std::move(run_);
    const kx::BoardWord word = kx::RunEndWord(run->End(outcome == Outcome::Succeeded));
    // A tool that never started left the board as it was, and its word with it.
    if (outcome != Outcome::NotStarted && links_.digiDecBoardWord) links_.digiDecBoardWord(word);
  }
  MirrorRun();
}

void TFormDigiDec::MirrorRun() { NowCommandExecute = Run->Running(); }

void TFormDigiDec::ShowCaption() {
  const QString serial = run_ ? run_->SerialNumber() : links_.receiver ? links_.receiver->SerialNumber() : QString();
  setWindowTitle(serial.isEmpty() ? QStringLiteral("Digi-Dec") : QStringLiteral("Digi-Dec  ") + serial);
}

void TFormDigiDec::showEvent(QShowEvent *event) {
  ShowCaption();
  QWidget::showEvent(event);
}

void TFormDigiDec::BitBtn1Click() {
  if (links_.log.add) links_.log.add(QStringLiteral(" DigiDec Form close"));
  if (links_.log.save) links_.log.save();
  close();
}

void TFormDigiDec::StepD02LabelClick() {
  StepD01Label->setText(QDir::currentPath() + QStringLiteral("  ") + QCoreApplication::applicationFilePath());
  StepD01Label->adjustSize();
}
