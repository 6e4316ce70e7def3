#pragma once
// Fixtures shared by the DigiDec window tests: the tool folder of DigiDecToolSupport.h,
// and the two windows the DigiDec window works with.
#include <QDir>
#include <QLineEdit>
#include <QRegularExpression>

#include "digidec/UnitDigiDec.h"
#include "main/UnitMain.h"
#include "main/Wiring.h"
#include "tests/digidec/DigiDecToolSupport.h"
#include "tests/support/TestSupport.h"

namespace kxtest {

// Where the lines of a test begin in the main log: after the receiver's serial number
// was taken.
inline qsizetype &LogStart() {
  static qsizetype start = 0;
  return start;
}

// The main log's texts since LogStart() without their stamps; a run's record line as
// "Write record: <result>" (its checksums and seconds vary).
inline QStringList LogTexts(bool recordsWhole = false) {
  static const QRegularExpression record(QStringLiteral("^(Write record: (?:left unwritten|not confirmed|\\S+)) .*$"));
  QStringList texts;
  for (const QString &l : FormMain->Log().MainLines().mid(LogStart())) {
    const QString text = l.mid(24);
    const QRegularExpressionMatch m = record.match(text);
    texts.append(m.hasMatch() && !recordsWhole ? m.captured(1) : text);
  }
  return texts;
}

// The last line before the run's final record line, and that final line.
inline QString LastRunLine() {
  const QStringList texts = LogTexts();
  if (texts.size() >= 2 && texts.last().startsWith(QStringLiteral("Write record: "))) return texts[texts.size() - 2];
  return texts.isEmpty() ? QString() : texts.last();
}
inline QString FinalLine() {
  const QStringList texts = LogTexts();
  return texts.isEmpty() ? QString() : texts.last();
}

// FormMain (without its start-up) and FormDigiDec, in a working directory that is not
// the tool's base folder.
class DigiDecWindows {
 public:
  DigiDecWindows() {
    FormMain = new TFormMain;
    QDir().mkpath(base.tool());
  }
  ~DigiDecWindows() {
    delete FormDigiDec;
    FormDigiDec = nullptr;
    delete FormMain;
    FormMain = nullptr;
  }
  // Creates the DigiDec window, linked to FormMain as the program links it; it looks at
  // the tool folder's log at once. The receiver at hand has `serial`, taken as leaving
  // the field takes it.
  TFormDigiDec *Create(const QString &serial = QStringLiteral("09680661")) {
    FormMain->SerialNumberEdit->setText(serial);
    FormMain->SerialNumberEditExit();
    LogStart() = FormMain->Log().MainLines().size();
    FormDigiDec = new TFormDigiDec(kx::DigiDecWindowLinks());
    return FormDigiDec;
  }
  QString logTxt() const { return base.toolFile(QStringLiteral("log.txt")); }

  ScopedWorkDir work;
  ToolBase base;
  MessageBoxes boxes;
};

}  // namespace kxtest
