#pragma once
// The receiver at hand: its accepted serial number, the latest complete answer it gave,
// the MainBoard variant flags and the update plan that follow from those two alone, and
// the run in progress on it. The main window, the writer windows and kx7391 all read
// the receiver from here, so that nothing one receiver set is ever used for another.
//
// The identity changes with every serial-number change and every change of the answer
// taken: whatever was prepared for an earlier identity (a board's loaded image) is stale.
#include <QList>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include "receiver/UpdatePlan.h"

namespace kx {

class WriteRun;

// The versions the updater carries.
struct CarriedVersions {
  QString mainBoard = QStringLiteral("403A");
  QString decoder = QStringLiteral("3N5A");
  QString panel = QStringLiteral("511A");
  QString digiDec = QStringLiteral("507A");
};

// What a complete version answer said.
struct VersionAnswer {
  QString receiver;
  QString mainBoard;
  QString decoder;
  QString panel;
};

// A run that holds the receiver until it ends.
enum class RunKind { None, ShWrite, DigiDecWrite };

class ReceiverContext {
 public:
  const QString &SerialNumber() const { return serial_; }
  // Takes a new serial number: the previous receiver's answer and flags go, the flags
  // are those of the serial number alone. False when it is the number taken already.
  bool TakeSerialNumber(const QString &serial);
  // The MainBoard block variant the serial number gives (0968...: 0, 0971...: 1).
  static int SerialBlockVersion(const QString &serial);
  int SerialBlockVersion() const { return SerialBlockVersion(serial_); }
  // Whether the serial number is one whose DigiDec board can be written.
  static bool DigiDecWritable(const QString &serial);

  // A complete answer of this receiver: the plan and the flags from it and the serial
  // number. The plan is returned also for another model (plan.otherModel).
  const PlanResult &AcceptAnswer(const VersionAnswer &answer);
  // A check that gave up: no answer speaks for this receiver any more.
  void ForgetAnswer();
  const std::optional<VersionAnswer> &Answer() const { return answer_; }
  const std::optional<PlanResult> &Plan() const { return plan_; }

  // The MainBoard variant flags: from the serial number, and the answer where one was taken.
  int BlockVersion() const { return blockVersion_; }
  int ShortRfu() const { return shortRfu_; }

  std::uint64_t Identity() const { return identity_; }

  const CarriedVersions &Carried() const { return carried_; }

  // The runs in progress (kx::WriteRun attaches itself while it lives). An SH write and a
  // DigiDec run may go on side by side (one on the serial port, the other on USB): each
  // holds the receiver until its own end. A serial number cannot be taken meanwhile.
  void Attach(WriteRun *run);
  void Detach(WriteRun *run);
  const QList<WriteRun *> &LiveRuns() const { return runs_; }
  // Told when the last live run has ended.
  std::function<void()> runsEnded;
  // The live run of `board` (0-3), if any.
  const WriteRun *LiveRun(int board) const;
  // Run() names the SH write first.
  RunKind Run() const;
  bool RunInProgress() const { return !runs_.isEmpty(); }
  QString RunSerialNumber() const;
  static QString RunName(RunKind kind);
  // An SH write holds the port: every other user is refused.
  bool WriteHoldsPort() const;
  // The version check holds the port from its start to its end (it opens and closes the
  // port through the terminal, which yields to it).
  void SetCheckHoldsPort(bool holds) { checkHoldsPort_ = holds; }
  bool CheckHoldsPort() const { return checkHoldsPort_; }
  // Who holds the port now ("the SH writer", else "the version check"), empty when no
  // one does.
  QString PortHolder() const;
  // Why `action` cannot be done now (the port is held by an SH write); empty when it can.
  QString PortRefusal(const QString &action) const;
  // Why the serial number cannot be changed now; empty when it can.
  QString SerialChangeRefusal() const;

 private:
  void Renew() { ++identity_; }

  QString serial_;
  std::optional<VersionAnswer> answer_;
  std::optional<PlanResult> plan_;
  int blockVersion_ = 0;
  int shortRfu_ = 0;
  std::uint64_t identity_ = 1;
  CarriedVersions carried_;
  QList<WriteRun *> runs_;
  bool checkHoldsPort_ = false;
};

}  // namespace kx
