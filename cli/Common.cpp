/*
 * Shared steps of the command-line tool: a main operation log per run, JSON records, routing a
 * port's received bytes into a callback, the receiver's version check, and reports of writes left
 * open. RunCheck sends the port's bytes through RouteReceivedBytes into a VersionDialogue and
 * waits in a nested event loop until an answer, a give-up, a disconnect or an abort ends it. It
 * then clears the port's handlers, closes its lease, and turns the result into a CheckOutcome,
 * which CheckJson and PrintCheck render. TellInterruptedWrite first settles DigiDec runs whose
 * updater has ended, then reports each interrupted write.
 */
#include "cli/Common.h"

#include <QEventLoop>
#include <QJsonArray>
#include <vector>

#include "cli/Console.h"
#include "comm/CommX.h"
#include "digidec/Deployment.h"
#include "digidec/RunRecord.h"
#include "receiver/LogTexts.h"
#include "receiver/OpenWriteMark.h"
#include "receiver/PortLease.h"
#include "receiver/VersionDialogue.h"
#include "receiver/WriteRun.h"
#include "platform/Tick.h"
#include "shboot/BoardSetup.h"

namespace kx::cli {

Logs::Logs(const QString &serial) {
  // The failure handler is set before Open, so any save failure from then on reaches the console's
  // error stream, prefixed "log: ".
  log.saveFailed = [](const QString &message) { Console::Get().Err(QStringLiteral("log: ") + message); };
  log.Open(OperationLog::kMain);
  // An empty serial leaves the log's serial number as Open set it.
  if (!serial.isEmpty()) log.ChangeSerialNumber(serial);
}

QJsonObject JsonObject(const QString &kind, const QString &port, const QString &serial, const QString &board) {
  return QJsonObject{{"kind", kind}, {"port", port}, {"serial", serial}, {"board", board}};
}

// An empty callback removes the handler. The installed lambda holds the port by reference, so the
// port must outlive it, or the handler must be cleared first.
void RouteReceivedBytes(TCommX &port, std::function<void(std::uint8_t)> take) {
  if (!take) {
    port.OnReceive = nullptr;
    return;
  }
  port.OnReceive = [&port, take = std::move(take)](QObject *, int size) {
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::max(size, 0)));
    const int got = port.ReceiveBlock(buf.data(), size);
    // Only the bytes ReceiveBlock reports are passed on, one call each, in order; these may be
    // fewer than `size`.
    for (int i = 0; i < got; ++i) take(buf[static_cast<std::size_t>(i)]);
  };
}

// Maps a plan's per-board decision code. Any code other than 1 to 3 prints as "unknown".
const char *DecisionText(int d) {
  switch (d) {
    case 1: return "update";
    case 2: return "up to date";
    case 3: return "newer than carried";
    default: return "unknown";
  }
}

