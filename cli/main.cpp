// kx7391: the version check and the board writers from the command line, on the same
// engines, port names, logs and record of writes as the updater.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>

#include "cli/Common.h"
#include "cli/Console.h"
#include "cli/Writes.h"
#include "comm/CommX.h"
#include "digidec/Deployment.h"
#include "receiver/LogTexts.h"
#include "receiver/ReceiverContext.h"
#include "receiver/WriteRun.h"
#include "platform/Licence.h"
#include "platform/Signals.h"
#include "platform/serial/PortMap.h"

using namespace kx::cli;

namespace {

// Appended to the parser's description in main, so this table is part of the --help output and of
// the help text printed when no command is given.
const char *kExitHelp =
    "Exit status:\n"
    "  0  success (check: a complete answer; write: \"Writing complete\" or \"I:Success\" on every receiver)\n"
    "  1  usage error (also a missing --serial, and an --image that does not fit the serial number)\n"
    "  2  the port cannot be opened (missing, or held by another program)\n"
    "  3  check: no answer from the receiver\n"
    "  4  check: the receiver answered \"Can not FIND\" (not ready yet)\n"
    "  5  check, write mainboard: the receiver is not a KX-7391D\n"
    "  6  write: the write failed (the message names the failure)\n"
    "  7  interrupted (Ctrl+C or SIGTERM: a write runs Abort, the writer tool is stopped)\n"
    "  8  write: the board's payloads could not be loaded, or the engine refused them\n"
    "  9  ports: no COM port found\n"
    " 10  write mainboard: no complete answer and no --image: the image is never guessed, nothing sent\n"
    " 11  write digidec: the writer tool failed or ended without \"I:Success\"\n"
    " 12  write digidec: the writer tool could not be started (another updater's run holds it)\n"
    " 13  write: end of input at the Enter prompt (nothing written; --yes writes without it)\n"
    " 14  check --serial: a board written since is not confirmed (the receiver reports another version)\n"
    "With several receivers the status is that of the first one, in command-line order, that failed.\n";

// Lists the serial ports. Both failures end in kNoPorts: no list at all gives the
// NoSerialConnection text, and an empty list gives the NoComPort text. The failure always goes to
// the error stream, and with --json an "end" object carrying the exit and the message is also
// written. A port named "COM9" on device "d" prints as "COM9(d)".
int Ports(bool json) {
  Console &con = Console::Get();
  const auto ports = kx::serial::ListPorts();
  QString failure;
  // The list is tested for presence before empty() is called on it, because the empty() call
  // dereferences it.
  if (!ports) failure = kx::logtext::NoSerialConnection();
  else if (ports->empty()) failure = kx::logtext::NoComPort();
  if (!failure.isEmpty()) {
    con.Err(failure);
    if (json) {
      QJsonObject o = JsonObject(QStringLiteral("end"), QString(), QString(), QString());
      o["exit"] = kNoPorts;
      o["message"] = failure;
      con.Json(o);
    }
    return kNoPorts;
  }
  QJsonArray list;
  // In JSON mode nothing is printed per port. The whole array goes out as one "ports" object after
  // the loop.
  for (const auto &p : *ports) {
    if (json)
      list.append(QJsonObject{{"port", p.portName}, {"device", p.device}});
    else
      con.Out(p.portName + QLatin1Char('(') + p.device + QLatin1Char(')'));
  }
  if (json) {
    QJsonObject o = JsonObject(QStringLiteral("ports"), QString(), QString(), QString());
    o["ports"] = list;
    con.Json(o);
  }
  return kOk;
}

// Runs one version check on one port. Any interrupted write for this serial is reported first.
// Then the port is set up with no flow control and handed to RunCheck along with the log and the
// receiver context. With --json the outcome is an object per event; otherwise it is printed text.
int Check(int portNo, const QString &portName, const QString &serial, bool json) {
  Logs logs(serial);
  TellInterruptedWrite(serial, portName, QStringLiteral("all"), json, &logs);
  kx::ReceiverContext receiver;
  receiver.TakeSerialNumber(serial);
  TCommX port;
  port.SetFlowCtrl(cfcNone);
  port.SetPortNo(portNo);
  std::function<void()> abort;
  bool aborted = false;
  // The handler reads abort when the signal arrives, so whatever RunCheck has stored in it by then
  // runs; an empty abort does nothing.
  kx::OnTerminationSignal([&] {
    if (abort) abort();
  });
  const CheckOutcome c = RunCheck(port, logs, receiver, &abort, &aborted);
  // A board written since: the receiver's own answer confirms the write or not. Only a
  // complete answer of a KX7391D settles anything.
  QList<kx::Confirmation> settled;
  // Confirmation needs the serial number, so a check without --serial, a failed check, or another
  // model leaves settled empty.
  if (c.exit == kOk && c.plan && !c.plan->otherModel && !serial.isEmpty()) {
    kx::WriteRecordFile records;
    records.failed = [](const QString &message) { Console::Get().Err(message); };
    settled = kx::ConfirmWrittenBoards(
        serial, {c.fields.rs_tmp, c.fields.ms_tmp, c.fields.ds_tmp, c.fields.ps_tmp},
        {[&](const QString &t) { logs.Add(t); }, [&] { logs.Save(); }, &records,
         [](const QString &t) { Console::Get().Err(t); }});
  }
  // all_of over an empty list is true. For example, with no boards to settle, allConfirmed is true
  // and the check's own status stands.
  const bool allConfirmed =
      std::all_of(settled.begin(), settled.end(), [](const kx::Confirmation &s) { return s.confirmed; });
  if (json) {
    Console::Get().Json(CheckJson(c, portName, serial, QStringLiteral("all")));
    for (const kx::Confirmation &s : settled) {
      QJsonObject o = JsonObject(QStringLiteral("confirm"), portName, serial, kx::BoardName(s.board).toLower());
      o["confirmed"] = s.confirmed;
      o["expected"] = s.expected;
      o["reported"] = s.reported;
      Console::Get().Json(o);
    }
    // The check object is printed even when the check failed. A failed check keeps its own status;
    // only a successful check with an unconfirmed board becomes kWriteNotConfirmed.
    return c.exit == kOk && !allConfirmed ? kWriteNotConfirmed : c.exit;
  }
  // In text mode a failed check prints only its message and returns its status, with no plan and
  // no confirmations.
  if (c.exit != kOk || !c.plan) {
    Console::Get().Err(c.message);
    return c.exit;
  }
  PrintCheck(c);
  for (const kx::Confirmation &s : settled) {
    if (s.confirmed)
      Console::Get().Out(kx::ConfirmationText(s));
    else
      Console::Get().Err(kx::ConfirmationText(s));
  }
  // Only reached when c.exit is kOk, so the result here is kOk or kWriteNotConfirmed.
  return allConfirmed ? kOk : kWriteNotConfirmed;
}

int Usage(const QString &message) {
  Console::Get().Err(message);
  return kUsage;
}

// Puts "COM" before a name that starts with a digit, then upper-cases it: "9" becomes "COM9" and
// "com9" becomes "COM9". An empty name stays empty.
QString PortName(QString name) {
  if (!name.isEmpty() && name[0].isDigit()) name.prepend(QStringLiteral("COM"));
  return name.toUpper();
}

// Returns 0 for anything that is not "COM" followed by an integer. "COM9" gives 9, while "COMx"
// and plain "COM" fail toInt and give 0. main refuses any result of 0 or less, so "COM-3" is
// refused too.
int PortNumber(const QString &name) {
  if (!name.startsWith(QStringLiteral("COM"))) return 0;
  bool ok = false;
  const int n = name.mid(3).toInt(&ok);
  return ok ? n : 0;
}

}  // namespace

