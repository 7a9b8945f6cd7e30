#include "commissioning/probe.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

using namespace std::chrono_literals;

// A listening loopback socket (accepting nobody) and its port; closed, the port refuses.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = std::to_string(ntohs(a.sin_port));
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd = -1;
  std::string port;
};

TEST(ProbeTest, ResolvesAndConnectsOrSaysWhyNot) {
  auto numeric = commissioning::Resolve("127.0.0.1", "4840", 2s);
  ASSERT_TRUE(numeric) << numeric.error();
  EXPECT_THAT(numeric.value(), testing::ElementsAre("127.0.0.1"));

  Listener open;
  auto reached = commissioning::ConnectTcp({"127.0.0.1"}, open.port, 2s);
  ASSERT_TRUE(reached) << reached.error();
  EXPECT_EQ(reached.value(), "127.0.0.1:" + open.port);

  Listener closed;
  closed.Close();
  auto refused = commissioning::ConnectTcp({"127.0.0.1"}, closed.port, 2s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "connect 127.0.0.1:" + closed.port + ": connection refused");

  // The next address is tried when one refuses.
  auto second = commissioning::ConnectTcp({"127.0.0.1", "127.0.0.1"}, open.port, 2s);
  EXPECT_TRUE(second) << second.error();

  auto badPort = commissioning::ConnectTcp({"127.0.0.1"}, "48x", 2s);
  ASSERT_FALSE(badPort);
  EXPECT_EQ(badPort.error().Text(), "port 48x is not a port number");
}

}  // namespace
