// Starts the gateway binary as a user would, with an empty environment in an empty directory.
// /etc and /var/log are overlay mounts in a private mount namespace (unshare -m); their upper
// directories live in the test's temporary directory, so the test sees what the binary wrote
// there and the machine's own directories are never written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "system/gateway_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

using systest::Gateway;
using systest::kFreshStart;
using systest::ReadFile;

class CoreSystemTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string why = systest::MissingPrerequisite();
    ASSERT_TRUE(why.empty()) << why;
    ran_ = true;
    etcBefore_ = fs::exists("/etc/velto-gateway");
    logBefore_ = fs::exists("/var/log/velto-substrate-delivery");
  }
  void TearDown() override {
    if (!ran_) return;
    EXPECT_EQ(fs::exists("/etc/velto-gateway"), etcBefore_);
    EXPECT_EQ(fs::exists("/var/log/velto-substrate-delivery"), logBefore_);
  }

 private:
  bool ran_ = false, etcBefore_ = false, logBefore_ = false;
};

TEST_F(CoreSystemTest, FreshStartWritesItsFilesAndEndsOnInterrupt) {
  Gateway g;
  // Test mode: no PLC needed, so the process stays up until interrupted.
  g.Start(kFreshStart,
          {"GATEWAY_PASSWORD=pw-secret-1", "VELTO_API_TOKEN=tok-secret-2", "TEST_MODE=true"});
  const fs::path log = g.Work() / "log" / "velto-substrate-delivery.log";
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
  g.Start(kFreshStart +
              " && mkdir -p /etc/velto-gateway /var/log/velto-substrate-delivery"
              " && printf 'DEBUG_MODE: true\\nopcua_port: 4841\\n' > "
              "/etc/velto-gateway/tarvo-substrate-delivery-config.yaml",
          {"OPCUA_PORT=4842", "TEST_MODE=true"});
  const fs::path log = g.LogUpper() / "velto-substrate-delivery" / "velto-substrate-delivery.log";
  ASSERT_TRUE(g.WaitFor(log, "Gateway core started")) << g.Stderr();
  g.Signal(SIGTERM);
  int status = g.Wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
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
  const std::vector<Case> cases = {
      {{"TLS_ENABLED=yes"}, "level=fatal msg=\"Unable to decode into struct, "},
      {{"SENTRY_DSN=not-a-dsn"}, " error-tracking client set-up: invalid DSN: no scheme\n"},
      // Transport settings that contradict each other, and an identifier or a URL that could
      // never be dialled: refused before the PLC is dialled (none listens at the default port,
      // so a start that reached it would end otherwise).
      {{"TLS_ENABLED=true", "CONTROL_CENTRE_URL=ws://127.0.0.1:9/cs"},
       "level=fatal msg=\"tls_enabled is true but control_centre_url is not a wss:// URL: "
       "ws://127.0.0.1:9/cs\"\n"},
      {{"CONTROL_CENTRE_URL=wss://127.0.0.1:9/cs"},
       "level=fatal msg=\"control_centre_url is a wss:// URL but tls_enabled is false: "
       "wss://127.0.0.1:9/cs\"\n"},
      {{"CONTROL_CENTRE_URL=ws://127.0.0.1:99999/cs"},
       "level=fatal msg=\"control_centre_url: invalid URL: invalid port \\\"99999\\\"\"\n"},
      {{"GATEWAY_IDENTIFIER=gw\n7", "CONTROL_CENTRE_URL=ws://127.0.0.1:9/cs"},
       "level=fatal msg=\"gateway_identifier holds a control character\"\n"},
      // A trust anchor that cannot be used. Test mode: no PLC is needed to get that far.
      {{"TLS_ENABLED=true", "CONTROL_CENTRE_URL=wss://127.0.0.1:9/cs", "CA_CERTIFICATE=ca.pem",
        "TEST_MODE=true"},
       "level=fatal msg=\"ca_certificate: open ca.pem: no such file or directory\"\n"},
  };
  for (const auto& c : cases) {
    Gateway g;
    g.Start(kFreshStart, c.env);
    // Bounded, so a start that goes on fails here instead of hanging.
    ASSERT_TRUE(g.WaitFor(g.Dir() / "stderr", c.stderrText)) << c.env[0] << "\n" << g.Stderr();
    int status = g.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << c.env[0];
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.env[0];
    EXPECT_THAT(g.Stderr(), HasSubstr(c.stderrText)) << c.env[0];
  }
}

