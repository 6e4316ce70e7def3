// Every decision a version check can reach, against the simulated receiver: each board's
// word under its button, its caption colour and the description assistive tools read,
// together. Enter in the serial-number field, and the names of every control.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QStatusBar>
#include <QTest>

#include "digidec/UnitDigiDec.h"
#include "main/UnitMain.h"
#include "shboot/UnitSHBoot.h"
#include "terminal/UnitTerminal.h"
#include "tests/main/VersionRig.h"
#include "tests/support/TestSupport.h"

using namespace vctest;

namespace {

enum class Colour { Fuchsia, Green, WindowText, Grey };

QColor ColourOf(Colour c) {
  switch (c) {
    case Colour::Fuchsia: return kx::colors::Fuchsia;
    case Colour::Green: return kx::colors::Green;
    case Colour::WindowText: return kx::colors::WindowText();
    case Colour::Grey: return kx::colors::GrayText();
  }
  return {};
}

struct Seen {
  const char *word;
  Colour colour;
};

struct DecisionCase {
  const char *name;
  const char *model;
  std::array<std::string, 3> versions;
  const char *serial;
  Seen boards[4];           // MainBoard, Decoder, Panel, DigiDec
  const char *mainDescription;  // what assistive tools read of the MainBoard button
};

const DecisionCase kCases[] = {
    {"older", "KX7391D", {"402A", "3N4A", "510A"}, "09680661",
     {{"update", Colour::Fuchsia}, {"update", Colour::Fuchsia}, {"update", Colour::Fuchsia}, {"update", Colour::Fuchsia}},
     "update; 402A => 403A"},
    {"the carried versions", "KX7391D", {"403A", "3N5A", "511A"}, "09680661",
     {{"up to date", Colour::Green},
      {"up to date", Colour::Green},
      {"up to date", Colour::Green},
      {"no update", Colour::WindowText}},
     "up to date; 403A => 403A"},
    {"the carried versions, an old DigiDec", "KX7391D", {"403A", "3N5A", "511A"}, "09680660",
     {{"up to date", Colour::Green},
      {"up to date", Colour::Green},
      {"up to date", Colour::Green},
      {"update", Colour::Fuchsia}},
     "up to date; 403A => 403A"},
    {"newer", "KX7391D", {"404A", "3N6A", "512A"}, "09680661",
     {{"no update", Colour::WindowText},
      {"no update", Colour::WindowText},
      {"no update", Colour::WindowText},
      {"no update", Colour::WindowText}},
     "no update; 404A => 403A"},
    {"another numbering family", "KX7391D", {"5A0A", "4N0A", "6A0A"}, "09680661",
     {{"no update", Colour::WindowText},
      {"no update", Colour::WindowText},
      {"no update", Colour::WindowText},
      {"no update", Colour::WindowText}},
     "no update; 5A0A => 403A"},
    {"no version", "KX7391D", {"", "", ""}, "09680661",
     {{"no version", Colour::Grey},
      {"no version", Colour::Grey},
      {"no version", Colour::Grey},
      {"no update", Colour::WindowText}},
     "no version;  => 403A"},
    {"another model", "KX9000", {"402A", "3N4A", "510A"}, "09680661",
     {{"not a KX7391D", Colour::Grey},
      {"not a KX7391D", Colour::Grey},
      {"not a KX7391D", Colour::Grey},
      {"not a KX7391D", Colour::Grey}},
     "not a KX7391D"},
};

QLabel *WordLabel(int board) {
  QLabel *labels[] = {FormMain->MainWordLabel, FormMain->DecoderWordLabel, FormMain->PanelWordLabel,
                      FormMain->DigiDecWordLabel};
  return labels[board];
}

kx::TButton *Button(int board) {
  kx::TButton *buttons[] = {FormMain->MainBoardBitBtn, FormMain->DecoderBitBtn, FormMain->PanelBitBtn,
                            FormMain->DigiDecBitBtn};
  return buttons[board];
}

// Types a serial number into the focused field and presses Enter, as a scanner does.
void ScanSerial(const QString &serial) {
  FormMain->show();
  FormMain->activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowActive(FormMain));
  FormMain->SerialNumberEdit->setFocus(Qt::TabFocusReason);
  FormMain->SerialNumberEdit->selectAll();
  QTest::keyClicks(FormMain->SerialNumberEdit, serial);
  QTest::keyClick(FormMain->SerialNumberEdit, Qt::Key_Return);
}

}  // namespace

