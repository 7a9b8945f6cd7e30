#include "gateway/system_date.hpp"

#include <date/date.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/sys_error.hpp"

namespace gateway {

namespace {

// The absolute entries of a PATH text, in their order.
std::string absoluteEntries(std::string_view searchPath) {
  std::string out;
  for (std::size_t start = 0; start <= searchPath.size();) {
    const std::size_t end = std::min(searchPath.find(':', start), searchPath.size());
    const std::string_view dir = searchPath.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') out.append(out.empty() ? "" : ":").append(dir);
    start = end + 1;
  }
  return out;
}

}  // namespace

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
    // Empty and relative entries name the working directory or places below it: skipped. (A view,
    // not a std::string: GCC 12 at -O3 reports a false -Wrestrict overlap inside std::string.)
    const std::string_view dir = searchPath.substr(start, end - start);
    if (dir.empty() || dir.front() != '/') {
      start = end + 1;
      continue;
    }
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

common::Result<void> RunProgram(const std::string& path, const std::vector<std::string>& args,
                                const std::vector<std::string>& environment) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Output is discarded; the program reads nothing.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Sockets and files of this process stay here, whether opened with close-on-exec or not.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The process blocks SIGINT in every thread for its shutdown task, and ignores SIGPIPE; the
  // child starts with neither.
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvText;
  argvText.push_back(path);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = environment;
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return common::SysError("fork/exec", path, rc);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return common::SysError("wait", path, errno);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return common::Ok();
    return common::Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    // "Killed" reads "killed", as the system's texts do in error lines.
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return common::Errorf("signal: {}", name);
  }
  return common::Errorf("{} ended abnormally", path);
}

std::chrono::sys_days BuildDate() {
  // YYYYMMDD, one number so that the three parts come from one reading of the clock.
  constexpr long kDate = GW_BUILD_DATE;
  static_assert(kDate > 19700101 && kDate < 100000000, "GW_BUILD_DATE is not YYYYMMDD");
  constexpr date::year_month_day day{date::year{static_cast<int>(kDate / 10000)},
                                     date::month{static_cast<unsigned>(kDate / 100 % 100)},
                                     date::day{static_cast<unsigned>(kDate % 100)}};
  static_assert(day.ok(), "GW_BUILD_DATE is not a date");
  return date::sys_days{day};
}

ClockWindow ClockWindowFrom(std::chrono::sys_days buildDate, int timeBits) {
  const date::year_month_day from{buildDate};
  date::year_month_day to = from + date::years{20};
  if (!to.ok()) to = to.year() / to.month() / date::last;
  ClockWindow window{buildDate, date::sys_days{to}};
  if (timeBits <= 32) {
    const std::chrono::sys_seconds last{std::chrono::seconds(INT32_MAX - 1)};
    window.latest = std::min(window.latest, last);
  }
  return window;
}

ClockWindow BuildClockWindow() {
  return ClockWindowFrom(BuildDate());
}

common::Result<void> setSystemDate(const tarvo::v10::types::DateTime& newTime,
                                   std::string_view searchPath, const utils::Logger& log,
                                   const ClockWindow& window) {
  if (!window.Contains(newTime)) {
    log.Warnf("Refused to set system date to {}: outside {} to {}", newTime.FormatTimestamp(),
              TimeText(window.earliest), TimeText(window.latest));
    return common::Ok();
  }
  auto program = LookPath("date", searchPath);
  if (!program) {
    log.Infof("Date binary not found, cannot set system date: {}\n", program.error().Text());
    return program.error();
  }
  const std::string text = SystemDateText(newTime);
  log.Infof("Setting system date to: {}\n", text);
  // What "date" needs and nothing more: the secrets a .env file put into our environment stay.
  std::vector<std::string> environment = {"PATH=" + absoluteEntries(searchPath)};
  for (const char* name : {"TZ", "LANG"}) {
    if (const char* value = std::getenv(name))
      environment.push_back(std::string(name) + "=" + value);
  }
  return RunProgram(program.value(), {"--set", text}, environment);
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
