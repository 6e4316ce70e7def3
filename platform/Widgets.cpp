/*
 * Small helpers behind the windows' controls. A button keeps its caption colour in its palette,
 * and a label signals a completed left click. The application palette supplies the neutral text
 * colours. Fonts fall back when the requested family is missing. A per-window event filter lets
 * Enter press the focused push button.
 */
#include "platform/Widgets.h"

#include <QApplication>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPalette>

namespace kx {

TButton::TButton(const QString &caption, QWidget *parent) : QPushButton(caption, parent) {}

// All three colour groups get the same colour, so FontColor, which reads only the Active group,
// returns what was set whatever the button's state.
void TButton::SetFontColor(const QColor &color) {
  QPalette p = palette();
  p.setColor(QPalette::Active, QPalette::ButtonText, color);
  p.setColor(QPalette::Inactive, QPalette::ButtonText, color);
  // A disabled button keeps showing its status colour, dimmed by the style if at all.
  p.setColor(QPalette::Disabled, QPalette::ButtonText, color);
  setPalette(p);
}

QColor TButton::FontColor() const { return palette().color(QPalette::Active, QPalette::ButtonText); }

void TClickLabel::mouseReleaseEvent(QMouseEvent *event) {
  QLabel::mouseReleaseEvent(event);
  // The click counts only if the left button is released inside the label, so a press dragged off
  // the label emits nothing.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

namespace colors {
QColor WindowText() { return QApplication::palette().color(QPalette::Active, QPalette::WindowText); }
// Read from the application palette at call time, so a palette change shows in later calls.
QColor GrayText() { return QApplication::palette().color(QPalette::Disabled, QPalette::WindowText); }
}  // namespace colors

QFont PixelFont(const QString &family, int pixelSize) {
  // The layouts were drawn for Tahoma; where it is missing, Liberation Sans keeps
  // captions inside their fixed places better than the wider default sans-serif.
  const QStringList families = QFontDatabase::families();
  QFont f(family);
  // Example: a request for "Tahoma" on a system with Liberation Sans but no Tahoma yields
  // Liberation Sans at the requested pixel size. With neither present, it yields the system's
  // general font.
  if (!families.contains(family)) {
    f = families.contains(QStringLiteral("Liberation Sans")) ? QFont(QStringLiteral("Liberation Sans"))
                                                           : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  }
  f.setPixelSize(pixelSize);
  return f;
}

QLabel *WrappedLabel(QLabel *label, int left, int top, int width, int height) {
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setGeometry(left, top, width, height);
  return label;
}

namespace {
class EnterPresses : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const auto *key = static_cast<QKeyEvent *>(event);
    // Auto-repeat is ignored, so holding Enter down clicks once.
    if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) || key->isAutoRepeat()) return false;
    auto *button = qobject_cast<QPushButton *>(watched);
    if (!button || !button->isEnabled() || !button->hasFocus()) return false;
    button->click();
    // Returning true consumes the key, so the button never handles the same press a second time.
    return true;
  }
};
}  // namespace

void EnterPressesFocusedButton(QWidget *window) {
  // The filter is parented to the window and goes with it. Only buttons that exist now and belong
  // to this top-level window get it; buttons added later or owned by other windows do not.
  auto *filter = new EnterPresses(window);
  for (QPushButton *b : window->findChildren<QPushButton *>())
    if (b->window() == window) b->installEventFilter(filter);
}

}  // namespace kx
