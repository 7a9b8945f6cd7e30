// What the binary tells the service manager (Type=notify), received by the binary's real
// notification socket: a bound AF_UNIX datagram socket named in NOTIFY_SOCKET, as systemd sets it.
// The readiness report; with WATCHDOG_USEC the watchdog's pings, which stop once a task shows no
// more life (a test-build hook stalls the network loop); the status line as the registration and
// the PLC's link change.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "peers/cc_sim.hpp"
#include "peers/plc_sim.hpp"
#include "system/gateway_process.hpp"
#include "system/plc_requests.hpp"
#include "system/shared_peers.hpp"

namespace {

using systest::Gateway;
using systest::kFreshStart;
using systest::ReadFile;
using testing::HasSubstr;

// The service manager's end: a datagram socket bound at `path`.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool Bound() const { return bound_; }

  // The next datagram, or nothing once `gateway` has ended (or `timeout` passed) without one.
  std::string Next(Gateway& gateway, std::chrono::milliseconds timeout = std::chrono::minutes(1)) {
    for (auto waited = std::chrono::milliseconds(0); waited < timeout;
         waited += std::chrono::milliseconds(100)) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) {
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
      }
      if (!gateway.Running()) return {};
    }
    return {};
  }
  // Reads datagrams until one holds `text` (returned), or nothing within `timeout`. Every
  // datagram read on the way is kept in `seen`.
  std::string WaitFor(Gateway& gateway, const std::string& text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      std::string d = Next(gateway, left);
      if (d.empty()) return {};
      seen.push_back(d);
      if (d.find(text) != std::string::npos) return d;
    }
    return {};
  }
  std::vector<std::string> seen;

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class NotifySystemTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = systest::MissingPrerequisite();
    if (!missing.empty()) FAIL() << missing;
  }
};

TEST_F(NotifySystemTest, ReadyOnceThePlcClientIsSetUpAndBeforeTheControlCentreAnswers) {
  Gateway g;
  const std::string socket = (g.Dir() / "notify").string();
  NotifySocket manager(socket);
  ASSERT_TRUE(manager.Bound());
  // Test mode sets up the PLC client without a PLC; nobody listens at the control centre's port,
  // so the first registration never succeeds.
  g.Start(kFreshStart, {"NOTIFY_SOCKET=" + socket, "TEST_MODE=true",
                        "CONTROL_CENTRE_URL=ws://127.0.0.1:9", "GATEWAY_IDENTIFIER=gw-ready"});
  ASSERT_EQ(manager.Next(g), "READY=1") << g.Stderr();
  // Settings and logger came first.
  EXPECT_THAT(g.Stdout(), HasSubstr("GatewayId:gw-ready "));
  EXPECT_THAT(ReadFile(g.Work() / "log" / "velto-substrate-delivery.log"),
              HasSubstr("msg=\"Gateway core started\""));

  g.Signal(SIGINT);
  const int status = g.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Nothing more but status lines: no second readiness report, no watchdog pings without a
  // watchdog period.
  for (std::string d = manager.Next(g); !d.empty(); d = manager.Next(g)) {
    EXPECT_THAT(d, testing::StartsWith("STATUS=control centre: registering | PLC: test mode"));
  }
}

TEST_F(NotifySystemTest, NotReadyWhenThePlcCannotBeReached) {
  Gateway g;
  const std::string socket = (g.Dir() / "notify").string();
  NotifySocket manager(socket);
  ASSERT_TRUE(manager.Bound());
  // Nothing listens on port 9: the OPC UA client's set-up ends the process with a fatal record.
  g.Start(kFreshStart, {"NOTIFY_SOCKET=" + socket, "OPCUA_IPADDRESS=127.0.0.1", "OPCUA_PORT=9"});
  EXPECT_EQ(manager.Next(g), "");
  const int status = g.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THAT(g.Stderr(), HasSubstr("level=fatal msg=\"error when receiving the end points: "));
}

// Against the simulators, with the production timings.
class ServiceManagerSystemTest : public systest::PeersSystemTest {
 protected:
  static void SetUpTestSuite() { StartPeers("GW-N", "pw-n"); }
  void SetUp() override {
    PeersSystemTest::SetUp();
    if (HasFatalFailure()) return;
    plc_->Set({{systest::kAuthStatus, peers::PlcValue::UInt16(0)},
               {systest::kStartStatus, peers::PlcValue::UInt16(0)},
               {systest::kStopStatus, peers::PlcValue::UInt16(0)}});
  }
};

