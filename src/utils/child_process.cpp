#include "utils/child_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/clock.hpp"
#include "common/sys_error.hpp"

namespace utils {

namespace {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Set(int fd) {
    Reset();
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Whether the child has ended, without reaping it: until it is reaped its pid cannot name another
// process, so a kill from the stop request can never hit a stranger.
bool ended(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return true;  // nothing left to wait for
  }
  return info.si_pid == pid;
}

// The first non-empty line of `text`, trimmed: where programs put what went wrong, before any
// advice.
std::string firstLine(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::string AbsoluteSearchPath(std::string_view searchPath) {
  std::string out;
  for (std::size_t start = 0; start <= searchPath.size();) {
    const std::size_t end = std::min(searchPath.find(':', start), searchPath.size());
    const std::string_view dir = searchPath.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') out.append(out.empty() ? "" : ":").append(dir);
    start = end + 1;
  }
  return out;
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
                                const std::vector<std::string>& environment,
                                const ProgramOptions& options) {
  // Our ends and the child's ends of standard input (a socket pair, so that writing to a program
  // that has gone fails with EPIPE instead of raising SIGPIPE) and of standard error.
  Fd input, childInput, errors, childErrors;
  if (options.input) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return common::SysError("socketpair", path, errno);
    }
    input.Set(pair[0]);
    childInput.Set(pair[1]);
    ::shutdown(childInput.Get(), SHUT_WR);
    ::shutdown(input.Get(), SHUT_RD);
  }
  if (options.keepStderr > 0) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return common::SysError("pipe", path, errno);
    errors.Set(pipe[0]);
    childErrors.Set(pipe[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (options.input) {
    posix_spawn_file_actions_adddup2(&actions, childInput.Get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (options.keepStderr > 0) {
    posix_spawn_file_actions_adddup2(&actions, childErrors.Get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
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
  childInput.Reset();
  childErrors.Reset();

  ProgramEnd end;
  std::string kept;
  {
    // Where the kernel offers it, a descriptor that becomes readable when the child ends; else the
    // wait looks every 20 ms.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (input.Get() >= 0) ::fcntl(input.Get(), F_SETFL, O_NONBLOCK);
    if (errors.Get() >= 0) ::fcntl(errors.Get(), F_SETFL, O_NONBLOCK);
    std::string_view pending = options.input ? std::string_view(*options.input) : "";
    if (input.Get() >= 0 && pending.empty()) input.Reset();
    const auto deadline = options.timeout.count() > 0 ? common::SteadyClock::now() + options.timeout
                                                      : common::SteadyClock::time_point::max();
    bool killed = false;
    std::stop_callback onStop(options.stop, [pid] { ::kill(pid, SIGKILL); });
    while (!ended(pid)) {
      if (!killed && common::SteadyClock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        killed = true;
        end.timedOut = true;
      }
      pollfd fds[3];
      nfds_t n = 0;
      if (pidfd.Get() >= 0) fds[n++] = {pidfd.Get(), POLLIN, 0};
      const nfds_t inputAt = n;
      if (input.Get() >= 0) fds[n++] = {input.Get(), POLLOUT, 0};
      const nfds_t errorsAt = n;
      if (errors.Get() >= 0) fds[n++] = {errors.Get(), POLLIN, 0};
      auto wait = std::chrono::milliseconds(pidfd.Get() >= 0 ? 1000 : 20);
      if (!killed && deadline != common::SteadyClock::time_point::max()) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                  deadline - common::SteadyClock::now()));
      }
      if (::poll(fds, n, static_cast<int>(std::max<std::int64_t>(0, wait.count()))) < 0 &&
          errno != EINTR) {
        break;
      }
      if (input.Get() >= 0 && (fds[inputAt].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        const ssize_t sent = ::send(input.Get(), pending.data(), pending.size(), MSG_NOSIGNAL);
        if (sent > 0) pending.remove_prefix(static_cast<std::size_t>(sent));
        // All written, or the program does not read any more: its input ends.
        if (pending.empty() || (sent < 0 && errno != EAGAIN && errno != EINTR)) input.Reset();
      }
      if (errors.Get() >= 0 && (fds[errorsAt].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        char buf[4096];
        const ssize_t got = ::read(errors.Get(), buf, sizeof buf);
        if (got > 0) {
          kept.append(buf,
                      std::min(static_cast<std::size_t>(got),
                               options.keepStderr - std::min(options.keepStderr, kept.size())));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          errors.Reset();
        }
      }
    }
    end.stopped = options.stop.stop_requested() && !end.timedOut;
    // Leaving the scope removes the stop callback before the child is reaped below.
  }
  // What the child wrote just before it ended.
  while (errors.Get() >= 0 && kept.size() < options.keepStderr) {
    char buf[4096];
    const ssize_t got = ::read(errors.Get(), buf, sizeof buf);
    if (got <= 0) break;
    kept.append(buf, std::min(static_cast<std::size_t>(got), options.keepStderr - kept.size()));
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return common::SysError("wait", path, errno);
  }
  if (WIFEXITED(status)) {
    end.exitStatus = WEXITSTATUS(status);
    if (end.exitStatus == 0) return common::Ok();
    std::string text = fmt::format("exit status {}", end.exitStatus);
    if (std::string line = firstLine(kept); !line.empty()) text += ": " + line;
    return common::Error::WithDetail(std::move(text), end);
  }
  if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
    if (end.timedOut) {
      return common::Error::WithDetail(
          fmt::format("killed: no end within {} ms", options.timeout.count()), end);
    }
    if (end.stopped) return common::Error::WithDetail("killed: stopped", end);
    std::string name = strsignal(end.signal);
    // "Killed" reads "killed", as the system's texts do in error lines.
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return common::Error::WithDetail(fmt::format("signal: {}", name), end);
  }
  return common::Errorf("{} ended abnormally", path);
}

}  // namespace utils