// When `abort` is given, the caller receives a callable that stops the check from outside.
// `aborted` receives whether that happened. Both are reset before every return, because the
// callable refers to this frame's locals.
CheckOutcome RunCheck(TCommX &port, Logs &logs, ReceiverContext &receiver, std::function<void()> *abort,
                      bool *aborted) {
  CheckOutcome out;
  logs.Add(logtext::VersionTestClicked());
  VersionDialogue dialogue(port, out.fields, {[&](const QString &t) { logs.Add(t); }, [&] { logs.Save(); }});
  QEventLoop loop;
  std::optional<VersionLineResult> result;
  RouteReceivedBytes(port, [&](std::uint8_t byte) {
    // The first complete line wins. Bytes after it, even in the same burst, no longer reach the
    // dialogue.
    if (result) return;
    const VersionLineResult r = dialogue.Receive(byte);
    if (r != VersionLineResult::None) {
      result = r;
      loop.quit();
    }
  });
  // A give-up quits with `result` still empty, which later yields the "no answer" message.
  QObject::connect(&dialogue, &VersionDialogue::GaveUp, &loop, &QEventLoop::quit);
  // A receiver that went away cannot answer: the check gives up at once.
  QString disconnected;
  port.OnDisconnect = [&](QObject *) {
    disconnected = logtext::PortDisconnected(port.PortNo());
    logs.Add(disconnected);
    loop.quit();
  };
  bool stopped = false;
  if (abort)
    *abort = [&] {
      logs.Add(logtext::TerminationSignal());
      stopped = true;
      loop.quit();
    };
  // The lease is opened inside the dialogue's start step after the line settings are set, and
  // closed after the loop.
  PortLease lease(port);
  try {
    dialogue.Start([&] {
      port.SetStopBit(csb1);
      port.SetBitRate(115200);
      port.SetFlowCtrl(cfcNone);
      lease.Open();
      // As the terminal's COM Open: the line settles before the first request.
      Sleep(500);
    });
  } catch (const std::exception &e) {
    // The handlers capture locals of this frame, so they are cleared before the early return. The
    // error text becomes the message and is logged.
    if (abort) *abort = nullptr;
    port.OnReceive = nullptr;
    port.OnDisconnect = nullptr;
    out.exit = kPortUnavailable;
    out.message = QString::fromUtf8(e.what());
    logs.Add(out.message);
    logs.Save();
    return out;
  }
  logs.Save();
  // If the abort already ran during the start step, its quit came before exec and would not end a
  // loop started now, so the wait is skipped.
  if (!stopped) loop.exec();
  if (abort) *abort = nullptr;
  if (aborted) *aborted = stopped;
  // The handlers are cleared before the dialogue stops and the port closes, so no late byte or
  // disconnect reaches destroyed locals.
  port.OnReceive = nullptr;
  port.OnDisconnect = nullptr;
  // The window logs the retry before its Abort ends the check.
  if (!stopped && result == VersionLineResult::Retry) logs.Add(logtext::WaitAndRetry());
  logs.Add(logtext::VersionTestFinish());
  dialogue.Stop();
  // As the terminal's COM Close: the last line is let out before the port closes.
  if (port.IsOpen()) Sleep(500);
  lease.Close();
  // Stop comes first. With no line, a disconnect's text is preferred over "No answer", and the
  // receiver forgets its earlier answer. A retry line means not ready. Any other line becomes the
  // plan.
  if (stopped) {
    out.exit = kAborted;
    out.message = QStringLiteral("Check interrupted: nothing was written.");
  } else if (!result) {
    out.message = !disconnected.isEmpty() ? disconnected : QStringLiteral("No answer from the receiver.");
    receiver.ForgetAnswer();
  } else if (*result == VersionLineResult::Retry) {
    out.exit = kNotReady;
    out.message = QStringLiteral("Receiver not ready yet.");
    receiver.ForgetAnswer();
  } else {
    // The four version fields decide the plan, whose own log lines are recorded before the exit
    // code is chosen.
    out.plan = receiver.AcceptAnswer({out.fields.rs_tmp, out.fields.ms_tmp, out.fields.ds_tmp, out.fields.ps_tmp});
    for (const QString &l : out.plan->logLines) logs.Add(l);
    // The MainBoard image is chosen only when the receiver knows a serial number. Otherwise it
    // stays empty, and the JSON and print show the note instead.
    if (!receiver.SerialNumber().isEmpty())
      out.mainImage = ChooseMainBoardImage(receiver, QString(), /*serialAlone=*/false).image;
    if (out.plan->otherModel) {
      out.exit = kOtherModel;
      out.message = logtext::NotKx7391D();
    } else {
      out.exit = kOk;
    }
  }
  logs.Save();
  return out;
}

QJsonObject CheckJson(const CheckOutcome &c, const QString &port, const QString &serial, const QString &board) {
  QJsonObject o = JsonObject(QStringLiteral("check"), port, serial, board);
  o["exit"] = c.exit;
  if (!c.message.isEmpty()) o["message"] = c.message;
  // Boards are listed only for an answered check of this model.
  if (c.plan && !c.plan->otherModel) {
    o["receiver"] = c.fields.rs_tmp.trimmed();
    const QString names[] = {"mainboard", "decoder", "panel"};
    const QString versions[] = {c.fields.ms_tmp, c.fields.ds_tmp, c.fields.ps_tmp};
    const QString labels[] = {c.plan->mainLabel, c.plan->decoderLabel, c.plan->panelLabel};
    QJsonObject boards;
    for (int b = 0; b < 3; ++b) {
      QJsonObject board{{"version", versions[b]}, {"label", labels[b]}, {"decision", DecisionText(c.plan->decision[b])}};
      // The MainBoard's image comes from the serial-based choice. The other boards' images come
      // from their board setup.
      if (b != kMainBoard) {
        board["image"] = shboot::SetupForBoard(b, c.plan->shortRfu, c.plan->blockVersion)->firmwareResource;
      } else if (!c.mainImage.isEmpty()) {
        board["image"] = c.mainImage;
      } else {
        board["image"] = QJsonValue::Null;
        board["note"] = MainImageNeedsSerialText();
      }
      boards[names[b]] = board;
    }
    o["boards"] = boards;
  }
  return o;
}

