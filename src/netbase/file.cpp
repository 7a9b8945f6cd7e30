/*
 * Reads a file through POSIX calls, chunk by chunk, and returns either its whole content or the
 * system error of the step that failed.
 */
#include "netbase/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "common/sys_error.hpp"

namespace netbase {

common::Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::SysError("open", path, errno);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return common::SysError("read", path, err);
    }
    // Zero means end of file, so an empty file yields an empty string.
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace netbase