TEST(BoardWords, EachDecisionShowsItsWordBesideItsColour) {
  EnsureWindows();
  for (const DecisionCase &c : kCases) {
    SCOPED_TRACE(c.name);
    kx::sim::Options opt;
    opt.model = c.model;
    opt.versions = c.versions;
    auto rx = StartReceiver(opt);
    kxtest::MessageBoxes boxes;
    ScanSerial(QString::fromLatin1(c.serial));
    FormMain->ConnectTestBitBtn->click();
    EXPECT_EQ(FormMain->CheckWordLabel->text(), QStringLiteral("checking…"));
    EXPECT_EQ(FormMain->ConnectTestBitBtn->FontColor(), kx::colors::Yellow);
    ASSERT_TRUE(kxtest::WaitUntil([] { return FormMain->ConnectTestBitBtn->Tag == 0; }));
    EXPECT_EQ(FormMain->CheckWordLabel->text(), QStringLiteral("answered"));
    EXPECT_EQ(FormMain->ConnectTestBitBtn->FontColor(), kx::colors::Green);
    for (int board = 0; board < 4; ++board) {
      SCOPED_TRACE(board);
      EXPECT_EQ(WordLabel(board)->text(), QString::fromUtf8(c.boards[board].word));
      EXPECT_EQ(Button(board)->FontColor(), ColourOf(c.boards[board].colour));
      EXPECT_TRUE(Button(board)->accessibleDescription().startsWith(QString::fromUtf8(c.boards[board].word)));
    }
    EXPECT_EQ(FormMain->MainBoardBitBtn->accessibleDescription(), QString::fromUtf8(c.mainDescription));
    // Clearing the colours clears the words: nothing is said that the colour does not say.
    FormMain->Step03LabelClick();
    EXPECT_EQ(FormMain->CheckWordLabel->text(), QStringLiteral("writing enabled by hand"));
    for (int board = 0; board < 4; ++board) {
      EXPECT_TRUE(WordLabel(board)->text().isEmpty());
      EXPECT_EQ(Button(board)->FontColor(), kx::colors::WindowText());
    }
    rx->stop();
  }
}

// A scanner's number ends with Enter: it is taken at once, as leaving the field takes it,
// and nothing else starts.
TEST(SerialNumberField, EnterTakesTheNumberAndStartsNothingElse) {
  EnsureWindows();
  kxtest::MessageBoxes boxes;
  ScanSerial(QStringLiteral("09680600"));
  ASSERT_TRUE(FormMain->SerialNumberEdit->hasFocus());
  const qsizetype mark = LogMark();
  ScanSerial(QStringLiteral("09710100"));
  EXPECT_EQ(FormMain->Receiver.SerialNumber(), QStringLiteral("09710100"));
  EXPECT_TRUE(LogSince(mark).contains(QStringLiteral("SerialNumbrt Change to 09710100")));
  EXPECT_TRUE(FormMain->DigiDecBitBtn->isEnabled());
  // Still in the field; no check, no writer, no DigiDec window, no box.
  EXPECT_TRUE(FormMain->SerialNumberEdit->hasFocus());
  EXPECT_EQ(FormMain->ConnectTestBitBtn->Tag, 0);
  EXPECT_FALSE(FormSHBoot->isVisible());
  EXPECT_FALSE(FormDigiDec->isVisible());
  EXPECT_TRUE(boxes.texts.isEmpty());
  // A number that names no DigiDec receiver disables its button at once.
  ScanSerial(QStringLiteral("1234"));
  EXPECT_FALSE(FormMain->DigiDecBitBtn->isEnabled());
  EXPECT_EQ(FormMain->Receiver.SerialNumber(), QStringLiteral("1234"));
}

// What a screen reader calls each control of the four windows.
TEST(AssistiveTools, EveryControlOfTheFourWindowsHasAName) {
  EnsureWindows();
  FormSHBoot->BoardInitialize(0);
  for (QWidget *window : std::initializer_list<QWidget *>{FormMain, FormTerminal, FormSHBoot, FormDigiDec}) {
    int controls = 0;
    for (QWidget *w : window->findChildren<QWidget *>()) {
      if (w->window() != window) continue;
      const auto *label = qobject_cast<QLabel *>(w);
      const bool picture = label && !label->pixmap().isNull();
      const bool control = qobject_cast<QAbstractButton *>(w) || qobject_cast<QLineEdit *>(w) ||
                           qobject_cast<QComboBox *>(w) || qobject_cast<QProgressBar *>(w) ||
                           qobject_cast<QGroupBox *>(w) || qobject_cast<QStatusBar *>(w) ||
                           qobject_cast<QAbstractScrollArea *>(w);
      if (!control && !picture) continue;
      // The pieces Qt builds inside a control (a combo box's line edit) are named by it.
      if (qobject_cast<QComboBox *>(w->parentWidget())) continue;
      if (qobject_cast<QAbstractScrollArea *>(w->parentWidget()) || w->objectName().startsWith(QLatin1String("qt_")))
        continue;
      ++controls;
      EXPECT_FALSE(w->accessibleName().isEmpty())
          << window->objectName().toStdString() << ": " << w->metaObject()->className() << " "
          << w->objectName().toStdString();
      if (picture) EXPECT_FALSE(w->accessibleDescription().isEmpty()) << w->objectName().toStdString();
    }
    EXPECT_GT(controls, 5) << window->objectName().toStdString();
  }
}
