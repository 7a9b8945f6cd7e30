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
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/wait.hpp"

namespace systest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::ReadFile;

// Mounts the overlays, runs `prepare` inside the namespace, then execs the binary with only
// `env` in an empty working directory. The rest of the arguments is `env`, the binary and its own
// arguments: env(1) takes the first word without "=" as the program.
inline constexpr const char* kScript = R"(set -e
T=$1; PREPARE=$2; shift 2
mount -t overlay overlay -o lowerdir=/etc,upperdir=$T/etc-up,workdir=$T/etc-work /etc
mount -t overlay overlay -o lowerdir=/var/log,upperdir=$T/log-up,workdir=$T/log-work /var/log
sh -c "$PREPARE"
cd "$T/work"
[ -n "$PROBE" ] && exit 0
exec env -i "$@"
)";

class Gateway {
 public:
  Gateway() {
    for (const char* d : {"etc-up", "etc-work", "log-up", "log-work", "work"})
      fs::create_directories(dir_ / d);
  }
  ~Gateway() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stderrPipe_ >= 0) ::close(stderrPipe_);
  }

  // Why this machine cannot run the binary in its private view (it takes root and a mount
  // namespace with overlay mounts), or "" when it can.
  static std::string CannotRunHere() {
    if (::geteuid() != 0) return "not running as root";
    Gateway probe;
    pid_t pid = probe.spawn("true", {}, {}, /*probe=*/true);
    int status = 0;
    ::waitpid(pid, &status, 0);
    probe.pid_ = -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    return "unshare -m with overlay mounts failed: " + probe.Stderr();
  }

  // `args`: the binary's command line after its name.
  void Start(const std::string& prepare, const std::vector<std::string>& env,
             const std::vector<std::string>& args = {}) {
    pid_ = spawn(prepare, env, args, false);
  }

  // Runs only `prepare` in the private view (no binary) and waits for it: files put there before a
  // Start that prepares nothing, so that the test can look at them first. Its exit status.
  int Prepare(const std::string& prepare) {
    pid_ = spawn(prepare, {}, {}, /*probe=*/true);
    const int status = Wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    testsupport::WaitFor([&] { return contains(file, text) || !Running(); }, timeout);
    return contains(file, text);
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

  // The binary's process id (the namespace's shell and env exec it), while it runs.
  pid_t Pid() const { return pid_; }
  fs::path Dir() const { return dir_.path(); }
  fs::path Work() const { return dir_ / "work"; }
  fs::path EtcUpper() const { return dir_ / "etc-up"; }
  fs::path LogUpper() const { return dir_ / "log-up"; }
  std::string Stdout() const { return ReadFile(dir_ / "stdout"); }
  std::string Stderr() const { return ReadFile(dir_ / "stderr"); }

 private:
  static bool contains(const fs::path& file, const std::string& text) {
    return ReadFile(file).find(text) != std::string::npos;
  }
  pid_t spawn(const std::string& prepare, const std::vector<std::string>& env,
              const std::vector<std::string>& binaryArgs, bool probe) {
    std::vector<std::string> args = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                     kScript,   "sh", Dir().string(),  prepare};
    args.insert(args.end(), env.begin(), env.end());
    args.emplace_back(GW_GATEWAY_BINARY);
    args.insert(args.end(), binaryArgs.begin(), binaryArgs.end());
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

  testsupport::TempDir dir_{"gw-system-"};
  int stderrPipe_ = -1;
  pid_t pid_ = -1;
  int status_ = 0;
};

// The shell step that gives the binary a fresh machine: no settings folder, no log folder.
inline const std::string kFreshStart =
    "rm -rf /etc/velto-gateway /var/log/velto-substrate-delivery";

// The binary's peers and settings as StartGateway passes them.
struct GatewayOptions {
  std::string user{};
  std::string password{};
  std::string ccUrl{};
  int opcuaPort = 0;
  std::vector<std::string> env{};  // further settings; a later one wins over a default above
  std::string prepare{};           // runs after kFreshStart in the binary's private view
};

// Starts the binary with its production timings on a fresh machine and a stand-in "date", which
// records its arguments in <Dir()>/date-args, as the only program on its search path (the real one
// must never run: the tests run as root). Its /etc starts empty, so it writes the default node map.
inline void StartGateway(Gateway& g, const GatewayOptions& o) {
  fs::create_directories(g.Dir() / "bin");
  const fs::path date = g.Dir() / "bin" / "date";
  std::ofstream(date) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '"
                      << (g.Dir() / "date-args").string() << "'; done\n";
  fs::permissions(date, fs::perms::owner_all);
  std::vector<std::string> env = {
      "GATEWAY_IDENTIFIER=" + o.user,
      "GATEWAY_PASSWORD=" + o.password,
      "CONTROL_CENTRE_URL=" + o.ccUrl,
      "OPCUA_IPADDRESS=127.0.0.1",
      "OPCUA_PORT=" + std::to_string(o.opcuaPort),
      "GATEWAY_MODEL=VG-Model",
      "FIRMWARE_VERSION=1.0.7",
      "PATH=" + (g.Dir() / "bin").string(),
  };
  env.insert(env.end(), o.env.begin(), o.env.end());
  g.Start(kFreshStart + (o.prepare.empty() ? "" : " && " + o.prepare), env);
}

// Why the system tests cannot run here, in words that say what to do; "" when they can.
inline std::string MissingPrerequisite() {
  const std::string why = Gateway::CannotRunHere();
  if (why.empty()) return "";
  return "the system tests cannot run on this machine: " + why +
         ". They need root and a private mount namespace (unshare -m with overlay mounts); run "
         "them as root, as CI does. They fail rather than skip, so that a run without them is not "
         "taken for a passing one.";
}

}  // namespace systest
