/*
 * Keeps the current receiver's serial number, its accepted answer, plan and MainBoard flags, and
 * the write runs attached to it. Each change of serial number or accepted answer calls Renew,
 * which raises Identity so readers can tell that earlier preparations are stale. AcceptAnswer
 * passes the answer, the serial number and the carried versions to EvaluatePlan and copies the
 * flags from its result. ForgetAnswer and TakeSerialNumber fall back to the flags the serial
 * number alone gives.
 */
#include "receiver/ReceiverContext.h"

#include "receiver/WriteRun.h"

namespace kx {

int ReceiverContext::SerialBlockVersion(const QString &serial) {
  // Example: "09710140" gives 1, while "09680660", or any number that is not exactly eight
  // characters long, gives 0.
  return serial.size() == 8 && serial.startsWith(QStringLiteral("0971")) ? 1 : 0;
}

bool ReceiverContext::DigiDecWritable(const QString &serial) {
  return serial.size() == 8 && (serial.startsWith(QStringLiteral("0968")) || serial.startsWith(QStringLiteral("0971")));
}

bool ReceiverContext::TakeSerialNumber(const QString &serial) {
  // The same number keeps its answer, plan and Identity, so nothing prepared for it goes stale.
  if (serial == serial_) return false;
  serial_ = serial;
  answer_.reset();
  plan_.reset();
  blockVersion_ = SerialBlockVersion();
  shortRfu_ = 0;
  Renew();
  return true;
}

const PlanResult &ReceiverContext::AcceptAnswer(const VersionAnswer &answer) {
  PlanInput in;
  in.receiver = answer.receiver;
  in.mainVer = answer.mainBoard;
  in.decoderVer = answer.decoder;
  in.panelVer = answer.panel;
  in.serialNumber = serial_;
  in.serialBlockVersion = SerialBlockVersion();
  // Only this answer speaks: no flag of an earlier receiver carries over.
  in.shortRfu = 0;
  in.mainNew = carried_.mainBoard;
  in.decoderNew = carried_.decoder;
  in.panelNew = carried_.panel;
  in.digiDecNew = carried_.digiDec;
  answer_ = answer;
  plan_ = EvaluatePlan(in);
  blockVersion_ = plan_->blockVersion;
  shortRfu_ = plan_->shortRfu;
  Renew();
  return *plan_;
}

void ReceiverContext::ForgetAnswer() {
  // Identity is raised only when something readers see changes, so repeated give-ups leave
  // prepared images valid.
  const bool had = answer_.has_value() || blockVersion_ != SerialBlockVersion() || shortRfu_ != 0;
  answer_.reset();
  plan_.reset();
  blockVersion_ = SerialBlockVersion();
  shortRfu_ = 0;
  if (had) Renew();
}

void ReceiverContext::Attach(WriteRun *run) {
  if (run && !runs_.contains(run)) runs_.append(run);
}

void ReceiverContext::Detach(WriteRun *run) {
  // runsEnded fires only when this call removed the run and left the list empty; detaching a run
  // that was never attached does nothing.
  if (runs_.removeAll(run) > 0 && runs_.isEmpty() && runsEnded) runsEnded();
}

const WriteRun *ReceiverContext::LiveRun(int board) const {
  for (const WriteRun *r : runs_)
    if (r->Board() == board) return r;
  return nullptr;
}

RunKind ReceiverContext::Run() const {
  // An SH write is named even when a DigiDec run was attached before it.
  if (WriteHoldsPort()) return RunKind::ShWrite;
  return runs_.isEmpty() ? RunKind::None : RunKind::DigiDecWrite;
}

QString ReceiverContext::RunSerialNumber() const { return runs_.isEmpty() ? QString() : runs_.first()->SerialNumber(); }

bool ReceiverContext::WriteHoldsPort() const {
  // Any run on a board other than DigiDec is taken as holding the serial port.
  for (const WriteRun *r : runs_)
    if (r->Board() != kDigiDec) return true;
  return false;
}

QString ReceiverContext::PortHolder() const {
  if (WriteHoldsPort()) return QStringLiteral("the SH writer");
  if (checkHoldsPort_) return QStringLiteral("the version check");
  return QString();
}

QString ReceiverContext::RunName(RunKind kind) {
  switch (kind) {
    case RunKind::ShWrite: return QStringLiteral("an SH write");
    case RunKind::DigiDecWrite: return QStringLiteral("a DigiDec write");
    case RunKind::None: break;
  }
  return QString();
}

QString ReceiverContext::PortRefusal(const QString &action) const {
  if (!WriteHoldsPort()) return QString();
  return QStringLiteral("%1 is not possible while an SH write is running. Wait for the write to end, or abort it "
                        "in the writer's window.")
      .arg(action);
}

QString ReceiverContext::SerialChangeRefusal() const {
  if (!RunInProgress()) return QString();
  return QStringLiteral("The serial number cannot be changed while %1 for %2 is in progress. Wait for its end, "
                        "then enter the next receiver's serial number.")
      .arg(RunName(Run()), RunSerialNumber().isEmpty() ? QStringLiteral("this receiver") : RunSerialNumber());
}

}  // namespace kx
