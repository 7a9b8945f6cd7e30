#pragma once
// An exclusive lock on a file, held for as long as its InstanceLock lives: one process at a time
// may run with a given lock file. Thread-safety: an InstanceLock is owned by one thread;
// TakeInstanceLock may run on any thread.
//
// Two kernel locks on the one open file, both released by the kernel when the holder ends however
// it ends: first a POSIX record lock (fcntl F_SETLK), whose holder a refused process can ask the
// kernel for (F_GETLK), so the answer comes with the lock itself and never from a file a crashed
// holder left behind; then a flock(2), which stays with the open file whatever else the process
// opens and closes. The holder's process id is also written into the file, for people. The file
// is opened with O_CLOEXEC, and record locks are not inherited at all, so a program the holder
// starts (the `date` child) never holds the lock.
//
// A process loses its record locks on a file when it closes any descriptor of that file, so
// nothing else in the process may open the lock file.

#include <sys/types.h>

#include <string>
#include <utility>

#include "common/result.hpp"

namespace utils {

// Detail of the error of a lock that another process holds: its process id, 0 when the kernel
// does not name it (a holder in another process-id namespace, or one that took only the flock).
struct LockHeld {
  pid_t Holder = 0;
};

class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Releases the lock.
  ~InstanceLock();

  const std::string& Path() const { return path_; }

 private:
  friend common::Result<InstanceLock> TakeInstanceLock(const std::string& path);
  InstanceLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Takes the lock on `path`, creating the file with mode 0600 when it is missing, and writes this
// process's id into it. Never through a symbolic link (a link is refused), and only on a regular
// file. Held elsewhere: "<path> is held by process <pid>" (or "<path> is held by another
// process") with LockHeld; other failures read "<call> <path>: <reason>".
common::Result<InstanceLock> TakeInstanceLock(const std::string& path);

}  // namespace utils
