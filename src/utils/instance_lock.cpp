#include "utils/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/sys_error.hpp"

namespace utils {
namespace {

struct flock wholeFile(short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;  // to the end, however long the file grows
  return range;
}

common::Error heldBy(const std::string& path, pid_t holder) {
  if (holder > 0) {
    return common::Error::WithDetail(fmt::format("{} is held by process {}", path, holder),
                                     LockHeld{holder});
  }
  return common::Error::WithDetail(fmt::format("{} is held by another process", path), LockHeld{});
}

// The process whose record lock keeps us from taking ours: >0 its id, 0 a holder the kernel does
// not name, -1 none any more (it ended between our attempt and the question).
pid_t recordLockHolder(int fd) {
  struct flock probe = wholeFile(F_WRLCK);
  if (::fcntl(fd, F_GETLK, &probe) != 0) return 0;
  if (probe.l_type == F_UNLCK) return -1;
  return probe.l_pid > 0 ? probe.l_pid : 0;
}

// Our id in place of whatever an earlier holder left, for people who look. The kernel's locks are
// what counts, so a failure here (a full disk) does not stand in the way.
void writeOwnId(int fd) {
  if (::ftruncate(fd, 0) != 0) return;
  const std::string text = std::to_string(::getpid()) + "\n";
  std::string_view rest = text;
  off_t at = 0;
  while (!rest.empty()) {
    const ssize_t n = ::pwrite(fd, rest.data(), rest.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
}

}  // namespace

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  // Closing releases both locks; the file stays, so the next holder finds it.
  if (fd_ >= 0) ::close(fd_);
}

common::Result<InstanceLock> TakeInstanceLock(const std::string& path) {
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return common::SysError("open", path, errno);
  InstanceLock lock(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return common::SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return common::Errorf("open {}: not a regular file", path);

  // A holder takes the record lock first and the flock second, so whoever holds the flock already
  // holds the record lock, and the kernel names it to a process refused here. A holder that went
  // away between the refusal and the question leaves the lock free: try again.
  for (int attempt = 0;; ++attempt) {
    struct flock range = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_SETLK, &range) == 0) break;
    const int err = errno;
    // A file system without record locks still has the flock below.
    if (err != EAGAIN && err != EACCES) break;
    const pid_t holder = recordLockHolder(fd);
    if (holder >= 0 || attempt == 2) return heldBy(path, holder > 0 ? holder : 0);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) return heldBy(path, 0);
    return common::SysError("flock", path, err);
  }
  writeOwnId(fd);
  return lock;
}

}  // namespace utils