// Parses the options, then checks them in a fixed order: ports, write digidec, the port list, the
// serial pairing, check, the board and the images. Every refusal returns kUsage before anything
// reaches a receiver. Only the last step hands the receivers to WriteSh.
int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("kx7391"));
  QCoreApplication::setApplicationVersion(QStringLiteral(KX_VERSION "\n" KX_LICENCE_NOTICE));
  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral(
          "The KX7391D receiver's version check and board writer, for benches and scripts.\n\n"
          "Commands:\n"
          "  ports                       the COM ports, as COM Search lists them\n"
          "  check --port COMn [--serial N]\n"
          "                              the version check and the update plan; the MainBoard image\n"
          "                              only with --serial, since the serial number decides it\n"
          "  write mainboard|decoder|panel --port COMn --serial N [--port COMm --serial M]...\n"
          "                              write the board's carried firmware in boot mode, to every\n"
          "                              receiver at once; every write needs its receiver's serial\n"
          "                              number; the MainBoard image comes from a complete check in\n"
          "                              the same command, or from --image (one that fits the number)\n"
          "  write digidec --serial N    write the DigiDec board with the carried writer tool\n\n"
          "A wired bench (receivers in boot mode): kx7391 check --serial N first with the receiver in\n"
          "normal mode, then kx7391 write mainboard --serial N --image with the image it printed.\n"
          "SIGHUP (the terminal closed) cuts no write: each goes on to its end and is recorded.\n\n") +
      QLatin1String(kExitHelp));
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("ports, check or write"));
  parser.addPositionalArgument(QStringLiteral("board"), QStringLiteral("write: mainboard, decoder, panel or digidec"),
                               QStringLiteral("[board]"));
  const QCommandLineOption portOpt(
      QStringLiteral("port"), QStringLiteral("The COM port (COM9, or 9). write: repeat it for several receivers."),
      QStringLiteral("COMn"));
  const QCommandLineOption serialOpt(
      QStringLiteral("serial"),
      QStringLiteral("The receiver's serial number (its log, the record of writes, the MainBoard image). "
                     "write needs it: one per --port, in the same order."),
      QStringLiteral("N"));
  const QCommandLineOption imageOpt(
      QStringLiteral("image"),
      QStringLiteral("write mainboard: the image to write, as kx7391 check --serial prints it (MAIN_NONE_SH_7391, "
                     "MAIN_B_SH_7391, MAIN_R_SH_7391, MAIN_Q_SH_7391), one that fits the serial number; no "
                     "check is run. Once for all receivers, or once per --port in the same order."),
      QStringLiteral("NAME"));
  const QCommandLineOption yesOpt(QStringLiteral("yes"),
                                  QStringLiteral("write: do not wait for Enter (a bench whose switches are wired)."));
  const QCommandLineOption jsonOpt(QStringLiteral("json"),
                                   QStringLiteral("Print JSON Lines: one object per event (see kx7391(1))."));
  parser.addOptions({portOpt, serialOpt, imageOpt, yesOpt, jsonOpt});
  // QCommandLineParser::process handles --help, --version and unknown options itself and ends the
  // program there.
  parser.process(app);
  // The terminal went away: nothing is cut; every run goes on to its end and records it,
  // and what can no longer be printed is dropped.
  kx::OnHangUpSignal([] {});

  const QStringList args = parser.positionalArguments();
  const bool json = parser.isSet(jsonOpt);
  // With no command at all, the help text goes to the error stream as a usage error.
  if (args.isEmpty()) {
    Console::Get().Err(parser.helpText());
    return kUsage;
  }
  const QString command = args[0];
  // ports ignores every option except --json, including any --port.
  if (command == QStringLiteral("ports")) return Ports(json);
  if (command != QStringLiteral("check") && command != QStringLiteral("write"))
    return Usage(QStringLiteral("Unknown command: ") + command);

  // values() keeps repeated options in command-line order. The index pairing of --port, --serial
  // and --image below rests on that order.
  const QStringList portNames = parser.values(portOpt);
  const QStringList serials = parser.values(serialOpt);
  const QStringList images = parser.values(imageOpt);
  // For tests and demonstrations: the folder that holds the writer tool's "digidecw".
  if (const QString base = qEnvironmentVariable("KX7391_TOOL_BASE"); !base.isEmpty())
    kx::digidec::SetBaseDirectory(base);

  // The board name is compared case-insensitively. This branch comes before the port loop because
  // write digidec refuses --port.
  if (command == QStringLiteral("write") && args.size() > 1 && args[1].toLower() == QStringLiteral("digidec")) {
    if (!portNames.isEmpty()) return Usage(QStringLiteral("write digidec takes no --port: the writer tool finds the board."));
    if (!images.isEmpty()) return Usage(QStringLiteral("--image is for write mainboard only."));
    if (serials.size() != 1)
      return Usage(QStringLiteral("write digidec writes one receiver at a time (the writer tool has one folder, one "
                                  "log and one lock): give one --serial N."));
    kx::ReceiverContext receiver;
    receiver.TakeSerialNumber(serials[0]);
    // A non-empty refusal text means this receiver's DigiDec write is refused; the text is
    // reported as a usage error.
    if (const QString refusal = kx::WriteRun::Refusal(receiver, kx::kDigiDec); !refusal.isEmpty())
      return Usage(refusal);
    return WriteDigiDec(serials[0], {parser.isSet(yesOpt), json});
  }

  // Everything past this point is check or a write of mainboard, decoder or panel, and all of
  // these need at least one --port.
  if (portNames.isEmpty()) return Usage(QStringLiteral("A port is needed: --port COMn"));
  QList<Receiver> receivers;
  for (const QString &p : portNames) {
    Receiver r;
    r.port = PortName(p);
    r.portNo = PortNumber(r.port);
    // Duplicates are compared by port number, so "9" and "COM9" count as the same port. "COM0" is
    // refused as not a COM port.
    if (r.portNo <= 0) return Usage(QStringLiteral("Not a COM port: ") + p);
    for (const Receiver &other : receivers)
      if (other.portNo == r.portNo) return Usage(QStringLiteral("The port %1 is given twice.").arg(r.port));
    receivers.append(r);
  }
  const bool write = command == QStringLiteral("write");
  // A write needs exactly one serial per port, with no serials at all refused too. For check the
  // next test makes serials optional, but when given they must pair with the ports.
  if (write && serials.size() != receivers.size())
    return Usage(QStringLiteral("Every write needs its receiver's serial number (its log, its record, and for the "
                                "MainBoard its image): give one --serial N per --port, in the same order; %1 ports, "
                                "%2 serial numbers.")
                     .arg(receivers.size())
                     .arg(serials.size()));
  if (!serials.isEmpty() && serials.size() != receivers.size())
    return Usage(QStringLiteral("--port and --serial go in pairs: %1 ports, %2 serial numbers.")
                     .arg(receivers.size())
                     .arg(serials.size()));
  // indexOf returns the first occurrence, so a repeat has an index other than i. For example, {A,
  // B, A} is refused at i = 2 because indexOf(A) is 0. An empty serial passes for check, and Check
  // then skips the confirmations.
  for (int i = 0; i < serials.size(); ++i) {
    // Two runs would share one serial log and one receiver's record.
    if (serials.indexOf(serials[i]) != i)
      return Usage(QStringLiteral("The serial number %1 is given twice.").arg(serials[i]));
    if (write && serials[i].isEmpty())
      return Usage(QStringLiteral("An empty --serial: every write needs its receiver's serial number."));
    receivers[i].serial = serials[i];
  }

  if (command == QStringLiteral("check")) {
    // A check takes exactly one receiver, and it never takes --image.
    if (receivers.size() > 1) return Usage(QStringLiteral("check takes one --port."));
    if (!images.isEmpty()) return Usage(QStringLiteral("--image is for write mainboard only."));
    return Check(receivers[0].portNo, receivers[0].port, receivers[0].serial, json);
  }

  const QStringList boards{QStringLiteral("mainboard"), QStringLiteral("decoder"), QStringLiteral("panel")};
  // The index is 0 for mainboard, 1 for decoder and 2 for panel. A missing or unknown board name
  // gives -1.
  const int board = args.size() > 1 ? boards.indexOf(args[1].toLower()) : -1;
  if (board < 0) return Usage(QStringLiteral("write needs a board: mainboard, decoder, panel or digidec"));
  if (!images.isEmpty()) {
    // A board index other than 0 means decoder or panel.
    if (board != 0) return Usage(QStringLiteral("--image is for write mainboard only (the other boards have one image)."));
    for (const QString &i : images)
      if (!MainBoardImages().contains(i))
        return Usage(QStringLiteral("Not a MainBoard image: %1 (one of %2).")
                         .arg(i, MainBoardImages().join(QStringLiteral(", "))));
    // Either one image is shared by every receiver, or there is one image per port. For example,
    // three ports with two images is refused.
    if (images.size() != 1 && images.size() != receivers.size())
      return Usage(QStringLiteral("--image goes once for all receivers, or once per --port: %1 ports, %2 images.")
                       .arg(receivers.size())
                       .arg(images.size()));
    for (int i = 0; i < receivers.size(); ++i) {
      receivers[i].image = images.size() == 1 ? images[0] : images[i];
      // Refused before anything is sent to any receiver.
      kx::ReceiverContext receiver;
      receiver.TakeSerialNumber(receivers[i].serial);
      // Each image is tested against its own receiver's serial number here. A mismatch on the last
      // receiver stops the whole command before any receiver is written.
      if (const kx::ImageChoice c = kx::ChooseMainBoardImage(receiver, receivers[i].image, false); !c.refusal.isEmpty())
        return Usage(c.refusal);
    }
  }
  // The --yes and --json settings are passed along with the board index and the checked receivers.
  return WriteSh(board, receivers, {parser.isSet(yesOpt), json});
}
