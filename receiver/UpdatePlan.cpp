/*
 * Evaluates the update plan. A receiver whose identification lacks "7391" is marked as another
 * model and gets one log line. Otherwise the variant flags start from the serial number's block
 * flag and are adjusted by the last character of the MainBoard version. Each board then gets a
 * decision code from its version's first character and an ordinal comparison with the carried
 * version, and labels and log lines are built from those codes. The image helpers map the flags to
 * one of four MainBoard image names.
 */
#include "receiver/UpdatePlan.h"

namespace kx {

int CompareOrdinal(const QString &a, const QString &b) { return QString::compare(a, b, Qt::CaseSensitive); }

QString VariantLetter(int blockVersion, int shortRfu) {
  if (blockVersion != 0 && shortRfu != 0) return QStringLiteral("Q");
  if (blockVersion != 0) return QStringLiteral("B");
  if (shortRfu != 0) return QStringLiteral("R");
  return {};
}

namespace {

int ByComparison(const QString &have, const QString &carried) {
  const int c = CompareOrdinal(have, carried);
  // Example: "402A" against "403A" compares '2' below '3' and gives 1; "403A" gives 2; "404A"
  // gives 3.
  return c == 0 ? 2 : (c < 0 ? 1 : 3);
}

bool StartsWithAnyOf(const QString &s, const char *chars) {
  return !s.isEmpty() && QLatin1String(chars).contains(s[0]);
}

int MainDecision(const QString &v, const QString &carried) {
  if (v.isEmpty()) return 0;
  if (StartsWithAnyOf(v, "90123")) return 1;
  // Only the first four characters are compared, so "403AB" counts as the carried "403A" and gives
  // 2.
  if (v[0] == u'4') return ByComparison(v.left(4), carried);
  return 3;
}

int DecoderDecision(const QString &v, const QString &carried) {
  if (v.isEmpty()) return 0;
  // This exact version gives 1, although its leading '4' would otherwise fall through to 3.
  if (v == u"4NCA") return 1;
  if (StartsWithAnyOf(v, "9AB012")) return 1;
  if (v[0] == u'3') return ByComparison(v, carried);
  return 3;
}

int PanelDecision(const QString &v, const QString &carried) {
  if (v.isEmpty()) return 0;
  if (StartsWithAnyOf(v, "901234")) return 1;
  if (v[0] == u'5') return ByComparison(v, carried);
  return 3;
}

int DigiDecDecision(const QString &serial, int panelDecision) {
  int d = 0;
  const QString head = serial.left(4);
  if (head == u"0968") {
    // The comparison covers the whole serial: "09680660" gives 1 and "09680661" gives 3. A serial
    // with another prefix keeps 0 unless the Panel is older.
    d = CompareOrdinal(serial, QStringLiteral("09680660")) <= 0 ? 1 : 3;
  } else if (head == u"0971") {
    d = CompareOrdinal(serial, QStringLiteral("09710140")) <= 0 ? 1 : 3;
  }
  if (panelDecision == 1) d = 1;
  return d;
}

}  // namespace

PlanResult EvaluatePlan(const PlanInput &in) {
  PlanResult r;
  r.blockVersion = in.serialBlockVersion;
  r.shortRfu = in.shortRfu;
  if (!in.receiver.contains(QStringLiteral("7391"))) {
    r.otherModel = true;
    r.logLines << QStringLiteral(" receiver is not KX7391D");
    return r;
  }

  if (!in.mainVer.isEmpty()) {
    const QString &v = in.mainVer;
    const QChar last = v[v.size() - 1];
    // For a one-character version, the character before is the last one itself, so "B" takes the
    // non-digit branch.
    const QChar before = v.size() >= 2 ? v[v.size() - 2] : last;
    // Example: "403B" ends in 'B' after the digit '3', so the block flag gains 40 and short RFU
    // becomes 40; "40AB" only adds 1 to the block flag.
    if (last == u'B' && before >= u'0' && before <= u'9') {
      r.blockVersion |= 40;
      r.shortRfu = 40;
    } else if (last == u'B') {
      r.blockVersion |= 1;
      r.shortRfu = 0;
    } else if (last == u'R') {
      r.shortRfu = 1;
    } else if (last == u'Q') {
      r.blockVersion |= 1;
      r.shortRfu = 1;
    } else {
      r.shortRfu = 0;
    }
  }

  r.decision[kMainBoard] = MainDecision(in.mainVer, in.mainNew);
  r.decision[kDecoder] = DecoderDecision(in.decoderVer, in.decoderNew);
  r.decision[kPanel] = PanelDecision(in.panelVer, in.panelNew);
  r.decision[kDigiDec] = DigiDecDecision(in.serialNumber, r.decision[kPanel]);

  const QString arrow = QStringLiteral(" => ");
  r.mainLabel = in.mainVer + arrow + in.mainNew + VariantLetter(r.blockVersion, r.shortRfu);
  r.decoderLabel = in.decoderVer + arrow + in.decoderNew;
  r.panelLabel = in.panelVer + arrow + in.panelNew;
  // Only decision 3 counts as current; a 0 or a 1 shows the caution and the "(307A)" prefix.
  const bool digiDecCurrent = r.decision[kDigiDec] == 3;
  r.digiDecLabel = (digiDecCurrent ? QStringLiteral("(507A)=> ") : QStringLiteral("(307A)=> ")) + in.digiDecNew;
  r.cautionVisible = !digiDecCurrent;

  auto line = [&](const char *name, int board, const QString &label) {
    // One substitution pass: a version read from the receiver may itself hold "%1".
    r.logLines << QStringLiteral(" %1 (%2): %3").arg(QLatin1String(name), QString::number(r.decision[board]), label);
  };
  line("MainBoard", kMainBoard, r.mainLabel);
  line("Decorder", kDecoder, r.decoderLabel);
  line("Panel", kPanel, r.panelLabel);
  line("DigiDec", kDigiDec, r.digiDecLabel);
  return r;
}

// Any nonzero flag counts as set, so a 40 from EvaluatePlan picks the same image as a 1.
QString MainBoardImage(int shortRfu, int blockVersion) {
  if (shortRfu == 0) return blockVersion == 0 ? QStringLiteral("MAIN_NONE_SH_7391") : QStringLiteral("MAIN_B_SH_7391");
  return blockVersion == 0 ? QStringLiteral("MAIN_R_SH_7391") : QStringLiteral("MAIN_Q_SH_7391");
}

const QStringList &MainBoardImages() {
  static const QStringList images{MainBoardImage(0, 0), MainBoardImage(0, 1), MainBoardImage(1, 0),
                                  MainBoardImage(1, 1)};
  return images;
}

QStringList MainBoardImagesFitting(const QString &serial) {
  // An answer ending in "B" or "Q" may add the block flag, and one ending in "R" or "Q"
  // the short RFU flag; nothing takes away the block flag the serial number sets.
  const bool block = serial.size() == 8 && serial.startsWith(QStringLiteral("0971"));
  QStringList fit;
  for (const int shortRfu : {0, 1})
    for (const int blockVersion : {0, 1})
      if (!block || blockVersion) fit.append(MainBoardImage(shortRfu, blockVersion));
  QStringList ordered;
  for (const QString &i : MainBoardImages())
    if (fit.contains(i)) ordered.append(i);
  return ordered;
}

}  // namespace kx
