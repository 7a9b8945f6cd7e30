#pragma once
// Other programs run by the gateway ("date" to set the clock, "curl" for the diagnostics upload),
// started so that nothing of the gateway leaks into them: looked up in the absolute entries of a
// search path only, run directly (no shell) with just the environment the caller names, without
// any descriptor of this process beyond the three standard ones, without the process's blocked
// or ignored signals; optionally fed through standard input (where nobody else can read it, unlike
// the argument list), with a time-out and a stop that kill it.
// Thread-safety: free functions without shared state; RunProgram blocks the calling thread.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace utils {

// The absolute entries of a PATH text, in their order, joined by ':'.
std::string AbsoluteSearchPath(std::string_view searchPath);

// The first executable regular file called `name` in the directories of `searchPath` (a PATH
// text). Only absolute entries are searched: empty and relative ones, which would name the working
// directory or places below it, are skipped. No search path finds nothing.
common::Result<std::string> LookPath(std::string_view name, std::string_view searchPath);

struct ProgramOptions {
  // Written to the program's standard input, which then ends; none: standard input is /dev/null.
  std::optional<std::string> input{};
  // How much of the program's standard error to keep for the error text (0: it goes to
  // /dev/null).
  std::size_t keepStderr = 0;
  // The program is killed (SIGKILL) when it runs longer; zero: no limit.
  std::chrono::milliseconds timeout{0};
  // A stop request kills the program as well.
  std::stop_token stop{};
};

// Detail of RunProgram's errors once the program ran: how it ended.
struct ProgramEnd {
  int exitStatus = -1;  // -1: it did not exit by itself
  int signal = 0;       // the signal that ended it, or 0
  bool timedOut = false;
  bool stopped = false;
};

// Runs the program at `path` with `args` and only the NAME=value entries of `environment`,
// directly, and waits for it to end (reaped in every case). An error when it cannot start
// ("fork/exec <path>: <reason>"), ends with a non-zero status ("exit status 3", followed by
// ": <first line of its standard error>" when some was kept), is ended by a signal ("signal:
// killed"), runs past the time-out ("killed: no end within <ms> ms") or is stopped ("killed:
// stopped"). The program's standard output is /dev/null.
common::Result<void> RunProgram(const std::string& path, const std::vector<std::string>& args,
                                const std::vector<std::string>& environment,
                                const ProgramOptions& options = {});

}  // namespace utils
