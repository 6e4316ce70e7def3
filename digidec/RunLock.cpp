#include "digidec/RunLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QFile>

namespace kx::digidec {

bool RunLock::TryAcquire(const QString &folder) {
  if (fd_ >= 0) return true;
  // A lock on the folder itself: nothing to create, nothing left behind. Close-on-exec
  // here, so that no other program this process starts holds it; only the tool's child
  // clears that (InheritAcrossExec).
  const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void RunLock::InheritAcrossExec() const {
  if (fd_ < 0) return;
  const int flags = ::fcntl(fd_, F_GETFD);
  if (flags >= 0) ::fcntl(fd_, F_SETFD, flags & ~FD_CLOEXEC);
}

void RunLock::Release() {
  if (fd_ < 0) return;
  // Drops the lock unless the tool's processes still hold their copies of it.
  ::close(fd_);
  fd_ = -1;
}

bool RunLock::HeldElsewhere(const QString &folder) {
  RunLock probe;
  return !probe.TryAcquire(folder);
}

}  // namespace kx::digidec
