// OpcuaClient and NewOpcuaClient against the OPC UA stack's scripted loopback server: start-up
// records, test mode, keep-alive, and the monitoring wrapper.

#include "plc/opcua_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <thread>

#include "common/clock.hpp"
#include "common/concurrency/life_signs.hpp"
#include "common/concurrency/loop.hpp"
#include "common/concurrency/signal.hpp"
#include "opcua/fake_server.hpp"
#include "opcua/status_codes.hpp"
#include "plc/client_setup.hpp"
#include "support/files.hpp"
#include "support/recording_logger.hpp"
#include "support/wait.hpp"

namespace plc {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testsupport::WaitFor;

// Holds what a client needs but builds none: a test takes MakeSetup, changes what it is about and
// calls NewOpcuaClient itself. The clients are locals of the test bodies, so they are released
// before the loop, the log and the server.
class OpcuaClientTest : public ::testing::Test {
 protected:
  OpcuaSetup MakeSetup() {
    OpcuaSetup s;
    s.log = &log.log;
    s.loop = &loop;
    // Keeps the keep-alive out of the tests that are not about it. It would add records, and a
    // failure of it would be fatal.
    s.timings.keepAliveInterval = 1h;
    return s;
  }

  opcua::testing::FakeServer server;
  testsupport::RecordingLogger log{utils::Level::Debug};
  // Outlives every client of a test, which does its network work on it.
  common::concurrency::Loop loop{"plc-test"};
};

TEST_F(OpcuaClientTest, UnsecuredStartUpLogsTheEndpointsAndConnects) {
  auto client = NewOpcuaClient(server.EndpointUrl(), MakeSetup());
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->Empty());
  // The whole list is compared, so both wording and order count: the endpoint is described first,
  // the subscription is prepared before connecting, and the success comes last.
  EXPECT_THAT(log.Messages(),
              ElementsAre("Endpoint URL: " + server.EndpointUrl() + "\n", "Security Mode: None\n",
                          "Security Policy URI: http://opcfoundation.org/UA/SecurityPolicy#None\n",
                          "-----", "Creating monitor subscription",
                          "trying to connect to " + server.EndpointUrl(), "OPCUA connected"));
  auto stats = server.GetStats();
  // One activation only: asking for the endpoints before connecting must not open a session of its
  // own.
  EXPECT_EQ(stats.activateSession, 1);
  EXPECT_EQ(stats.lastAnonymousPolicyId, "anon-policy");
  EXPECT_TRUE(log.Exits().empty());
}

TEST_F(OpcuaClientTest, ClientDoesItsNetworkWorkOnTheLoopItIsHandedIn) {
  // Hides the fixture's loop of the same name, so this test can stop it. It is declared before the
  // client and therefore outlives it.
  common::concurrency::Loop loop("plc-net");
  const std::string node = "ns=3;s=Level";
  // The node needs a value so that the first read succeeds. Only then does the failure of the
  // second one point to the stopped loop.
  server.SetValue(opcua::NodeId::Parse(node).value(), opcua::Variant(int16_t{7}));
  OpcuaSetup setup = MakeSetup();
  setup.loop = &loop;
  auto client = NewOpcuaClient(server.EndpointUrl(), setup);
  ASSERT_TRUE(client);
  auto read = client->ReadValue(node);
  ASSERT_TRUE(read) << read.error();

  // Its requests go through that loop: once the owner stops it they fail, naming it.
  loop.Stop();
  auto after = client->ReadValue(node);
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error().Text(), HasSubstr("loop plc-net stopped"));
}

