#pragma once
#include <functional>

namespace kx {

// Runs `onSignal` on the user-interface thread when SIGINT or SIGTERM arrives.
void OnTerminationSignal(std::function<void()> onSignal);

// Runs `onSignal` on the user-interface thread when SIGHUP arrives: the terminal the
// program was started from went away. Nothing is cut for it; the program no longer
// dies of it, and writes to the lost terminal fail quietly (SIGPIPE is ignored too).
void OnHangUpSignal(std::function<void()> onSignal);

}  // namespace kx
