#pragma once
// The standard output of a shell command, for tests that read back what they made with the
// system's own tools (tar, gunzip, node). Thread-safety: a plain function.

#include <cstdio>
#include <memory>
#include <string>

namespace testsupport {

// What `command` (run by /bin/sh) writes to standard output; empty when it cannot be started.
inline std::string CommandOutput(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  if (!pipe) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  return out;
}

}  // namespace testsupport