TEST_F(OpcuaClientTest, TestModeClientTouchesNothingAndSaysSo) {
  OpcuaSetup setup = MakeSetup();
  setup.settings.TestMode = true;
  auto client = NewOpcuaClient(server.EndpointUrl(), setup);
  ASSERT_TRUE(client);
  // Test mode yields a real object and not a null pointer: callers can use it as usual, and
  // Empty() tells that nothing is behind it.
  EXPECT_TRUE(client->Empty());

  const std::string node = R"(ns=3;s="GetStorageLevelData"."level")";
  auto read = client->ReadValue(node);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(),
            "cannot read " + node + ": there is no OPC UA connection in test mode");
  // Both writes are made before the first pass of the loop, as they fill the list it runs over.
  // They must fail with the same text.
  for (auto w :
       {client->WriteValue(node, uint16_t{10}), client->WriteAndCheckValue(node, uint16_t{10})}) {
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().As<BadStatus>(), nullptr);  // no status from a server
    EXPECT_EQ(w.error().Text(),
              "cannot write " + node + ": there is no OPC UA connection in test mode");
  }
  bool called = false;
  // MonitorNode returns no error text, only false, so it logs the reason itself.
  EXPECT_FALSE(client->MonitorNode(
      node, [&](const Subscription&, const DataChangeMessage&) { called = true; }));
  EXPECT_FALSE(called);
  // A single record for all the calls above: start-up, the read and the two writes log nothing,
  // and the failed watch is an Error and not fatal.
  ASSERT_EQ(log.Records().size(), 1u);
  EXPECT_EQ(log.Records()[0].level, utils::Level::Error);
  EXPECT_EQ(log.Records()[0].message,
            "cannot watch " + node + ": there is no OPC UA connection in test mode");
  // Not even the endpoints were asked for.
  EXPECT_EQ(server.GetStats().connections, 0);
}

TEST_F(OpcuaClientTest, UnreachableServerIsFatal) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. Once the acceptor is closed nothing listens there, so
  // a connection attempt is refused.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
  const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();

  EXPECT_EQ(NewOpcuaClient(url, MakeSetup()), nullptr);
  // The recording logger notes the exit code and lets the call return, which is why the null
  // result can be seen at all.
  EXPECT_EQ(log.Exits(), std::vector<int>{1});
  auto fatal = log.Messages(utils::Level::Fatal);
  ASSERT_EQ(fatal.size(), 1u);
  // The text places the failure in the request for the endpoints, the first step that needs the
  // server.
  EXPECT_THAT(fatal[0], StartsWith("error when receiving the end points: "));
  EXPECT_THAT(fatal[0], HasSubstr(url));
}

TEST_F(OpcuaClientTest, SecuredModeWithoutASecuredEndpointIsFatal) {
  // The scripted server offers policy None only.
  testsupport::TempDir dir;
  OpcuaSetup setup = MakeSetup();
  setup.settings.OpcuaTlsEnabled = true;
  setup.workDir = dir.path();
  EXPECT_EQ(NewOpcuaClient(server.EndpointUrl(), setup), nullptr);
  EXPECT_EQ(log.Exits(), std::vector<int>{1});
  auto fatal = log.Messages(utils::Level::Fatal);
  ASSERT_EQ(fatal.size(), 1u);
  // The record has to name the policy and the mode that were looked for, so that an operator can
  // see what the server lacks.
  EXPECT_THAT(fatal[0], HasSubstr("Basic256Sha256"));
  EXPECT_THAT(fatal[0], HasSubstr("SignAndEncrypt"));
  // The endpoint is chosen before a certificate is made, so a start that fails there leaves no
  // file behind and opens no session.
  EXPECT_FALSE(std::filesystem::exists(dir / "cert.pem"));
  EXPECT_EQ(server.GetStats().createSession, 0);
}

TEST_F(OpcuaClientTest, KeepAliveReadsTheServerTimeAndAFailureIsFatal) {
  // Node 2258 in namespace 0 is the standard one for the server's current time, which the
  // keep-alive reads. Without a value here the first read would have nothing to return.
  server.SetValue(opcua::NodeId(0, 2258), opcua::DateTime::Now());
  OpcuaSetup setup = MakeSetup();
  setup.timings.keepAliveInterval = 20ms;
  auto client = NewOpcuaClient(server.EndpointUrl(), setup);
  ASSERT_TRUE(client);
  ASSERT_TRUE(log.WaitFor("Keep alive: ", 5s));
  // A keep-alive has succeeded by now, so the exit seen further down comes from the dropped
  // connection.
  EXPECT_TRUE(log.Exits().empty());

  // The client would reconnect on its own; the keep-alive does not wait for that.
  server.DropConnections(true);
  ASSERT_TRUE(WaitFor([&] { return !log.Exits().empty(); }));
  // With an interval of 20 ms further failures could follow quickly, yet one exit and one fatal
  // record are expected.
  EXPECT_EQ(log.Exits(), std::vector<int>{1});
  EXPECT_EQ(log.Messages(utils::Level::Fatal).size(), 1u);
  client->Stop();
}

