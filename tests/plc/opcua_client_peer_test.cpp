// The node operations against the simulated PLC (a real OPC UA server on node-opcua), through the
// client NewOpcuaClient builds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "peers/plc_sim.hpp"
#include "plc/client_setup.hpp"
#include "support/files.hpp"
#include "support/plc_sim_suite.hpp"
#include "support/recording_logger.hpp"
#include "support/wait.hpp"

namespace plc {
namespace {

using namespace std::chrono_literals;
using peers::PlcRule;
using peers::PlcValue;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The quotes are part of the node's string identifier, which is why these ids are raw literals.
const std::string kLevel = R"(ns=3;s="GetStorageLevelData"."level")";
const std::string kLevelStatus = R"(ns=3;s="GetStorageLevelData"."requestStatus")";
const std::string kLocationStatus = R"(ns=3;s="GetStorageLocationData"."requestStatus")";

// One simulator for the suite: it takes seconds to start. Each test has a client of its own.
class OpcuaClientPeerTest : public testsupport::PlcSimSuite<OpcuaClientPeerTest> {
 protected:
  // Builds a client without TLS for each test against the suite's running simulator. The base
  // class's SetUp goes first, and a failed start-up ends the test here.
  void SetUp() override {
    PlcSimSuite::SetUp();
    OpcuaSetup setup;
    setup.settings.OpcuaTlsEnabled = false;
    setup.workDir = dir.path();
    setup.log = &log.log;
    setup.loop = &loop;
    setup.timings.checkWait = 100ms;
    // An hour is longer than a test runs, so no keep-alive read slips a record into the exact log
    // lists compared below.
    setup.timings.keepAliveInterval = 1h;
    client = NewOpcuaClient(plc.EndpointUrl(), setup);
    ASSERT_TRUE(client);
    // Start-up leaves records of its own. Dropping them lets a test compare the whole list with
    // what its own calls logged.
    log.Clear();
  }

  testsupport::TempDir dir;
  testsupport::RecordingLogger log{utils::Level::Debug};
  // Outlives the clients, which do their network work on it.
  common::concurrency::Loop loop{"plc-test"};
  // Declared last and so released first, while the loop, the log and the directory it was set up
  // with still exist.
  std::shared_ptr<OpcuaClient> client;
};

TEST_F(OpcuaClientPeerTest, UnsecuredSessionIsAnonymousWithoutCertificateFiles) {
  // The simulator reports sessions as events, shortly after they were activated.
  testsupport::WaitFor([&] { return !plc.Sessions().empty(); }, 5s);
  // The result of the wait is not looked at. If it ran out, this copy is empty and the next
  // assertion ends the test before back() is called on it.
  auto sessions = plc.Sessions();
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(sessions.back().user, std::nullopt);
  EXPECT_EQ(sessions.back().securityPolicy, "None");
  EXPECT_EQ(sessions.back().securityMode, "None");
  EXPECT_FALSE(std::filesystem::exists(dir / "cert.pem"));
  EXPECT_FALSE(std::filesystem::exists(dir / "key.pem"));
  // Nothing to check the server against, so no trust store either.
  EXPECT_FALSE(std::filesystem::exists(dir / "pki"));
}

TEST_F(OpcuaClientPeerTest, ReadReturnsTheTypeTheServerSent) {
  plc.Set(kLevel, PlcValue::Int16(-12));
  plc.Set(kLevelStatus, PlcValue::UInt16(30));

  auto level = client->ReadValue(kLevel);
  ASSERT_TRUE(level) << level.error();
  EXPECT_EQ(level.value(), Value(int16_t{-12}));
  auto status = client->ReadValue(kLevelStatus);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status.value(), Value(uint16_t{30}));
  // Equality of two Values takes in the type: 30 as UInt16 is not 30 as Int16, so a caller has to
  // compare with the node's own type.
  EXPECT_NE(status.value(), Value(int16_t{30}));

