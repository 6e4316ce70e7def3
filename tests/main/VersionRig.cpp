/*
 * Shared setup for the version-check window tests. A process-wide temporary folder is made the
 * working directory and holds the ports folder named by KX7391_PORT_DIR. The windows are created
 * once, FormMain's port is set to kPort, and the simulated receiver is started unpaced on that
 * same port. LogMark and LogSince let a test read only the main log lines added after a point,
 * with a fixed leading part of each line cut off.
 */
#include "main/Wiring.h"
#include "tests/main/VersionRig.h"

#include <QDir>
#include <QTemporaryDir>

#include "comm/CommX.h"
#include "digidec/UnitDigiDec.h"
#include "main/UnitMain.h"
#include "shboot/UnitSHBoot.h"
#include "terminal/UnitTerminal.h"

namespace vctest {

namespace {
QTemporaryDir &WorkDir() {
  static QTemporaryDir dir;
  return dir;
}
}  // namespace

QString PortDir() { return WorkDir().filePath(QStringLiteral("ports")); }

void EnsureWindows() {
  if (FormMain) return;
  QDir::setCurrent(WorkDir().path());
  QDir().mkpath(PortDir());
  qputenv("KX7391_PORT_DIR", PortDir().toLocal8Bit());
  FormMain = new TFormMain;
  FormMain->FormCreate();
  FormTerminal = new TFormTerminal(kx::TerminalWindowLinks());
  FormSHBoot = new TFormSHBoot(kx::SHBootWindowLinks());
  FormDigiDec = new TFormDigiDec;
  FormMain->CommX1->SetPortNo(kPort);
}

std::unique_ptr<kx::sim::Receiver> StartReceiver(kx::sim::Options opt) {
  opt.pace = false;
  opt.portDir = PortDir().toStdString();
  opt.comNumber = kPort;
  auto rx = std::make_unique<kx::sim::Receiver>(opt);
  rx->start();
  return rx;
}

qsizetype LogMark() { return FormMain->Log().MainLines().size(); }

QStringList LogSince(qsizetype mark) {
  QStringList out;
  const QStringList &lines = FormMain->Log().MainLines();
  for (qsizetype i = mark; i < lines.size(); ++i) out.append(lines[i].mid(24));
  return out;
}

}  // namespace vctest
