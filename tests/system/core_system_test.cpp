// Starts the gateway binary as a user would, with an empty environment in an empty directory.
// /etc and /var/log are overlay mounts in a private mount namespace (unshare -m); their upper
// directories live in the test's temporary directory, so the test sees what the binary wrote
// there and the machine's own directories are never written.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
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

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// Returns "" when the file is missing or cannot be opened: nothing is copied into the stream and
// no error is raised. WaitFor depends on this, because it starts reading before the binary has
// created the file.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Mounts the overlays, runs `prepare` inside the namespace, then execs the binary with only
// `env` in an empty working directory.
const char* kScript = R"(set -e
T=$1; BIN=$2; PREPARE=$3; shift 3
mount -t overlay overlay -o lowerdir=/etc,upperdir=$T/etc-up,workdir=$T/etc-work /etc
mount -t overlay overlay -o lowerdir=/var/log,upperdir=$T/log-up,workdir=$T/log-work /var/log
sh -c "$PREPARE"
cd "$T/work"
[ -n "$PROBE" ] && exit 0
exec env -i "$@" "$BIN"
)";

// Owns one temporary directory and at most one child process. A positive pid_ means a child that
// has not been reaped; WaitFor and Wait set it to -1 once they reap, so the destructor cannot kill
// a process that later got the same number.
class Gateway {
 public:
  Gateway() {
    std::random_device rd;
    // Two random draws keep the name distinct; create_directories accepts a directory that already
    // exists, so a clash would silently share state with another run.
    dir_ = fs::temp_directory_path() / ("gw-system-" + std::to_string(rd()) + std::to_string(rd()));
    // An overlay mount needs its upper and work directories to exist beforehand and to be on the
    // same file system, which siblings under dir_ are.
    for (const char* d : {"etc-up", "etc-work", "log-up", "log-work", "work"})
      fs::create_directories(dir_ / d);
  }
  ~Gateway() {
    // A failed ASSERT can leave a test with the binary still running. Waiting after the kill reaps
    // the child and ensures it has stopped writing before its directory is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Whether this machine lets us make the private view at all.
  static bool Possible(std::string& why) {
    // Runs the real script with PROBE set, so it does both mounts and then exits before reaching
    // the binary. Because of set -e, status 0 means that both mounts worked.
    Gateway probe;
    pid_t pid = probe.spawn("true", {}, /*probe=*/true);
    int status = 0;
    ::waitpid(pid, &status, 0);
    probe.pid_ = -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    // Holds what unshare or mount complained about. It has to be read here, since the probe's
    // destructor deletes the directory on return.
    why = ReadFile(probe.dir_ / "stderr");
    return false;
  }

  // Returns as soon as the child is forked, so mounts, `prepare` and the binary run while the test
  // goes on. If `prepare` fails, set -e ends the script with that status and the binary is not
  // started.
  void Start(const std::string& prepare, const std::vector<std::string>& env) {
    pid_ = spawn(prepare, env, false);
  }

  // Waits until `file` contains `text` (or the process ended).
  bool WaitFor(const fs::path& file, const std::string& text) {
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until;) {
      if (ReadFile(file).find(text) != std::string::npos) return true;
      int status;
      // With WNOHANG the call returns 0 while the child runs, and its pid once it has ended. The
      // status is kept for a later Wait, because a child can be reaped only once.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = status;
        // Reads the file again, because the process may have written the text and ended after the
        // check above.
        return ReadFile(file).find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // Blocks without a time limit and returns the raw wait status, to be decoded with WIFEXITED and
  // its relatives. If WaitFor has already reaped the child, the saved status is returned at once.
  int Wait() {
    if (pid_ > 0) {
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return status_;
  }

  fs::path Work() const { return dir_ / "work"; }
  fs::path EtcUpper() const { return dir_ / "etc-up"; }
  fs::path LogUpper() const { return dir_ / "log-up"; }
  std::string Stdout() const { return ReadFile(dir_ / "stdout"); }
  std::string Stderr() const { return ReadFile(dir_ / "stderr"); }

 private:
  pid_t spawn(const std::string& prepare, const std::vector<std::string>& env, bool probe) {
    // The "sh" after kScript becomes $0, so the directory is $1, the binary $2 and `prepare` $3.
    // After shift 3 the rest is `env`, which "$@" hands on with each NAME=value as one word,
    // spaces included.
    std::vector<std::string> args = {
        "unshare", "-m", "--propagation", "private",         "sh",   "-c",
        kScript,   "sh", dir_.string(),   GW_GATEWAY_BINARY, prepare};
    args.insert(args.end(), env.begin(), env.end());
    // unshare, sh and env each replace themselves through exec, so this pid ends up being the
    // binary itself and signals sent to it need no forwarding.
    pid_t pid = ::fork();
    if (pid == 0) {
      int out = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (probe) ::setenv("PROBE", "1", 1);
      // The pointers refer to the strings in args, which must stay unchanged until the exec.
      // execvp returns only on failure; _exit then ends the child without running the test
      // program's own exit handlers.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("unshare", argv.data());
      ::_exit(127);
    }
    return pid;
  }

  fs::path dir_;
  pid_t pid_ = -1;
  int status_ = 0;
};

class CoreSystemTest : public testing::Test {
 protected:
  // The root check comes first, so `why` stays empty for an ordinary user and is filled only when
  // the probe fails.
  void SetUp() override {
    std::string why;
    if (::geteuid() != 0 || !Gateway::Possible(why)) {
      GTEST_SKIP() << "needs root and a private mount namespace (unshare -m with overlay mounts): "
                   << why;
    }
    etcBefore_ = fs::exists("/etc/velto-gateway");
    logBefore_ = fs::exists("/var/log/velto-substrate-delivery");
  }
  void TearDown() override {
    // TearDown also runs after a skip, when the two flags were never read from the machine.
    if (IsSkipped()) return;
    EXPECT_EQ(fs::exists("/etc/velto-gateway"), etcBefore_);
    EXPECT_EQ(fs::exists("/var/log/velto-substrate-delivery"), logBefore_);
  }
  // Inside the overlay the removal is recorded in the upper directory only. Without it, a machine
  // with the gateway installed would lend its own settings to the test.
  const std::string kFresh = "rm -rf /etc/velto-gateway /var/log/velto-substrate-delivery";

 private:
  bool etcBefore_ = false, logBefore_ = false;
};

TEST_F(CoreSystemTest, FreshStartWritesItsFilesAndEndsOnInterrupt) {
  Gateway g;
  // Test mode: no PLC needed, so the process stays up until interrupted.
  g.Start(kFresh,
          {"GATEWAY_PASSWORD=pw-secret-1", "VELTO_API_TOKEN=tok-secret-2", "TEST_MODE=true"});
  const fs::path log = g.Work() / "log" / "velto-substrate-delivery.log";
  // Until the last exec the pid belongs to a shell, so the signal has to wait for a record that
  // the binary writes.
  ASSERT_TRUE(g.WaitFor(log, "Gateway core started")) << g.Stderr();
  g.Signal(SIGINT);
  g.Signal(SIGINT);  // a second interrupt changes nothing
  int status = g.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Settings: written to the working directory (no /etc/velto-gateway yet), owner only.
  struct stat st {};
  ASSERT_EQ(::stat((g.Work() / "tarvo-substrate-delivery-config.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(ReadFile(g.Work() / "tarvo-substrate-delivery-config.yaml"),
              HasSubstr("gateway_password: \"pw-secret-1\""));
  // The node map made /etc/velto-gateway, inside the private view only.
  EXPECT_THAT(
      ReadFile(g.EtcUpper() / "velto-gateway" / "substrate-delivery-nodes.yaml"),
      HasSubstr("RequestGate:\n  RequestStatus: ns=3;s=\"RequestGateData\".\"requestStatus\""));

  const std::string out = g.Stdout();
  // The mask has eight asterisks whatever the length: the password has 11 characters and the token
  // 12.
  EXPECT_THAT(out, HasSubstr("GatewayPassword:******** "));
  EXPECT_THAT(out, HasSubstr("VeltoApiToken:******** "));
  EXPECT_THAT(out, Not(HasSubstr("pw-secret-1")));
  EXPECT_THAT(out, Not(HasSubstr("tok-secret-2")));
  EXPECT_THAT(out, HasSubstr("Configuration file not found. Creating the default configuration.\n"
                             "default configuration was created in "
                             "/etc/velto-gateway/substrate-delivery-nodes.yaml.\n"));

  const std::string err = g.Stderr();
  EXPECT_THAT(err, HasSubstr("level=info msg=\"Use System-Environment Configuration!\"\n"));
  EXPECT_THAT(
      err, HasSubstr("level=info msg=\"No tarvo-substrate-delivery-config.yaml file found!\"\n"));
  EXPECT_THAT(err, HasSubstr("level=info msg=\"Write default config file\"\n"));
  EXPECT_THAT(
      err, testing::ContainsRegex("\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Path doesn't exist\n"));
  EXPECT_THAT(err, testing::EndsWith("level=info msg=\"Shutting down...\"\n\n"));
  // Equal first and last positions mean that the record appears once, although two interrupts were
  // sent.
  EXPECT_EQ(err.find("Shutting down..."), err.rfind("Shutting down..."));
  const std::string logText = ReadFile(log);
  EXPECT_THAT(logText,
              testing::ContainsRegex(
                  "^time=\"[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} [-+][0-9]{4}\" "
                  "level=info msg=\"Gateway core started\" version=1.0.0\n"));
  EXPECT_THAT(logText, testing::EndsWith("level=info msg=\"Shutting down...\"\n"));
}

TEST_F(CoreSystemTest, EtcSettingsAndVarLogAreUsedWhenPresentAndSigtermKeepsItsDefault) {
  Gateway g;
  g.Start(kFresh +
              " && mkdir -p /etc/velto-gateway /var/log/velto-substrate-delivery"
              " && printf 'DEBUG_MODE: true\\nopcua_port: 4841\\n' > "
              "/etc/velto-gateway/tarvo-substrate-delivery-config.yaml",
          {"OPCUA_PORT=4842", "TEST_MODE=true"});
  // The folder exists in /var/log this time, so the log shows up in the overlay's upper directory
  // and not under the working directory.
  const fs::path log = g.LogUpper() / "velto-substrate-delivery" / "velto-substrate-delivery.log";
  ASSERT_TRUE(g.WaitFor(log, "Gateway core started")) << g.Stderr();
  g.Signal(SIGTERM);
  int status = g.Wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // The environment's 4842 wins over the file's 4841, while DEBUG_MODE, set only in the file,
  // still takes effect.
  EXPECT_THAT(g.Stdout(), HasSubstr("OpcuaPort:4842 "));
  EXPECT_THAT(g.Stdout(), HasSubstr("DebugMode:true"));
  EXPECT_THAT(g.Stderr(), HasSubstr("msg=\"Debug Mode is enabled\""));
  EXPECT_THAT(g.Stderr(), Not(HasSubstr("No tarvo-substrate-delivery-config.yaml file found!")));
  EXPECT_THAT(g.Stderr(), Not(HasSubstr("Shutting down")));
  EXPECT_FALSE(fs::exists(g.Work() / "log"));
  EXPECT_FALSE(fs::exists(g.Work() / "tarvo-substrate-delivery-config.yaml"));
}

TEST_F(CoreSystemTest, FatalStartUpFailuresEndWithStatusOne) {
  struct Case {
    std::vector<std::string> env;
    std::string stderrText;
  };
  // Neither case sets TEST_MODE, and Wait has no time limit, so a case belongs here only if the
  // binary ends by itself.
  const std::vector<Case> cases = {
      {{"TLS_ENABLED=yes"}, "level=fatal msg=\"Unable to decode into struct, "},
      {{"SENTRY_DSN=not-a-dsn"}, " error-tracking client set-up: invalid DSN: no scheme\n"},
  };
  for (const auto& c : cases) {
    Gateway g;
    g.Start(kFresh, c.env);
    int status = g.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << c.env[0];
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.env[0];
    EXPECT_THAT(g.Stderr(), HasSubstr(c.stderrText)) << c.env[0];
  }
}

}  // namespace