// The command line: --help and --version print and end; anything else but check (its own system
// test) is a usage error. Neither starts the gateway nor leaves a file anywhere.
TEST_F(CoreSystemTest, TheCommandLineHasHelpAndVersionAndNoSideEffect) {
  const std::string usage =
      "Usage: velto-substrate-delivery [--help | --version | check [--json]]\n";
  const std::string options =
      "  --help          print this help and exit\n"
      "  --version       print the version and exit\n"
      "  check [--json]  test the settings, node map, PLC and control centre, changing nothing\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // --help: the usage, then a description, then `options`
    std::string err;  // its first line; the usage follows
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, usage, ""},
      {{"--version"}, 0, "velto-substrate-delivery 1.0.0\n", ""},
      {{"--bogus"}, 2, "", "velto-substrate-delivery: unknown argument: --bogus\n"},
      {{"-h"}, 2, "", "velto-substrate-delivery: unknown argument: -h\n"},
      {{"help"}, 2, "", "velto-substrate-delivery: unknown argument: help\n"},
      {{""}, 2, "", "velto-substrate-delivery: unknown argument: \n"},
      {{"--help", "--version"}, 2, "", "velto-substrate-delivery: unknown argument: --version\n"},
      {{"--version", "x"}, 2, "", "velto-substrate-delivery: unknown argument: x\n"},
      {{"check", "--bogus"}, 2, "", "velto-substrate-delivery: unknown argument: --bogus\n"},
      {{"check", "--json", "x"}, 2, "", "velto-substrate-delivery: unknown argument: x\n"},
      {{"--json"}, 2, "", "velto-substrate-delivery: unknown argument: --json\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Gateway g;
    // Test mode and an identifier: a gateway that started anyway would run on and write files.
    g.Start("", {"GATEWAY_IDENTIFIER=gw-7", "TEST_MODE=true"}, c.args);
    testsupport::WaitFor([&] { return !g.Running(); }, 10s);
    ASSERT_FALSE(g.Running()) << g.Stderr();
    const int status = g.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    if (c.status == 0 && c.args[0] == "--help") {
      EXPECT_THAT(g.Stdout(), testing::StartsWith(usage));
      EXPECT_THAT(g.Stdout(), testing::EndsWith(options));
      EXPECT_EQ(g.Stderr(), "");
    } else if (c.status == 0) {
      EXPECT_EQ(g.Stdout(), c.out);
      EXPECT_EQ(g.Stderr(), "");
    } else {
      EXPECT_EQ(g.Stdout(), "");
      EXPECT_THAT(g.Stderr(), testing::StartsWith(c.err + usage));
      EXPECT_THAT(g.Stderr(), testing::EndsWith(options));
    }
    EXPECT_TRUE(fs::is_empty(g.Work()));
    EXPECT_TRUE(fs::is_empty(g.EtcUpper()));
    EXPECT_TRUE(fs::is_empty(g.LogUpper()));
  }
}

TEST_F(CoreSystemTest, StandardErrorWithoutReaderEndsNothingAndTheLogFileGoesOn) {
  // Standard error is a pipe whose reader goes away while the gateway runs, as when the journal
  // that a service manager connected it to restarts.
  Gateway g;
  const int reader = g.StderrPipe();
  ASSERT_GE(reader, 0);
  g.Start(kFreshStart, {"TEST_MODE=true"});
  const fs::path log = g.Work() / "log" / "velto-substrate-delivery.log";
  ASSERT_TRUE(g.WaitFor(log, "Gateway core started"));
  ::close(reader);

  // The shutdown's record is the next one written: to the pipe first, then to the file.
  g.Signal(SIGINT);
  int status = g.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(ReadFile(log), testing::EndsWith("level=info msg=\"Shutting down...\"\n"));
}

}  // namespace
