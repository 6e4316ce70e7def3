#pragma once
// A user's hold on the shared serial port: the terminal (and the version check through
// it), the SH writer, kx7391's check. The port's Tag is the port number while a lease
// holds it open and 0 otherwise, and only a lease changes it: the windows read the Tag
// to see whether the port is taken.
//
// One lease holds a port at a time. A user that takes the port from another (the writer
// from the terminal) closes it first with TakeOver; the lease it took the port from then
// holds nothing, and its end leaves the port to its new holder. A lease that ends while
// it holds the port closes it.
#include <QPointer>

#include "comm/CommX.h"

namespace kx {

class PortLease {
 public:
  explicit PortLease(TCommX &port) : port_(&port) {}
  PortLease(const PortLease &) = delete;
  PortLease &operator=(const PortLease &) = delete;
  ~PortLease();

  // Another user holds the port: it is closed, and no lease holds it any more. False
  // when the port was free. The caller lets the line settle before it opens the port.
  bool TakeOver();
  // Opens the port with the settings it has and holds it; the port's error passes to
  // the caller, the port then held by no one.
  void Open();
  // Closes the port, whoever held it, and frees it.
  void Close();
  // The port closed under its holder (its device hung up): it is free.
  void Lost();
  // Whether this lease holds the port now.
  bool Holds() const;
  TCommX *Port() const { return port_; }

 private:
  void Free();
  // The port may go before its last user (the main window owns it).
  QPointer<TCommX> port_;
};

}  // namespace kx