TEST_F(ServiceManagerSystemTest, PingsWhileHealthyAndNoMoreOnceTheLoopStalls) {
  Gateway g;
  const std::string socket = (g.Dir() / "notify").string();
  NotifySocket manager(socket);
  ASSERT_TRUE(manager.Bound());
  cc_->Answer(systest::BootAnswer("Accepted", 1));
  systest::GatewayOptions o = Options();
  // A ping each second.
  o.env = {"NOTIFY_SOCKET=" + socket, "WATCHDOG_USEC=2000000"};
  systest::StartGateway(g, o);
  ASSERT_EQ(manager.Next(g), "READY=1") << g.Stderr();
  // A healthy gateway goes on pinging.
  int pings = 0;
  for (int i = 0; i < 4; ++i) pings += manager.WaitFor(g, "WATCHDOG=1").empty() ? 0 : 1;
  ASSERT_EQ(pings, 4) << g.Stderr();

  // The test build's hook: the network loop stops turning for good. The socket is read on
  // meanwhile, as the service manager does.
  g.Signal(SIGUSR1);
  const std::string record = "watchdog: task net-loop shows no sign of life";
  for (int i = 0; i < 300 && g.Stderr().find(record) == std::string::npos && g.Running(); ++i) {
    (void)manager.Next(g, std::chrono::milliseconds(100));
  }
  const std::string err = g.Stderr();
  ASSERT_THAT(err, HasSubstr(record));
  EXPECT_THAT(err, HasSubstr("level=error msg=\"watchdog: task net-loop shows no sign of life: no "
                             "more pings to the service manager\""));
  EXPECT_THAT(err, HasSubstr("thread=net-loop"));
  // Whatever was queued before the record; then, for three ping periods, no ping.
  while (!manager.Next(g, std::chrono::milliseconds(100)).empty()) {
  }
  manager.seen.clear();
  EXPECT_EQ(manager.WaitFor(g, "WATCHDOG=1", std::chrono::seconds(3)), "");
  EXPECT_TRUE(g.Running()) << "the service manager ends it, not the gateway itself";
}

TEST_F(ServiceManagerSystemTest, StatusLineFollowsTheRegistrationAndThePlcsLink) {
  Gateway g;
  const std::string socket = (g.Dir() / "notify").string();
  NotifySocket manager(socket);
  ASSERT_TRUE(manager.Bound());
  // The boot answer comes late: the gateway shows itself registering meanwhile.
  cc_->Answer(systest::BootAnswer("Accepted", 1).After(2000));
  systest::GatewayOptions o = Options();
  o.env = {"NOTIFY_SOCKET=" + socket};
  systest::StartGateway(g, o);
  ASSERT_EQ(manager.Next(g), "READY=1") << g.Stderr();

  EXPECT_THAT(manager.WaitFor(g, "control centre: registering"),
              testing::MatchesRegex("STATUS=control centre: registering \\| PLC: connected, None "
                                    "\\| requests: [0-9]+ served, [0-9]+ open.*"))
      << g.Stderr();
  EXPECT_THAT(manager.WaitFor(g, "control centre: registered"),
              testing::StartsWith("STATUS=control centre: registered "))
      << g.Stderr();
  // The PLC goes away for a few seconds (well before the first keep-alive read at 25 s).
  plc_->Restart(/*keepValues=*/true, std::chrono::seconds(3));
  EXPECT_THAT(manager.WaitFor(g, "PLC: link lost since"),
              testing::ContainsRegex("\\| PLC: link lost since [0-9]{2}:[0-9]{2}:[0-9]{2} \\|"))
      << g.Stderr();
  EXPECT_THAT(manager.WaitFor(g, "PLC: connected, None"), HasSubstr("PLC: connected, None"))
      << g.Stderr();
  std::cout << "what the service manager was told:\n";
  for (const auto& d : manager.seen) std::cout << "  " << d << "\n";
  Interrupt(g);
}

}  // namespace