// Dereferences `c.plan` without a check, so it needs a check that produced a plan.
void PrintCheck(const CheckOutcome &c) {
  Console &con = Console::Get();
  con.Out(QStringLiteral("Receiver: ") + c.fields.rs_tmp.trimmed());
  const char *names[] = {"MainBoard", "Decoder", "Panel"};
  const QString versions[] = {c.fields.ms_tmp, c.fields.ds_tmp, c.fields.ps_tmp};
  const QString labels[] = {c.plan->mainLabel, c.plan->decoderLabel, c.plan->panelLabel};
  for (int b = 0; b < 3; ++b) {
    // The same image choice as CheckJson: a setup resource, the chosen MainBoard image, or the
    // serial note.
    const QString image =
        b != kMainBoard        ? QStringLiteral("image ") +
                              shboot::SetupForBoard(b, c.plan->shortRfu, c.plan->blockVersion)->firmwareResource
        : c.mainImage.isEmpty() ? QStringLiteral("image: ") + MainImageNeedsSerialText()
                                : QStringLiteral("image ") + c.mainImage;
    con.Out(QStringLiteral("%1: %2  (%3)  %4  %5")
                .arg(QLatin1String(names[b]), versions[b], labels[b], QLatin1String(DecisionText(c.plan->decision[b])),
                     image));
  }
}

QString MainImageNeedsSerialText() { return QStringLiteral("give --serial, the serial number decides it"); }

namespace {

// A DigiDec tool that outlived the updater that started it: its end, once the tool has
// ended, is recorded for the receiver as its run would have recorded it. False while the
// tool still runs: its run is not interrupted, only unfinished.
bool SettleOrphanedDigiDec(const QString &serial, Logs *logs) {
  namespace dd = kx::digidec;
  WriteRecordFile records;
  records.failed = [](const QString &message) { Console::Get().Err(message); };
  // Log lines and saves go to `logs` only when it is given. Record-file failures and other errors
  // go to the console.
  const RunOutputs out{[&](const QString &t) {
                         if (logs) logs->Add(t);
                       },
                       [&] {
                         if (logs) logs->Save();
                       },
                       &records, [](const QString &t) { Console::Get().Err(t); }};
  // Each look gives the oldest unsettled run; one whose file cannot be removed stops it.
  for (int guard = 0; guard < 100; ++guard) {
    const std::optional<dd::OrphanedRun> run = dd::LookForOrphanedRun(dd::ToolDirectory(), serial);
    if (!run) return true;
    const QString started = dd::RunTimeText(run->started);
    switch (run->result) {
      case dd::OrphanedRun::Result::StillRunning: {
        const QString text = QStringLiteral(
                                 "The DigiDec write of this receiver started %1 is still running (process %2), "
                                 "although the updater that started it has ended: let it end, then check again.")
                                 .arg(started)
                                 .arg(run->pid);
        Console::Get().Err(text);
        if (logs) {
          logs->Add(text);
          logs->Save();
        }
        return false;
      }
      case dd::OrphanedRun::Result::Unreadable:
        // Its end cannot be known: the write stays open, and is told as interrupted.
        return true;
      case dd::OrphanedRun::Result::Written:
      case dd::OrphanedRun::Result::Failed: {
        const bool written = run->result == dd::OrphanedRun::Result::Written;
        Console::Get().Err(QStringLiteral("The DigiDec write of this receiver started %1, whose updater ended "
                                          "before it, has ended: %2.")
                               .arg(started, written ? QStringLiteral("written")
                                                     : QStringLiteral("failed, write it again")));
        // The settled end is recorded as that run would have recorded it, before its orphan file
        // is removed.
        RecordSettledRun(serial, kDigiDec, written ? WriteResult::Written : WriteResult::Failed, out);
        // If the file cannot be removed, the next look would find the same run again, so the loop
        // stops here.
        if (!dd::SettleOrphanedRun(*run)) return true;
        break;
      }
    }
  }
  // After 100 settled runs it stops looking and counts as ended, even if more remain.
  return true;
}

}  // namespace

void TellInterruptedWrite(const QString &serial, const QString &port, const QString &board, bool json, Logs *logs) {
  // Without a serial there is nothing to look up.
  if (serial.isEmpty()) return;
  const bool digiDecEnded = SettleOrphanedDigiDec(serial, logs);
  const OpenWritesLook look = LookForOpenWrites(serial);
  if (!look.error.isEmpty()) Console::Get().Err(look.error);
  for (const InterruptedWrite &w : look.interrupted) {
    // While a DigiDec tool still runs, its open write is not interrupted, so it is not reported.
    if (!digiDecEnded && w.board == BoardName(kDigiDec)) continue;
    const QString message = InterruptedWriteMessage(w);
    Console::Get().Err(message);
    // Each message is saved on its own, so the log holds every report already told on the console.
    if (logs) {
      logs->Add(message);
      logs->Save();
    }
    if (json) {
      QJsonObject o = JsonObject(QStringLiteral("interrupted"), port, serial, board);
      o["message"] = message;
      o["interruptedBoard"] = w.board;
      o["started"] = w.startedText;
      Console::Get().Json(o);
    }
  }
}

}  // namespace kx::cli