TEST_F(OpcuaClientTest, MonitorNodeDeliversChangesUntilStopped) {
  auto client = NewOpcuaClient(server.EndpointUrl(), MakeSetup());
  ASSERT_TRUE(client);
  std::mutex mu;
  // Written by the callback and read by the test, under mu on both sides. The pairs are copies, so
  // they can be inspected after the callback has returned.
  std::vector<std::pair<Subscription, DataChangeMessage>> seen;
  auto callback = [&](const Subscription& s, const DataChangeMessage& m) {
    std::lock_guard lock(mu);
    seen.emplace_back(s, m);
  };
  const std::string node = "ns=3;s=a";
  ASSERT_TRUE(client->MonitorNode(node, callback));
  ASSERT_TRUE(WaitFor([&] { return server.LastSubscriptionId() != 0; }));
  const uint32_t sid = server.LastSubscriptionId();
  ASSERT_TRUE(client->MonitorNode("ns=3;s=b", callback));
  ASSERT_TRUE(WaitFor([&] { return server.GetStats().clientHandles.size() == 2; }));
  // Client handles count up from 101 in the order of the MonitorNode calls, so 101 stands for node
  // a and 102 for node b. The notifications below rely on that.
  EXPECT_THAT(server.GetStats().clientHandles, ElementsAre(101u, 102u));

  opcua::DataValue value;
  value.value = opcua::Variant(int16_t{5});
  value.sourceTimestamp = opcua::DateTime::Now();
  // An OPC UA server sends notifications as answers to the client's publish requests, so the call
  // is repeated until it reports success.
  ASSERT_TRUE(WaitFor([&] { return server.PublishDataChange(sid, {{101, value}}); }));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return !seen.empty();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen[0].first.Id, sid);
    // The notification carries only handle 101; the client has to turn it back into the node id
    // text that MonitorNode was given.
    EXPECT_EQ(seen[0].second.NodeId, node);
    EXPECT_EQ(seen[0].second.Val, Value(int16_t{5}));
    EXPECT_EQ(seen[0].second.Status, Good);
    EXPECT_EQ(seen[0].second.SourceTimestamp, value.sourceTimestamp->ToTimePoint());
    EXPECT_FALSE(seen[0].second.Err);
  }
  // A notification that matches no node is logged and not passed on.
  ASSERT_TRUE(WaitFor([&] { return server.PublishDataChange(sid, {{999, value}}); }));
  const std::string unmatched = fmt::format("[callback] sub={} error=", sid);
  // Waiting for this record proves that the unmatched notification was handled. Without it the
  // count of one at the end could be reached simply by checking too early.
  ASSERT_TRUE(log.WaitFor(unmatched, 5s));

  auto messages = log.Messages();
  EXPECT_THAT(messages, testing::Contains("Starting callback-based subscription [ns=3;s=a]"));
  EXPECT_THAT(messages,
              testing::Contains(fmt::format("[callback] sub={} node=ns=3;s=a value=5", sid)));
  EXPECT_THAT(log.Messages(utils::Level::Warning),
              ElementsAre(unmatched + "notification for unknown client handle 999"));

  client->Stop();
  // The lock is still needed, as seen belongs to the callback as well. One entry means that handle
  // 999 never reached it.
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(log.Exits().empty());
}

