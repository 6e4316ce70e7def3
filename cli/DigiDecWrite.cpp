// kx7391 write digidec: the carried writer tool deployed, run and followed by the same
// engine as the DigiDec window, printed instead of shown.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonObject>
#include <memory>

#include "cli/Common.h"
#include "cli/Console.h"
#include "cli/Writes.h"
#include "digidec/Deployment.h"
#include "digidec/DigiDecRun.h"
#include "platform/Signals.h"
#include "receiver/LogTexts.h"
#include "receiver/ReceiverContext.h"
#include "receiver/WriteRun.h"

namespace kx::cli {

namespace {

namespace dd = kx::digidec;

// The run printed, and given its moments as the DigiDec window gives them: its start
// as the tool is about to start, its end with the tool's.
class DigiDecView : public dd::DigiDecRunView {
 public:
  // The view keeps a reference to the run it reports to, so `run` must outlive it; WriteDigiDec
  // keeps both on its own stack.
  DigiDecView(const QString &serial, bool json, WriteRun &run) : serial_(serial), json_(json), run_(run) {}
  // After the run's end.
  std::function<void()> ended;
  bool running = false;
  // Stays NotStarted until RunEnded sets it, so WriteDigiDec reads NotStarted as a tool that never
  // reported an end.
  Outcome outcome = Outcome::NotStarted;
  QString exitText;
  QString lastError;
  QString lastMessage;

  QJsonObject Object(const QString &kind) const { return JsonObject(kind, QString(), serial_, QStringLiteral("digidec")); }

  // Every text becomes lastMessage, and "E:" texts also become lastError. Errors and texts without
  // the "I:" prefix go to standard error even with --json; "I:" texts go to standard output only
  // without --json, where no message object carried them.
  void Message(const QString &text) override {
    lastMessage = text;
    if (text.startsWith(QStringLiteral("E:"))) lastError = text;
    if (json_) {
      QJsonObject o = Object(QStringLiteral("message"));
      o["text"] = text;
      Console::Get().Json(o);
    }
    if (text.startsWith(QStringLiteral("E:")) || !text.startsWith(QStringLiteral("I:")))
      Console::Get().Err(text);
    else if (!json_)
      Console::Get().Out(text);
  }
  // With --json a progress object is printed only when either percentage changed. On a terminal
  // live slot 0 is redrawn on every call. Otherwise a plain line is printed only when the overall
  // percentage moves, so 41, 41, 42 prints "41 %" and "42 %".
  void Bars(int overall, int phase) override {
    if (json_) {
      if (overall == overall_ && phase == phase_) return;
      QJsonObject o = Object(QStringLiteral("progress"));
      o["percent"] = overall;
      o["phase"] = phase;
      Console::Get().Json(o);
    } else if (Console::Get().Terminal()) {
      Console::Get().Live(0, QStringLiteral("DigiDec %1 %  (phase %2 %)").arg(overall, 3).arg(phase, 3));
    } else if (overall != overall_) {
      Console::Get().Out(QStringLiteral("%1 %").arg(overall));
    }
    overall_ = overall;
    phase_ = phase;
  }
  void BoardState(Board state) override {
    if (state == Board::Running) running = true;
    if (json_) {
      QJsonObject o = Object(QStringLiteral("state"));
      // Any state other than Running or Written is reported as "failed".
      o["state"] = state == Board::Running ? "running" : state == Board::Written ? "written" : "failed";
      Console::Get().Json(o);
    }
  }
  // Only the first call begins the run; later calls return early. The clock starts here, so the
  // reported seconds count from the tool's start.
  void ToolStarting() override {
    if (run_.Began()) return;
    clock.start();
    // The two files the tool is given, as they stand in its folder now.
    const QByteArray image = FileBytes(QDir(dd::ToolDirectory()).filePath(dd::kImageFileName));
    const QByteArray image10 = FileBytes(QDir(dd::ToolDirectory()).filePath(dd::kImage10FileName));
    // A file that cannot be opened is recorded with empty bytes, because FileBytes returns an
    // empty array on a failed open.
    run_.Begin({{dd::kImageFileName, image}, {dd::kImage10FileName, image10}});
  }
  void ErrorMessage(const QString &text) override {
    lastError = text;
    if (json_) {
      QJsonObject o = Object(QStringLiteral("message"));
      o["text"] = text;
      Console::Get().Json(o);
    }
    Console::Get().Err(text);
  }
  // The run is recorded as ended, written only for Succeeded, before `ended` quits the command's
  // loop.
  void RunEnded(Outcome o, const QString &exit) override {
    outcome = o;
    exitText = exit;
    run_.End(o == Outcome::Succeeded);
    if (ended) ended();
  }
  QElapsedTimer clock;

