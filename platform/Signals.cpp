#include "platform/Signals.h"

#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace kx {

namespace {
// One self-pipe per kind of signal: a handler only writes a byte, the user-interface
// thread reads it and acts.
int g_termination[2] = {-1, -1};
int g_hangUp[2] = {-1, -1};

void TerminationHandler(int) {
  const char c = 1;
  // Only async-signal-safe work here; a full pipe already has a wake-up pending.
  [[maybe_unused]] ssize_t n = ::write(g_termination[1], &c, 1);
}

void HangUpHandler(int) {
  const char c = 1;
  [[maybe_unused]] ssize_t n = ::write(g_hangUp[1], &c, 1);
}

bool Watch(int (&pipe)[2], std::function<void()> onSignal) {
  if (pipe[0] < 0 && ::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  auto *notifier = new QSocketNotifier(pipe[0], QSocketNotifier::Read);
  const int fd = pipe[0];
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [fd, onSignal] {
    char buf[16];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    onSignal();
  });
  return true;
}

void Install(int signal, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(signal, &sa, nullptr);
}
}  // namespace

void OnTerminationSignal(std::function<void()> onSignal) {
  if (!Watch(g_termination, std::move(onSignal))) return;
  Install(SIGINT, TerminationHandler);
  Install(SIGTERM, TerminationHandler);
}

void OnHangUpSignal(std::function<void()> onSignal) {
  if (!Watch(g_hangUp, std::move(onSignal))) return;
  // A write to the terminal that went away gives EPIPE or EIO instead of a signal.
  ::signal(SIGPIPE, SIG_IGN);
  Install(SIGHUP, HangUpHandler);
}

}  // namespace kx
