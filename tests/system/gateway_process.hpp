#pragma once
// The gateway binary as a user starts it, for the system tests: an empty environment apart from
// what the test passes, an empty working directory, and /etc and /var/log as overlay mounts in a
// private mount namespace (unshare -m) whose upper directories live in the test's temporary
// directory, so the test sees what the binary wrote there and the machine's own directories are
// never written.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace systest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Mounts the overlays, runs `prepare` inside the namespace, then execs the binary with only
// `env` in an empty working directory.
inline constexpr const char* kScript = R"(set -e
T=$1; BIN=$2; PREPARE=$3; shift 3
mount -t overlay overlay -o lowerdir=/etc,upperdir=$T/etc-up,workdir=$T/etc-work /etc
mount -t overlay overlay -o lowerdir=/var/log,upperdir=$T/log-up,workdir=$T/log-work /var/log
sh -c "$PREPARE"
cd "$T/work"
[ -n "$PROBE" ] && exit 0
exec env -i "$@" "$BIN"
)";

class Gateway {
 public:
  Gateway() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("gw-system-" + std::to_string(rd()) + std::to_string(rd()));
    for (const char* d : {"etc-up", "etc-work", "log-up", "log-work", "work"})
      fs::create_directories(dir_ / d);
  }
  ~Gateway() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stderrPipe_ >= 0) ::close(stderrPipe_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Whether this machine lets us make the private view at all.
  static bool Possible(std::string& why) {
    Gateway probe;
    pid_t pid = probe.spawn("true", {}, /*probe=*/true);
    int status = 0;
    ::waitpid(pid, &status, 0);
    probe.pid_ = -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    why = ReadFile(probe.dir_ / "stderr");
    return false;
  }

  void Start(const std::string& prepare, const std::vector<std::string>& env) {
    pid_ = spawn(prepare, env, false);
  }

  // Makes the binary's standard error, from the next Start on, a pipe instead of the file
  // "stderr"; returns its reading end, which the caller owns (and may close to leave the writer
  // without a reader).
  int StderrPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    stderrPipe_ = fds[1];
    return fds[0];
  }

  // Waits until `file` contains `text` (or the process ended).
  bool WaitFor(const fs::path& file, const std::string& text,
               std::chrono::milliseconds timeout = 20s) {
    for (auto until = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < until;) {
      if (ReadFile(file).find(text) != std::string::npos) return true;
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = status;
        return ReadFile(file).find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Only while the process runs: kill(-1, sig) would reach every process the caller may signal.
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  int Wait() {
    if (pid_ > 0) {
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return status_;
  }

  bool Running() {
    if (pid_ <= 0) return false;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = status;
      return false;
    }
    return true;
  }

  fs::path Dir() const { return dir_; }
  fs::path Work() const { return dir_ / "work"; }
  fs::path EtcUpper() const { return dir_ / "etc-up"; }
  fs::path LogUpper() const { return dir_ / "log-up"; }
  std::string Stdout() const { return ReadFile(dir_ / "stdout"); }
  std::string Stderr() const { return ReadFile(dir_ / "stderr"); }

 private:
  pid_t spawn(const std::string& prepare, const std::vector<std::string>& env, bool probe) {
    std::vector<std::string> args = {
        "unshare", "-m", "--propagation", "private",         "sh",   "-c",
        kScript,   "sh", dir_.string(),   GW_GATEWAY_BINARY, prepare};
    args.insert(args.end(), env.begin(), env.end());
    pid_t pid = ::fork();
    if (pid == 0) {
      int out = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = stderrPipe_ >= 0
                    ? stderrPipe_
                    : ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // The binary meets SIGPIPE as a service manager starts it, whatever the test runner does.
      ::signal(SIGPIPE, SIG_DFL);
      if (probe) ::setenv("PROBE", "1", 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("unshare", argv.data());
      ::_exit(127);
    }
    // The writing end now belongs to the binary alone.
    if (stderrPipe_ >= 0) ::close(stderrPipe_);
    stderrPipe_ = -1;
    return pid;
  }

  fs::path dir_;
  int stderrPipe_ = -1;
  pid_t pid_ = -1;
  int status_ = 0;
};

}  // namespace systest
