/*
 * A file-wide map records which lease holds each port, and the port's Tag mirrors it: Open adds
 * the entry and sets Tag to the port number, and Free removes the entry and sets Tag to 0.
 */
#include "receiver/PortLease.h"

#include <QHash>
#include <iterator>

#include "comm/CommX.h"

namespace kx {

namespace {

// The lease that holds each port; all on the user-interface thread.
QHash<const TCommX *, const PortLease *> &Holders() {
  static QHash<const TCommX *, const PortLease *> holders;
  return holders;
}

}  // namespace

PortLease::~PortLease() {
  if (Holds()) {
    Close();
    return;
  }
  // The port may already be destroyed while an entry still names this lease; that entry is erased
  // so the map keeps no pointer to a lease that has ended.
  for (auto it = Holders().begin(); it != Holders().end();)
    it = it.value() == this ? Holders().erase(it) : std::next(it);
}

bool PortLease::Holds() const { return port_ && Holders().value(port_.data()) == this; }

void PortLease::Free() {
  if (!port_) return;
  Holders().remove(port_.data());
  port_->Tag = 0;
}

bool PortLease::TakeOver() {
  if (!port_ || port_->Tag == 0) return false;
  port_->PortClose();
  Free();
  return true;
}

void PortLease::Open() {
  if (!port_) return;
  port_->PortOpen();
  Holders().insert(port_.data(), this);
  port_->Tag = port_->PortNo();
}

void PortLease::Close() {
  if (port_) port_->PortClose();
  Free();
}

void PortLease::Lost() { Free(); }

}  // namespace kx
