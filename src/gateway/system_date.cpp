#include "gateway/system_date.hpp"

#include <date/date.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

extern char** environ;

namespace gateway {

std::string SystemDateText(const tarvo::v10::types::DateTime& time) {
  const auto local = time.Seconds() + time.Offset();
  const auto day = std::chrono::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss hms{local - day};
  return fmt::format("{:04}-{:02}-{} {:02}:{}:{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

common::Result<std::string> LookPath(std::string_view name, std::string_view searchPath) {
  std::size_t start = 0;
  while (!searchPath.empty() && start <= searchPath.size()) {
    std::size_t end = searchPath.find(':', start);
    if (end == std::string_view::npos) end = searchPath.size();
    // An empty entry is the working directory. (Chosen as a view, not assigned to a string: GCC 12
    // at -O3 reports a false -Wrestrict overlap inside std::string's assignment of ".".)
    std::string_view dir = searchPath.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = fmt::format("{}/{}", dir, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return common::Errorf("exec: \"{}\": executable file not found in $PATH", name);
}

common::Result<void> RunProgram(const std::string& path, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Output is discarded; the program reads nothing.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The process blocks SIGINT in every thread for its shutdown task; the child must not inherit
  // that.
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argvText;
  argvText.push_back(path);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return common::Errorf("fork/exec {}: {}", path, std::strerror(rc));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return common::Errorf("wait for {}: {}", path, std::strerror(errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return common::Ok();
    return common::Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return common::Errorf("signal: {}", strsignal(WTERMSIG(status)));
  return common::Errorf("{} ended abnormally", path);
}

common::Result<void> setSystemDate(const tarvo::v10::types::DateTime& newTime,
                                   std::string_view searchPath, const utils::Logger& log) {
  auto program = LookPath("date", searchPath);
  if (!program) {
    log.Infof("Date binary not found, cannot set system date: {}\n", program.error().Text());
    return program.error();
  }
  const std::string text = SystemDateText(newTime);
  log.Infof("Setting system date to: {}\n", text);
  return RunProgram(program.value(), {"--set", text});
}

std::string DurationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const bool negative = d < nanoseconds::zero();
  std::int64_t ms = duration_cast<milliseconds>(negative ? -d : d).count();
  std::string out = negative ? "-" : "";
  if (ms < 1000) return out + fmt::format("{}ms", ms);
  const std::int64_t hours = ms / 3600000;
  ms %= 3600000;
  const std::int64_t minutes = ms / 60000;
  ms %= 60000;
  std::string seconds = fmt::format("{}", ms / 1000);
  if (ms % 1000 != 0) {
    std::string frac = fmt::format("{:03}", ms % 1000);
    while (frac.back() == '0') frac.pop_back();
    seconds += "." + frac;
  }
  if (hours > 0) return out + fmt::format("{}h{}m{}s", hours, minutes, seconds);
  if (minutes > 0) return out + fmt::format("{}m{}s", minutes, seconds);
  return out + seconds + "s";
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  return tarvo::v10::types::NewDateTime(t).FormatTimestamp();
}

}  // namespace gateway
