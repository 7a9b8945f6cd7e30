#pragma once
// Errors of operating-system calls, written the way the system's own tools write them: the call,
// the path (or both paths of a rename) and the error number's text in lower case, as in
// "mkdir /etc/velto-gateway: permission denied". Thread-safety: pure functions.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace common {

// Detail of an error made by SysError: the failing call's error number.
struct SystemError {
  int Errno = 0;
};

// The text of an error number, its first letter in lower case ("no such file or directory").
std::string ErrnoText(int err);

// "<op> <path>: <ErrnoText>"; the error carries SystemError.
Error SysError(std::string_view op, std::string_view path, int err);
// "<op> <from> <to>: <ErrnoText>", for calls on two paths such as rename.
Error SysError(std::string_view op, std::string_view from, std::string_view to, int err);

// Creates `dir` and every missing parent with `mode` (before the umask). A failure names the
// directory whose creation failed: "mkdir /var/log/gw: permission denied"; an existing path that
// is not a directory fails with "mkdir <path>: not a directory".
Result<void> MakeDirectories(const std::string& dir, mode_t mode);

}  // namespace common
