/*
 * Turns an SH board number into the boot and firmware resources, switch picture, switch caption
 * and boot timing that a write of that board uses. It also builds the fixed text lines the writer
 * shows: the completion line and the per-block address lines. Only the MainBoard's firmware name
 * depends on the version evaluation's flags. The Decoder and Panel use fixed names, and any other
 * board number gets no setup.
 */
#include "shboot/BoardSetup.h"

#include "receiver/UpdatePlan.h"

namespace kx::shboot {

QString MainFirmwareResource(int shortRfu, int blockVersion) { return MainBoardImage(shortRfu, blockVersion); }

std::optional<BoardSetup> SetupForBoard(int boardNo, int shortRfu, int blockVersion) {
  switch (boardNo) {
    case kMainBoard:
      // The MainBoard is the only board with bit-rate item 1 (19200 bit/s) and with its boot data
      // loaded before the log.
      return BoardSetup{QStringLiteral("MainBoard  ["), QStringLiteral("BOOT_SH_7391_MAIN"),
                        MainFirmwareResource(shortRfu, blockVersion), QStringLiteral("JPG_DIP_1ON"),
                        QStringLiteral("switch 1 ON, the others OFF"), 1, true};
    case kDecoder:
      return BoardSetup{QStringLiteral("Decoder  ["), QStringLiteral("BOOT_SH_7391_DECORD"),
                        QStringLiteral("DECORD_SH_7391"), QStringLiteral("JPG_DIP_2ON"),
                        QStringLiteral("switch 2 ON, the others OFF"), 0, false};
    case kPanel:
      return BoardSetup{QStringLiteral("Panel  ["), QStringLiteral("BOOT_SH_7391_PANEL"),
                        QStringLiteral("PANEL_SH_7391"), QStringLiteral("JPG_DIP_23ON"),
                        QStringLiteral("switches 2 and 3 ON, the others OFF"), 0, false};
    default:
      return std::nullopt;
  }
}

QString CompletionText(const QTime &start, const QTime &end) {
  const QString pattern = QStringLiteral("hh:mm:ss");
  return QStringLiteral("Writing complete. %1 - %2").arg(start.toString(pattern), end.toString(pattern));
}

namespace {
// Prints the address as eight upper-case hex digits, zero-padded, so 0x12380 gives "00012380".
QString AddressText(const char *prefix, unsigned address) {
  return QLatin1String(prefix) + QStringLiteral("%1").arg(address, 8, 16, QLatin1Char('0')).toUpper();
}
}  // namespace

QString WriteAddressText(unsigned address) { return AddressText("Write adrs ", address); }
QString SkipAddressText(unsigned address) { return AddressText("Skip adrs ", address); }

}  // namespace kx::shboot
