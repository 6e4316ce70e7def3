#pragma once
// Updaters started in the same place (one per receiver at a bench) share the writer
// tool's folder. While a run is in progress its updater holds this lock on that folder,
// and its tool holds it too for as long as any of the tool's processes lives, so that
// neither another updater nor a later one moves the running tool's log away at its start
// or starts a second tool on the same board.
#include <QString>

namespace kx::digidec {

class RunLock {
 public:
  RunLock() = default;
  RunLock(const RunLock &) = delete;
  RunLock &operator=(const RunLock &) = delete;
  ~RunLock() { Release(); }

  // Takes the lock on the folder without waiting; false only when another run holds it.
  // A folder that cannot be opened is no one's run: true, with nothing held (starting
  // the tool there fails on its own).
  bool TryAcquire(const QString &folder);
  void Release();
  bool Held() const { return fd_ >= 0; }
  // For the child of a fork, before it execs the tool: the lock's descriptor stays open
  // in the tool, and in whatever the tool starts, so that the folder stays held while
  // any of them lives, also past the end of the updater. Async-signal-safe.
  void InheritAcrossExec() const;

  // Whether a run elsewhere holds the folder now.
  static bool HeldElsewhere(const QString &folder);

 private:
  int fd_ = -1;
};

}  // namespace kx::digidec