  // A successful read leaves two records, the node before the request's result and then the bare
  // number. The type does not show in them.
  EXPECT_THAT(log.Messages(),
              ElementsAre("OPCUA - ReadValue: " + kLevel, "OPCUA - ReadValue-Result : -12",
                          "OPCUA - ReadValue: " + kLevelStatus, "OPCUA - ReadValue-Result : 30"));
}

TEST_F(OpcuaClientPeerTest, ReadFailures) {
  struct Case {
    std::string node;
    std::optional<StatusCode> status;  // none: a parse error, nothing logged
  };
  // The first two ids can be parsed and reach the server, which answers with a status. The third
  // has no numeric namespace, so it fails before anything is asked.
  const std::vector<Case> cases = {
      {R"(ns=3;s="NoSuchNode")", 0x80340000u},  // BadNodeIdUnknown
      {"", 0x80340000u},                        // the null node id
      {"ns=x;i=1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    log.Clear();
    auto r = client->ReadValue(c.node);
    ASSERT_FALSE(r);
    const BadStatus* bad = r.error().As<BadStatus>();
    // Ties the kind of error to the row: a status from the server must arrive as BadStatus, and a
    // parse error must not look like one.
    ASSERT_EQ(bad != nullptr, c.status.has_value());
    if (!bad) {
      EXPECT_THAT(log.Messages(), IsEmpty());
      continue;
    }
    EXPECT_EQ(bad->Code, *c.status);
    // One warning holds the node id, a comma, a line break and the error text. For the empty id
    // the comma follows the colon and space directly.
    EXPECT_THAT(log.Messages(utils::Level::Warning),
                ElementsAre("OPCUA - ReadValue: " + c.node + ",\n" + r.error().Text()));
    EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("BadNodeIdUnknown"));
  }
}

// A refusal by the server is a result here, not an error: WriteValue returns its status as the
// value. ReadValue differs, as it turns a bad status into an error.
TEST_F(OpcuaClientPeerTest, WriteReturnsTheServerStatusWithoutError) {
  plc.Set(kLevelStatus, PlcValue::UInt16(0));
  plc.Script(PlcRule::Refuse(kLocationStatus, "BadNotWritable"));
  struct Case {
    std::string node;
    Value value;
    StatusCode status;
  };
  // The order matters: the first row leaves UInt16 10 in the node, and the last row then tries the
  // same number as Int16. The check after the loop shows that the mistyped write left the node as
  // it was.
  const std::vector<Case> cases = {
      {kLevelStatus, uint16_t{10}, Good},
      {kLocationStatus, uint16_t{10}, 0x803B0000u},  // BadNotWritable
      {kLevelStatus, int16_t{10}, 0x80740000u},      // BadTypeMismatch: the node holds UInt16
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node + " " + TypeName(c.value));
    log.Clear();
    auto w = client->WriteValue(c.node, c.value);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w.value(), c.status);
    // The records are the same for accepted and refused writes. The second one names the node and
    // not the status, so only the returned value tells them apart.
    EXPECT_THAT(log.Messages(), ElementsAre("OPCUA - WriteValue: " + c.node,
                                            "OPCUA - WriteValue - Result: " + c.node));
  }
  EXPECT_EQ(plc.Get(kLevelStatus), PlcValue::UInt16(10));

  // The null node is written and refused by the server; an unparsable id is not sent.
  auto null = client->WriteValue("", uint16_t{10});
  ASSERT_TRUE(null) << null.error();
  // In OPC UA a status with the top bit set is a Bad one. The exact code is left open.
  EXPECT_TRUE(null.value() & 0x80000000u);
  auto bad = client->WriteValue("ns=x;i=1", uint16_t{10});
  ASSERT_FALSE(bad);
  // No server answered, so the error carries no BadStatus. That is how a caller can tell this case
  // from a status.
  EXPECT_EQ(bad.error().As<BadStatus>(), nullptr);
}

