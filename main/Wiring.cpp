/*
 * Fills the main window's link table with lambdas that look up the global window pointers
 * (FormTerminal, FormSHBoot, FormDigiDec) each time they run, and builds the link sets the other
 * three windows receive. Every lambda checks its window pointer first, so a missing window makes a
 * call do nothing or return a neutral value: false, -1 or an empty string. The three builder
 * functions read FormMain when called. With no main window, SHBootWindowLinks and
 * TerminalWindowLinks return default links, and DigiDecWindowLinks leaves its receiver and records
 * null.
 */
#include "main/Wiring.h"

#include "digidec/UnitDigiDec.h"
#include "main/UnitMain.h"
#include "shboot/UnitSHBoot.h"
#include "terminal/UnitTerminal.h"

namespace kx {

namespace {

// True only when the writer window exists and reports a run; writerRunning, writerBoard and
// writerAbort all go through it, so none of them touches a null FormSHBoot.
bool WriterRunning() { return FormSHBoot && FormSHBoot->Running(); }

}  // namespace

void WireWindows(TFormMain & /*main*/) {
  TMainLinks &m = MainLinks;
  m.terminalOpen = [] {
    if (FormTerminal) FormTerminal->OpenButtonClick();
  };
  m.terminalClose = [] {
    if (FormTerminal) FormTerminal->CloseButtonClick();
  };
  m.terminalListening = [] { return FormTerminal && FormTerminal->Listening(); };
  m.terminalReceive = [](std::uint8_t d) {
    if (FormTerminal) FormTerminal->TerminalRx_1byte(d);
  };
  m.terminalDisconnect = [](const QString &message) {
    if (FormTerminal) FormTerminal->TerminalDisconnect(message);
  };
  m.terminalShow = [](const QString &caption) {
    if (!FormTerminal) return;
    FormTerminal->show();
    FormTerminal->setWindowTitle(caption);
  };
  m.writerShow = [](int board) {
    if (!FormSHBoot) return;
    FormSHBoot->show();
    FormSHBoot->BoardInitialize(board);
  };
  m.writerRunning = WriterRunning;
  // While a run is going this gives the writer window's Tag; otherwise -1.
  m.writerBoard = [] { return WriterRunning() ? FormSHBoot->Tag : -1; };
  m.writerReceive = [](std::uint8_t d) {
    if (FormSHBoot) FormSHBoot->BootCommReceive(d);
  };
  m.writerDisconnect = [](const QString &message) {
    if (FormSHBoot) FormSHBoot->BootCommDisconnect(message);
  };
  m.writerAbort = [] {
    if (WriterRunning()) FormSHBoot->AbortButtonClick();
  };
  m.digiDecShow = [] {
    if (!FormDigiDec) return;
    FormDigiDec->show();
    FormDigiDec->ShowCaption();
  };
  m.digiDecRunning = [] { return FormDigiDec && FormDigiDec->NowCommandExecute; };
  // With no DigiDec window, closing is always allowed. Otherwise EndQuery decides for the asking
  // widget, and is handed a callback that logs the refusal and saves the log.
  m.digiDecAllowsClose = [](QWidget *asker) {
    return !FormDigiDec || FormDigiDec->EndQuery(asker, [] {
      FormMain->LogFileAdd(QStringLiteral("FormMain cannot be closed because it is currently running."));
      FormMain->LogFileSave(3);
    });
  };
  m.digiDecStopText = [] { return FormDigiDec ? FormDigiDec->StopText() : QString(); };
  m.digiDecShutdown = [] {
    if (FormDigiDec) FormDigiDec->ShutdownStop();
  };
  // A null widget never matches, even when one of the window pointers is still null.
  m.isUpdaterWindow = [](const QWidget *w) {
    return w && (w == FormTerminal || w == FormSHBoot || w == FormDigiDec);
  };
}

// The receiver and port are read from the main window once, here. The callbacks look FormMain up
// again each time they are called.
TSHBootLinks SHBootWindowLinks() {
  TSHBootLinks sh;
  if (!FormMain) return sh;
  sh.receiver = &FormMain->Receiver;
  sh.port = FormMain->CommX1;
  sh.logAdd = [](const QString &text) {
    if (FormMain) FormMain->LogFileAdd(text);
  };
  sh.logSave = [] {
    if (FormMain) FormMain->LogFileSave(3);
  };
  sh.portEntry = [] { return FormMain ? FormMain->PortEntryText() : QString(); };
  sh.boardWord = [](int board) { return FormMain ? FormMain->BoardWordOf(board) : kx::BoardWord::None; };
  sh.setBoardWord = [](int board, kx::BoardWord word) {
    if (FormMain) FormMain->ShowBoardWord(board, word);
  };
  sh.writeAsked = [] {
    if (!FormMain) return;
    // The run is for the receiver whose number stands in the edit.
    FormMain->SerialNumberEditExit();
    // A check still running ends as its Abort ends it: none of its repeats may reach
    // the writer's dialogue.
    if (FormMain->CheckRunning()) FormMain->AbortButtonClick();
    // No line of a file being sent may leave once the write is asked for.
    if (FormTerminal) FormTerminal->PortTakenBy(QStringLiteral("the SH writer"));
  };
  // Gives the terminal the same notice as the last step of writeAsked, without taking the serial
  // number or aborting a check.
  sh.portTaking = [] {
    if (FormTerminal) FormTerminal->PortTakenBy(QStringLiteral("the SH writer"));
  };
  sh.portChanged = [](bool open) {
    if (FormTerminal) FormTerminal->ShowPortOpen(open);
  };
  sh.blockAnswered = [] {
    if (FormTerminal) FormTerminal->TerminalRxBufClear();
  };
  // Reached only after the null check above, so the records pointer always comes from an existing
  // main window.
  sh.records = &FormMain->WriteRecords();
  return sh;
}

TTerminalLinks TerminalWindowLinks() {
  TTerminalLinks t;
  if (!FormMain) return t;
  t.port = FormMain->CommX1;
  t.receiver = &FormMain->Receiver;
  return t;
}

// Unlike the other two builders, there is no early return: the log and board-word callbacks are
// set even without a main window, while receiver and records become null.
TFormDigiDec::Links DigiDecWindowLinks() {
  TFormDigiDec::Links l{};
  l.log = {[](const QString &text) {
             if (FormMain) FormMain->LogFileAdd(text);
           },
           [] {
             if (FormMain) FormMain->LogFileSave(3);
           }};
  // The DigiDec window can only set the word of the kDigiDec board.
  l.digiDecBoardWord = [](kx::BoardWord word) {
    if (FormMain) FormMain->ShowBoardWord(kx::kDigiDec, word);
  };
  l.receiver = FormMain ? &FormMain->Receiver : nullptr;
  l.records = FormMain ? &FormMain->WriteRecords() : nullptr;
  // The run is for the receiver whose number stands in the edit.
  l.writeAsked = [] {
    if (FormMain) FormMain->SerialNumberEditExit();
  };
  return l;
}

}  // namespace kx
