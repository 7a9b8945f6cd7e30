/*
 * Sets up a logger in an order that keeps failure harmless: the error reporter is made first, and
 * only once it exists are the log path chosen and the logger's layout, level, output and hook set.
 * SetupLogger applies this to the process-wide Log and turns an error into an exit. The reporter
 * and file are shared between the logger and the returned resources.
 */
#include "utils/logger_setup.hpp"

#include <sys/stat.h>

namespace utils {

namespace fs = std::filesystem;

bool isWriteable(const fs::path& path, const std::function<void(std::string_view)>& plainLine) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory passes. A failure of another kind, such
  // as a parent that can't be searched, is reported as missing too.
  if (::stat(path.c_str(), &st) != 0) {
    plainLine("Path doesn't exist");
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    plainLine("Path isn't a directory");
    return false;
  }
  if ((st.st_mode & S_IWUSR) != 0) return true;
  plainLine("Write permission bit is not set on this file for user");
  return false;
}

common::Result<LoggerResources> ConfigureLogger(Logger& log, const LoggerSetupOptions& options) {
  const auto plainLine =
      options.plainLine ? options.plainLine : std::function<void(std::string_view)>(PrintLine);

  ErrorReportOptions reportOptions;
  reportOptions.DsnText = options.SentryDsn;
  reportOptions.Tags = {{"organisation", options.SentryOrganisation}};
  // One client serves both the direct reports and the hook: same options, one sender thread.
  auto reporter = ErrorReporter::Make(reportOptions, options.reportTimings, options.poster);
  if (!reporter)
    return common::Wrapf(reporter.error(), "error-tracking client set-up: {}",
                         reporter.error().Text());

  LoggerResources res;
  res.reporter = std::move(reporter).value();
  if (isWriteable(options.varLogDir, plainLine)) {
    res.logPath = options.varLogDir / kLogFileName;
  } else if (options.workDir.empty() || options.workDir == ".") {
    // Both "" and "." give this relative path, while a workDir of /srv/app gives /srv/app/log/
    // plus the file name.
    res.logPath = fmt::format("./log/{}", kLogFileName);
  } else {
    res.logPath = options.workDir / "log" / kLogFileName;
  }

  log.SetLayout(TimeLayout::Rfc1123Z);
  log.SetLevel(options.DebugMode ? Level::Debug : Level::Info);

  RotatingFileOptions fileOptions;
  fileOptions.filename = res.logPath;
  fileOptions.clock = options.clock;
  // Nothing is opened yet: a path that can't be used shows up as an error of the first write, not
  // here.
  res.file = std::make_shared<RotatingFile>(fileOptions);

  Writer errorOutput = options.errorOutput ? options.errorOutput : Writer(WriteStderr);
  // A failing error output doesn't keep the line from the file. When both fail, the file's error
  // is the one returned.
  log.SetOutput([errorOutput, file = res.file](std::string_view line) -> common::Result<void> {
    auto shown = errorOutput(line);
    auto written = file->Write(line);
    if (!written) return written;
    return shown;
  });
  log.AddHook(std::make_shared<ErrorReportHook>(res.reporter));
  return res;
}

LoggerResources SetupLogger(const LoggerSetupOptions& options) {
  auto configured = ConfigureLogger(Log, options);
  if (!configured) {
    PrintLine(configured.error().Text());
    ExitProcess(1);
  }
  LoggerResources resources = std::move(configured).value();
  SetProcessErrorReporter(resources.reporter);
  return resources;
}

}  // namespace utils
