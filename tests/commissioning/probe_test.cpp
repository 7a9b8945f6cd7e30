/*
 * Runs the probe's network steps against loopback alone: Resolve turns host and port into a list
 * of addresses, and ConnectTcp takes such a list and names the endpoint it reached. Connect errors
 * are compared word for word, so rewording them breaks these tests.
 */
#include "commissioning/probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/ports.hpp"

namespace {

using namespace std::chrono_literals;

// A listening loopback socket (accepting nobody) and its port; closed, the port refuses.
struct Listener {
  testsupport::SilentListener socket;
  // Members are initialised in the order declared, so the socket exists before its port is read.
  // The copy also keeps the number available after Close.
  std::string port = std::to_string(socket.Port());
  void Close() { socket.Close(); }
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

  // The text starts with digits, so a parser that stops at the first bad character would wrongly
  // take it as port 48.
  auto badPort = commissioning::ConnectTcp({"127.0.0.1"}, "48x", 2s);
  ASSERT_FALSE(badPort);
  EXPECT_EQ(badPort.error().Text(), "port 48x is not a port number");
}

}  // namespace
