#pragma once
// What the commands of kx7391 share: exit statuses, the logs, the JSON objects' common
// fields, the version check and the record of writes.
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include "receiver/OperationLog.h"
#include "receiver/ReceiverContext.h"
#include "receiver/VersionCheck.h"
#include "receiver/WriteRecord.h"

class TCommX;

namespace kx::cli {

// Exit statuses, as --help and the manual page list them.
enum Exit {
  kOk = 0,
  kUsage = 1,
  kPortUnavailable = 2,
  kNoAnswer = 3,
  kNotReady = 4,
  kOtherModel = 5,
  kWriteFailed = 6,
  kAborted = 7,
  kPayloadRefused = 8,
  kNoPorts = 9,
  kImageNotChosen = 10,
  kToolFailed = 11,
  kToolNotStarted = 12,
  kEndOfInput = 13,
  kWriteNotConfirmed = 14,
};

// The logs of the updater, in the working directory: the main log and the serial
// number's log. A save that fails is said once on standard error, and the lines wait
// for the next save. One per thread: each save appends whole lines with one write.
struct Logs {
  OperationLog log;
  explicit Logs(const QString &serial);
  void Add(const QString &t) { log.Add(t); }
  void Save() { log.Save(3); }
};

// Every byte `port` receives, in order, to `take` (as the main window's receive handler
// hands them to the one listener); nullptr stops it.
void RouteReceivedBytes(TCommX &port, std::function<void(std::uint8_t)> take);

// Every JSON object names its port, serial number and board.
QJsonObject JsonObject(const QString &kind, const QString &port, const QString &serial, const QString &board);

struct CheckOutcome {
  int exit = kNoAnswer;
  QString message;
  VersionCheckFields fields;
  std::optional<PlanResult> plan;
  // The MainBoard image the answer and the serial number choose; empty without a serial
  // number, which alone can rule out two of the four.
  QString mainImage;
};

// The version check as the main window runs it: the port opened as the terminal's
// COM Open opens it (500 ms to settle), the requests, and the close as its COM Close
// (500 ms before). A complete answer is taken into `receiver`. `abort`, when given, is
// set to a function that ends the check as the window's Abort does.
CheckOutcome RunCheck(TCommX &port, Logs &logs, ReceiverContext &receiver,
                      std::function<void()> *abort = nullptr, bool *aborted = nullptr);

// The JSON object of a check: the answer and the plan.
QJsonObject CheckJson(const CheckOutcome &c, const QString &port, const QString &serial, const QString &board);
// The check's lines as printed.
void PrintCheck(const CheckOutcome &c);

const char *DecisionText(int decision);

// The look at the next use of a serial number: the end of a DigiDec run whose updater
// died is recorded as its run would have recorded it, then every board whose last run
// never ended is told on standard error, in the log and with --json.
void TellInterruptedWrite(const QString &serial, const QString &port, const QString &board, bool json, Logs *logs);

// The text kx7391 check prints and --json notes where the serial number is missing.
QString MainImageNeedsSerialText();

}  // namespace kx::cli
