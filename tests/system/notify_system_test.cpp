// The readiness report to the service manager (Type=notify), received by the binary's real
// notification socket: a bound AF_UNIX datagram socket named in NOTIFY_SOCKET, as systemd sets it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "system/gateway_process.hpp"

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

  // The next datagram, or nothing once `gateway` has ended (or a minute passed) without one.
  std::string Next(Gateway& gateway) {
    for (int polls = 0; polls < 600; ++polls) {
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
  EXPECT_EQ(manager.Next(g), "");  // nothing more was sent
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

}  // namespace