// The running client's two threads show their life where the keep-alive does, with the OPC UA
// client's limits: a MonitorNode callback that does not return silences the delivering thread
// after 2 minutes, a link handler that blocks the connector after 10; waiting is no trouble. The
// life signs are asked about moments ahead, so nothing needs to wait that long.
TEST_F(OpcuaClientTest, TheClientsThreadsShowTheirLifeBesideTheKeepAlive) {
  using common::SteadyClock;
  common::concurrency::LifeSigns signs;
  // A thread that waits on one of these stays blocked until it is closed, which stands in for a
  // callback that does not return.
  common::concurrency::Signal callbackGate, linkGate;
  std::atomic<int> calls{0}, losses{0};
  OpcuaSetup setup = MakeSetup();
  setup.lifeSigns = &signs;
  // Blocks on a loss only. The report that the link is up returns at once, so start-up is not held
  // back.
  setup.onLinkChange = [&](bool up) {
    if (up) return;
    ++losses;
    linkGate.Wait();
  };
  auto client = NewOpcuaClient(server.EndpointUrl(), setup);
  ASSERT_TRUE(client);
  // Opens both gates on the way out, even when an assertion ends the test early, so no client
  // thread stays blocked. It is declared after the client and therefore runs before the client is
  // released. Gates already closed in the test are closed a second time here.
  struct OpenAtEnd {
    common::concurrency::Signal& a;
    common::concurrency::Signal& b;
    ~OpenAtEnd() {
      a.Close();
      b.Close();
    }
  } open{callbackGate, linkGate};
  // Gives the name of a thread that would count as silent if nothing changed for the given time,
  // or an empty string if there is none.
  const auto silentIn = [&](SteadyClock::duration ahead) {
    auto silent = signs.Silent(SteadyClock::now() + ahead);
    return silent ? silent->name : std::string();
  };
  ASSERT_TRUE(client->MonitorNode("ns=3;s=a", [&](const Subscription&, const DataChangeMessage&) {
    ++calls;
    callbackGate.Wait();
  }));
  // Idle threads must not be reported, although 3 minutes is past the limit of the delivering
  // thread.
  EXPECT_EQ(silentIn(3min), "");

  const uint32_t sid = server.LastSubscriptionId();
  opcua::DataValue value;
  value.value = opcua::Variant(int16_t{5});
  ASSERT_TRUE(WaitFor([&] { return server.PublishDataChange(sid, {{101, value}}); }));
  // The count goes up just before the wait, so at 1 the delivering thread is inside the callback.
  ASSERT_TRUE(WaitFor([&] { return calls == 1; }));
  EXPECT_EQ(silentIn(1min), "");
  // 1 and 3 minutes lie on either side of the 2 minute limit, so the pair of checks brackets it.
  EXPECT_EQ(silentIn(3min), "opcua-pub");
  callbackGate.Close();
  // Once the callback returns, the thread is merely waiting again and drops out of the report.
  ASSERT_TRUE(WaitFor([&] { return silentIn(3min).empty(); }));

  server.SendError(opcua::status::BadTcpInternalError, "boom");
  // The handler counts the loss before it blocks, so from here on the connector is held.
  ASSERT_TRUE(WaitFor([&] { return losses == 1; }));
  EXPECT_EQ(silentIn(9min), "");
  // Again a pair around the limit: 9 minutes is within the 10 allowed, 11 is beyond it.
  EXPECT_EQ(silentIn(11min), "opcua-reconn");
  linkGate.Close();
  client->Stop();
  // Neither the lost link nor the blocked handlers end the program by themselves. Here the
  // keep-alive, which would, is an hour away.
  EXPECT_TRUE(log.Exits().empty());
}

// Unlike in test mode, where a failed watch is only an Error, a subscription that a connected
// server refuses asks for exit code 1.
TEST_F(OpcuaClientTest, RefusedSubscriptionIsFatal) {
  auto client = NewOpcuaClient(server.EndpointUrl(), MakeSetup());
  ASSERT_TRUE(client);
  // The scripted server has no nodes in namespace 2; MonitorNode fails after the record.
  EXPECT_FALSE(
      client->MonitorNode("ns=2;s=missing", [](const Subscription&, const DataChangeMessage&) {}));
  EXPECT_EQ(log.Exits(), std::vector<int>{1});
  auto fatal = log.Messages(utils::Level::Fatal);
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_THAT(fatal[0], HasSubstr("BadNodeIdUnknown"));
}

}  // namespace
}  // namespace plc