 private:
  static QByteArray FileBytes(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  QString serial_;
  bool json_;
  WriteRun &run_;
  // Both start at -1 so the first Bars call with --json always prints.
  int overall_ = -1;
  int phase_ = -1;
};

}  // namespace

int WriteDigiDec(const QString &serial, const WriteOptions &options) {
  Console &con = Console::Get();
  Logs logs(serial);
  TellInterruptedWrite(serial, QString(), QStringLiteral("digidec"), options.json, &logs);
  // Returns `exit`, so each early return reads `return finish(...)`. With --json one "end" object
  // goes to standard output; otherwise success prints the message on standard output and a failure
  // prints result, exit and message on standard error.
  const auto finish = [&](int exit, const QString &result, const QString &message, double seconds) {
    if (options.json) {
      QJsonObject e = JsonObject(QStringLiteral("end"), QString(), serial, QStringLiteral("digidec"));
      e["exit"] = exit;
      e["result"] = result;
      e["image"] = dd::kImageFileName + QLatin1Char('+') + dd::kImage10FileName;
      e["seconds"] = seconds;
      e["message"] = message;
      con.Json(e);
    } else if (exit == kOk) {
      con.Out(message);
    } else {
      con.Err(QStringLiteral("%1 (exit %2): %3").arg(result).arg(exit).arg(message));
    }
    return exit;
  };
  const dd::DeployReport report{[&](const QString &t) { logs.Add(t); }, [&] { logs.Save(); },
                                [&](const QString &t) { con.Err(t); }, [&](const QString &t) { con.Err(t); }};
  // If the tool cannot be deployed nothing is started and no board click is logged.
  if (!dd::MakeExeAndA57(report)) {
    logs.Save();
    return finish(kPayloadRefused, QStringLiteral("refused"),
                  QStringLiteral("The writer tool could not be put in place: ") + dd::ToolDirectory(), 0);
  }
  logs.Add(logtext::BoardClicked(kDigiDec));
  logs.Save();

  ReceiverContext receiver;
  receiver.TakeSerialNumber(serial);
  WriteRecordFile records;
  records.failed = [](const QString &message) { Console::Get().Err(message); };
  dd::DigiDecRun engine({[&](const QString &t) { logs.Add(t); }, [&] { logs.Save(); }});
  WriteRun run(receiver, kDigiDec,
               RunOutputs{[&](const QString &t) { logs.Add(t); }, [&] { logs.Save(); }, &records,
                          [](const QString &t) { Console::Get().Err(t); }});
  run.SetEngine(&engine);
  DigiDecView view(serial, options.json, run);
  engine.SetView(&view);
  engine.SetSerialNumber(serial);
  // FormCreate runs before Start, as the window's creation comes before its start.
  engine.FormCreate();

  QEventLoop loop;
  bool interrupted = false;
  // Non-null exactly while the prompt is shown; the signal handler relies on that to choose
  // between ending the prompt and interrupting the run.
  std::unique_ptr<EnterPrompt> input;
  // Ctrl+C and SIGTERM: at the prompt nothing is started; during the run the tool is
  // stopped with its group, as the window's stop does, and the run records it.
  OnTerminationSignal([&] {
    if (input) {
      interrupted = true;
      loop.quit();
    } else {
      run.Interrupt();
    }
  });
  if (!options.yes) {
    bool eof = false;
    input = std::make_unique<EnterPrompt>(
        QLatin1String(kSteps[3]) + QStringLiteral("Press Enter to write DigiDec (about 10 minutes; Ctrl+C to stop).\n"),
        options.json, [&](bool enter) {
          eof = !enter;
          loop.quit();
        });
    loop.exec();
    // Reset before the run starts, so a later signal reaches run.Interrupt instead of the prompt
    // branch.
    input.reset();
    if (interrupted || eof) {
      logs.Add(interrupted ? logtext::TerminationSignal()
                           : QStringLiteral("Write not started: end of input at the prompt"));
      logs.Save();
      return interrupted
                 ? finish(kAborted, QStringLiteral("not started"),
                          QStringLiteral("Interrupted at the Enter prompt: nothing was written."), 0)
                 : finish(kEndOfInput, QStringLiteral("not started"),
                          QStringLiteral("End of input at the Enter prompt: nothing was written (--yes writes without it)."),
                          0);
    }
  }

  // Set only now, so the loop the prompt used is quit by the run's end from here on.
  view.ended = [&] { loop.quit(); };
  if (Console::Get().Terminal() && !options.json) Console::Get().SetLiveLines(1);
  engine.Start();
  // If Start left the engine not running, no event loop is entered.
  if (engine.Running()) loop.exec();
  // Nothing of the tool outlives the command: a stopped tool's group is waited for.
  if (engine.ToolAlive()) {
    QObject::connect(&engine, &dd::DigiDecRun::ToolGone, &loop, &QEventLoop::quit);
    // ToolAlive is checked again after connecting, since the tool may have gone in between and its
    // ToolGone would then never arrive to quit the loop.
    if (engine.ToolAlive()) loop.exec();
  }
  // A run that never began reports 0 seconds.
  const double seconds = run.Began() ? view.clock.elapsed() / 1000.0 : 0;

  int exit = kOk;
  QString message = QStringLiteral("Success");
  // NotStarted gives kToolNotStarted. A stop, seen by the view or the run, gives kAborted with the
  // last message. Any other result but Written gives kToolFailed, e.g. "E:x; WriterCmd ended
  // without Success: 3". Otherwise the exit is kOk with "Success".
  if (view.outcome == dd::DigiDecRunView::Outcome::NotStarted) {
    exit = kToolNotStarted;
    message = !view.lastError.isEmpty() ? view.lastError
              : engine.Running()        ? QStringLiteral("The writer tool was not started.")
                                        : QStringLiteral("The writer tool was not started (see the log).");
  } else if (view.outcome == dd::DigiDecRunView::Outcome::Stopped || run.Result() == WriteResult::Stopped) {
    exit = kAborted;
    message = view.lastMessage;
  } else if (run.Result() != WriteResult::Written) {
    exit = kToolFailed;
    message = (view.lastError.isEmpty() ? QString() : view.lastError + QStringLiteral("; ")) +
              QStringLiteral("WriterCmd ended without Success: ") + view.exitText;
  }
  const QString result = run.Began() ? WriteResultText(run.Result()) : QStringLiteral("not started");
  // The live line is ended before the final lines, so they print below it.
  if (Console::Get().Terminal() && !options.json) Console::Get().EndLive();
  finish(exit, result, message, seconds);
  // The power-off step is printed only when the run began, since otherwise the tool never touched
  // the board.
  if (!options.json && run.Began())
    con.Out(QStringLiteral("Step 5 :  When \"Success\" appears, power off via rear switch."));
  return exit;
}

}  // namespace kx::cli
