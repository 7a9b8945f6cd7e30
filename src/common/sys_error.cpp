/*
 * Turns error numbers into errors that carry both a readable text and the raw number, and builds
 * directory trees on top of them. MakeDirectories climbs from the target through its missing
 * parents by recursion and creates them on the way back down, so the first failure names the
 * directory that could not be made.
 */
#include "common/sys_error.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace common {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // "Permission denied" reads "permission denied"; a leading acronym ("RFS ...") stays.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  return Error::WithDetail(fmt::format("{} {}: {}", op, path, ErrnoText(err)), SystemError{err});
}

Error SysError(std::string_view op, std::string_view from, std::string_view to, int err) {
  return Error::WithDetail(fmt::format("{} {} {}: {}", op, from, to, ErrnoText(err)),
                           SystemError{err});
}

Result<void> MakeDirectories(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return SysError("mkdir", dir, ENOTDIR);
  }
  // The parent: `dir` without trailing slashes and its last element.
  std::size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  std::size_t slash = dir.rfind('/', end - 1);
  // A slash at index 0 makes the root the parent, and no slash makes it the working directory;
  // neither needs creating. For "/a//b/" end is 5, slash is 3 and the parent is "/a".
  if (slash != std::string::npos && slash > 0) {
    std::size_t parentEnd = slash;
    while (parentEnd > 1 && dir[parentEnd - 1] == '/') --parentEnd;
    GW_TRYV(MakeDirectories(dir.substr(0, parentEnd), mode));
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved at once, because the lstat below may overwrite errno.
    const int err = errno;
    // Made meanwhile by someone else: fine.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return SysError("mkdir", dir, err);
  }
  return Ok();
}

}  // namespace common
