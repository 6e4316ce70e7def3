#pragma once
// The lines the main window writes to the operation log, and the messages it shows,
// that kx7391 writes and prints as well: both take them from here, so that a bench's
// log reads the same whichever front end ran the check or the write.
#include <QString>

#include "receiver/UpdatePlan.h"

namespace kx::logtext {

// The version check: its start, a receiver that is not ready yet, its end.
inline QString VersionTestClicked() { return QStringLiteral("[VersionTest](FormMain) clicked"); }
inline QString WaitAndRetry() { return QStringLiteral("Wait and Retry [VersionCheck]"); }
inline QString VersionTestFinish() { return QStringLiteral("VersionTest Finish"); }

// A board's write button. The decoder's line has always been spelled "Decorder", and
// the logs that are searched for it keep that spelling.
inline QString BoardClicked(int board) {
  switch (board) {
    case kMainBoard: return QStringLiteral("[MainBoard](FormMain) clicked");
    case kDecoder: return QStringLiteral("[Decorder](FormMain) clicked");
    case kPanel: return QStringLiteral("[Panel](FormMain) clicked");
    case kDigiDec: return QStringLiteral("[DigiDec](FormMain) clicked");
  }
  return QString();
}

inline QString TerminationSignal() { return QStringLiteral("Termination signal received"); }
inline QString PortDisconnected(int portNo) { return QStringLiteral("COM%1 was disconnected.").arg(portNo); }

// What COM Search and the check tell the user.
inline QString NoSerialConnection() { return QStringLiteral("Error! Please check serial connection."); }
inline QString NoComPort() { return QStringLiteral("Can Not Find COM Port!"); }
inline QString NotKx7391D() { return QStringLiteral("Receiver is NOT KX-7391D !"); }

}  // namespace kx::logtext