TEST_F(OpcuaClientPeerTest, WriteAndCheck) {
  struct Case {
    std::string name;
    uint16_t before;
    std::optional<PlcRule> rule;
    StatusCode status;
    std::string error;  // empty: none
  };
  // In the second row the node is back at 0 after the write, so the value was not taken. The third
  // row also ends where it began, but at 10, the value written, and that passes.
  const std::vector<Case> cases = {
      {"the PLC moves on to 20", 0, PlcRule::Answer(kLevelStatus, {{0, 20}}), Good, ""},
      {"the PLC resets to 0", 0, PlcRule::Answer(kLevelStatus, {{0, 0}}), Bad,
       "controlsystem doesn't take requestStatus value from 0 to 10 - current requestStatus: 0"},
      {"the node holds 10 already", 10, std::nullopt, Good, ""},
      {"the PLC refuses the write", 0, PlcRule::Refuse(kLevelStatus, "BadNotWritable"), 0x803B0000u,
       "BadNotWritable (0x803B0000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one node and one simulator. Rules and recorded writes of the row before must
    // go, or an old rule would answer this write and the count below would exceed one.
    plc.ClearScripts();
    plc.Set(kLevelStatus, PlcValue::UInt16(c.before));
    plc.ClearWrites();
    if (c.rule) plc.Script(*c.rule);

    auto w = client->WriteAndCheckValue(kLevelStatus, uint16_t{10});
    // A failure that the server's status caused carries it; any other stands for Bad.
    const BadStatus* bad = w ? nullptr : w.error().As<BadStatus>();
    // Worked through: the refused row gives 0x803B0000 from its BadStatus, while the row that
    // resets to 0 has only a text and gives Bad.
    EXPECT_EQ(w ? w.value() : (bad ? bad->Code : Bad), c.status);
    EXPECT_EQ(w ? "" : w.error().Text(), c.error);
    // Exactly one write may go out: the check afterwards must not write again, and a node that
    // already holds 10 is written all the same. The assertion also guards the index below.
    ASSERT_EQ(plc.WritesTo(kLevelStatus).size(), 1u);
    EXPECT_EQ(plc.WritesTo(kLevelStatus)[0].value, PlcValue::UInt16(10));
  }
}

TEST_F(OpcuaClientPeerTest, MonitorNodeSeesChangesInOrder) {
  plc.Set(kLevelStatus, PlcValue::UInt16(0));
  std::mutex mu;
  std::condition_variable cv;
  // Filled by the callback and read by the test, so it is touched only under mu.
  std::vector<Value> values;
  ASSERT_TRUE(
      client->MonitorNode(kLevelStatus, [&](const Subscription&, const DataChangeMessage& m) {
        std::lock_guard lock(mu);
        if (m.Val) values.push_back(*m.Val);
        cv.notify_all();
      }));
  // Returns false after 10 seconds without enough values. The condition is tested before waiting,
  // so a notification that came earlier is not missed.
  auto waitForCount = [&](size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return values.size() >= n; });
  };
  // The first notification is the current value.
  ASSERT_TRUE(waitForCount(1));
  // The values are set without a pause between them, so the list below also shows that none was
  // dropped or merged. With the initial 0 that makes four.
  for (uint16_t v : {10, 20, 30}) plc.Set(kLevelStatus, PlcValue::UInt16(v));
  ASSERT_TRUE(waitForCount(4));
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(values, ElementsAre(Value(uint16_t{0}), Value(uint16_t{10}), Value(uint16_t{20}),
                                    Value(uint16_t{30})));
  }
  EXPECT_THAT(log.Messages(),
              Contains("Starting callback-based subscription [" + kLevelStatus + "]"));
  // Stopped while mu, cv and values, which the callback holds by reference, are still in scope.
  client->Stop();

  EXPECT_TRUE(log.Exits().empty());
}

// The link-restored callbacks: called once the client is connected again after the server went
// away, and no more once the handle is dropped.
TEST_F(OpcuaClientPeerTest, LinkRestoredAfterTheServerRestarts) {
  OpcuaSetup setup;
  setup.workDir = dir.path();
  setup.log = &log.log;
  setup.loop = &loop;
  // A failed keep-alive is fatal, so none may fall into the time when the server is away.
  setup.timings.keepAliveInterval = 1h;
  setup.clientTimings.reconnectInterval = 200ms;
  auto fast = NewOpcuaClient(plc.EndpointUrl(), setup);
  ASSERT_TRUE(fast);
  // Atomic because the callback does not run on the test's own thread.
  std::atomic<int> calls{0};
  LinkWatch watch = fast->OnLinkRestored([&] { ++calls; });
  // The first connection is not a restored one and calls nothing.
  EXPECT_EQ(calls.load(), 0);

  plc.Restart(/*keepValues=*/true, 300ms);
  ASSERT_TRUE(testsupport::WaitFor([&] { return calls.load() >= 1; }, 10s));
  EXPECT_TRUE(fast->ReadValue(kLevelStatus));

  watch.reset();
  // Taken after the handle is dropped, so a call that came before does not count against the check
  // below.
  const int seen = calls.load();
  plc.Restart(/*keepValues=*/true, 300ms);
  // With the watch gone no callback tells of the new link, so the read is repeated until it
  // succeeds.
  ASSERT_TRUE(testsupport::WaitFor([&] { return fast->ReadValue(kLevelStatus).has_value(); }, 10s));
  EXPECT_EQ(calls.load(), seen);
  fast->Stop();
  EXPECT_TRUE(log.Exits().empty());
}

}  // namespace
}  // namespace plc
