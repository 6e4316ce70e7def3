#include "cli/Console.h"

#include <QJsonDocument>
#include <cerrno>
#include <unistd.h>

namespace kx::cli {

namespace {
// Straight to the descriptor, unbuffered: a terminal that went away (EIO) or a reader
// that closed its pipe (EPIPE, SIGPIPE being ignored) loses the line quietly, and the
// run it tells of goes on.
void Write(std::FILE *stream, const QByteArray &bytes) {
  const int fd = fileno(stream);
  const char *p = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= n;
  }
}
}  // namespace

Console &Console::Get() {
  static Console console;
  return console;
}

Console::Console() : tty_(isatty(STDOUT_FILENO) != 0) {}

void Console::Json(const QJsonObject &object) {
  std::lock_guard lock(mutex_);
  Write(stdout, QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
}

void Console::Line(std::FILE *stream, const QString &line) {
  std::lock_guard lock(mutex_);
  Clear();
  Write(stream, line.toUtf8() + '\n');
  Draw();
}

void Console::OutBlock(const QString &text) {
  std::lock_guard lock(mutex_);
  Clear();
  Write(stdout, text.toUtf8());
  Draw();
}

void Console::SetLiveLines(int count) {
  std::lock_guard lock(mutex_);
  Clear();
  live_ = QStringList(count, QString());
}

void Console::Live(int slot, const QString &text) {
  if (!tty_) return;
  std::lock_guard lock(mutex_);
  if (slot < 0 || slot >= live_.size()) return;
  live_[slot] = text;
  Clear();
  Draw();
}

void Console::EndLive() {
  std::lock_guard lock(mutex_);
  live_.clear();
  drawn_ = false;
}

// Takes the live lines off the screen, the cursor where the first of them was.
void Console::Clear() {
  if (!drawn_) return;
  Write(stdout, QByteArray("\x1b[") + QByteArray::number(live_.size()) + "A\r\x1b[J");
  drawn_ = false;
}

void Console::Draw() {
  if (!tty_ || live_.isEmpty()) return;
  QByteArray bytes;
  for (const QString &l : live_) bytes += "\r\x1b[2K" + l.toUtf8() + '\n';
  Write(stdout, bytes);
  drawn_ = true;
}

EnterPrompt::EnterPrompt(const QString &text, bool json, std::function<void(bool)> answered)
    : notifier_(STDIN_FILENO, QSocketNotifier::Read), answered_(std::move(answered)) {
  if (json)
    Console::Get().Err(text.endsWith(QLatin1Char('\n')) ? text.chopped(1) : text);
  else
    Console::Get().OutBlock(text);
  QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { Read(); });
}

void EnterPrompt::Read() {
  char buf[256];
  const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n > 0) {
    typed_.append(buf, n);
    if (!typed_.contains('\n')) return;
  }
  notifier_.setEnabled(false);
  // Told last: the answer may end the prompt.
  if (answered_) answered_(n > 0);
}

}  // namespace kx::cli
