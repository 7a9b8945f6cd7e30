#pragma once
// Start-up configuration of the process logger: records to standard error and to the rotating
// file velto-substrate-delivery.log (in /var/log/velto-substrate-delivery/ when its owner write
// bit is set, else ./log/), RFC 1123 time stamps, debug level in debug mode, and error reports for
// warnings and worse. Thread-safety: for the start-up thread, before other threads log.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "utils/error_report.hpp"
#include "utils/logger.hpp"
#include "utils/rotating_file.hpp"

namespace utils {

inline constexpr std::string_view kLogFileName = "velto-substrate-delivery.log";

// Whether `path` is an existing directory whose owner write bit is set (not whether this process
// may write there). Explains a "no" on `plainLine` (default: PrintLine to standard error).
bool isWriteable(const std::filesystem::path& path,
                 const std::function<void(std::string_view)>& plainLine = PrintLine);

struct LoggerSetupOptions {
  std::filesystem::path varLogDir = "/var/log/velto-substrate-delivery/";
  std::filesystem::path workDir = ".";
  bool DebugMode = false;
  std::string SentryDsn;
  std::string SentryOrganisation;
  Writer errorOutput;                               // default: standard error
  std::function<void(std::string_view)> plainLine;  // default: PrintLine
  common::WallClock clock;                          // clock of the log file's backups
  ErrorReportTimings reportTimings;
  // Sends the error reports; needed with a DSN (the process: utils::HttpPoster on its network
  // loop).
  Poster poster;
};

// What a configured logger relies on; keep it alive while the logger is in use.
struct LoggerResources {
  std::filesystem::path logPath;
  std::shared_ptr<RotatingFile> file;
  std::shared_ptr<ErrorReporter> reporter;
};

// Configures `log` in place. Fails (before changing `log`) with "<set-up step>: <error>" when the
// error-tracking client cannot be made.
common::Result<LoggerResources> ConfigureLogger(Logger& log, const LoggerSetupOptions& options);

// Start-up step: configures Log with `options` (the real directories unless changed) and sets the
// process-wide error reporter. A failure is written as a plain line and ends the process (1).
// Log writes through the resources returned: the caller keeps them as long as the process logs.
LoggerResources SetupLogger(const LoggerSetupOptions& options);

}  // namespace utils
