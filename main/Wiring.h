#pragma once
// How the four windows reach each other: the main window's links are set here when it is
// made, and each other window gets its own when it is made. Each link looks the other window up when it is used,
// so the windows may be made in any order (and tests make only some of them).
#include "digidec/UnitDigiDec.h"
#include "shboot/UnitSHBoot.h"
#include "terminal/UnitTerminal.h"

class TFormMain;

namespace kx {

void WireWindows(TFormMain &main);
// The links of the writer, terminal and DigiDec windows, given to each when it is made
// (after the main window, whose receiver, port and log they lead to).
TSHBootLinks SHBootWindowLinks();
TTerminalLinks TerminalWindowLinks();
TFormDigiDec::Links DigiDecWindowLinks();

}  // namespace kx
