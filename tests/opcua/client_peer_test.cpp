// The client against the simulated PLC, a real OPC UA server (node-opcua).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "opcua/client.hpp"
#include "opcua/status_codes.hpp"
#include "peers/plc_sim.hpp"
#include "support/plc_sim_suite.hpp"
#include "support/wait.hpp"

namespace opcua {
namespace {

using namespace std::chrono_literals;

// Checks the client against a simulated PLC from both ends: what the client reads, writes or is
// notified of is compared with what the simulator was told to hold, and the other way round. Node
// values, access levels and the session list live in the one simulator the tests share, so a test
// first sets the values it compares and puts back the access levels it changes. Notifications are
// collected by a handler under a mutex while the test body polls with WaitFor, comparing once the
// expected count or value is there.
const std::string kLevel = R"(ns=3;s="GetStorageLevelData"."level")";
const std::string kLevelStatus = R"(ns=3;s="GetStorageLevelData"."requestStatus")";

// Unwraps the parse result unchecked, so it is meant for node ids written out in the tests.
NodeId Node(const std::string& text) {
  return NodeId::Parse(text).value();
}

using testsupport::WaitFor;

// Collects notifications with the id of the subscription that brought them; `mu` guards `all`
// between the delivering side and the polling test.
struct Changes {
  std::mutex mu;
  std::vector<std::pair<uint32_t, DataChange>> all;

  DataChangeHandler Handler() {
    return [this](uint32_t sid, const DataChange& c) {
      std::lock_guard l(mu);
      all.emplace_back(sid, c);
    };
  }
  // The Int16 values seen so far.
  std::vector<int16_t> Values() {
    std::lock_guard l(mu);
    std::vector<int16_t> out;
    for (const auto& [sid, c] : all) {
      // Changes that carry no value or one of another type are skipped, so the size of the result
      // counts Int16 values, not notifications.
      if (c.value.value && c.value.value->Get<int16_t>())
        out.push_back(*c.value.value->Get<int16_t>());
    }
    return out;
  }
  // 0 stands for "nothing received yet".
  uint32_t LastSubscription() {
    std::lock_guard l(mu);
    return all.empty() ? 0 : all.back().first;
  }
};

// One simulator for the suite: it takes seconds to start; each test gets a client of its own.
class ClientPeerTest : public testsupport::PlcSimSuite<ClientPeerTest> {
 protected:
  // Must return void: ASSERT_TRUE leaves the function with a plain return.
  void Connect() {
    ConnectOptions o;
    o.endpointUrl = plc.EndpointUrl();
    auto r = client.Connect(o);
    ASSERT_TRUE(r) << r.error();
  }

  Client client;
};

TEST_F(ClientPeerTest, EndpointsAreListed) {
  auto endpoints = client.GetEndpoints(plc.EndpointUrl());
  ASSERT_TRUE(endpoints) << endpoints.error();
  ASSERT_FALSE(endpoints.value().empty());
  bool none = false;
  for (const auto& e : endpoints.value()) {
    // One matching entry is enough, but policy and mode must match in the same entry.
    none |= e.securityPolicyUri == kSecurityPolicyNoneUri &&
            e.securityMode == MessageSecurityMode::None;
    EXPECT_FALSE(e.endpointUrl.empty());
  }
  EXPECT_TRUE(none);
  // The short connection is gone; the client is still unconnected.
  EXPECT_EQ(client.State(), ConnectionState::Disconnected);
}

TEST_F(ClientPeerTest, ReadReturnsTheTypeTheServerHolds) {
  // A negative value, so that a mix-up of signed and unsigned would show: the same 16 bits read as
  // UInt16 give 65524.
  plc.Set(kLevel, peers::PlcValue::Int16(-12));
  plc.Set(kLevelStatus, peers::PlcValue::UInt16(30));
  Connect();

  auto level = client.Read(Node(kLevel));
  ASSERT_TRUE(level) << level.error();
  EXPECT_TRUE(level.value().Status().IsGood());
  ASSERT_NE(level.value().value->Get<int16_t>(), nullptr);
  EXPECT_EQ(*level.value().value->Get<int16_t>(), -12);
  // Get does not convert: asking for a type other than the one held gives null.
  EXPECT_EQ(level.value().value->Get<uint16_t>(), nullptr);

  auto status = client.Read(Node(kLevelStatus));
  ASSERT_TRUE(status) << status.error();
  ASSERT_NE(status.value().value->Get<uint16_t>(), nullptr);
  EXPECT_EQ(*status.value().value->Get<uint16_t>(), 30);
  EXPECT_TRUE(status.value().sourceTimestamp.has_value());
}

// What a commissioning check asks of a node: its declared data type, the type of its value and
// whether the client and its user may write it; each attribute with its own status.
TEST_F(ClientPeerTest, AttributesOfSeveralNodesInOneRead) {
  const std::string kGate = R"(ns=3;s="RequestGateData"."gate")";
  const std::string kMissing = R"(ns=3;s="GetStorageLevelData"."nothing")";
  plc.SetAccess(kLevel, /*writable=*/false);
  plc.SetAccess(kGate, /*writable=*/true, /*userWritable=*/false);
  Connect();
  std::vector<ReadValueId> items;
  // The items lie node by node, four attributes each: node i has its value at 4*i, data type at
  // 4*i+1, access level at 4*i+2 and user access level at 4*i+3. The checks below rely on this
  // order.
  for (const std::string& node : {kLevelStatus, kLevel, kGate, kMissing}) {
    for (uint32_t attribute :
         {kAttributeValue, kAttributeDataType, kAttributeAccessLevel, kAttributeUserAccessLevel}) {
      items.push_back(ReadValueId{Node(node), attribute, {}, {}});
    }
  }
  auto read = client.Read(items);
  // Put back before the first assertion: a failing ASSERT returns at once and would leave the
  // shared simulator with restricted nodes for the tests that follow.
  plc.SetAccess(kLevel, true);
  plc.SetAccess(kGate, true);
  ASSERT_TRUE(read) << read.error();
  const std::vector<DataValue>& v = read.value();
  ASSERT_EQ(v.size(), items.size());

  // Null both for a missing value and for one that is not a byte, so one check covers the two.
  auto byte = [](const DataValue& d) { return d.value ? d.value->Get<uint8_t>() : nullptr; };
  struct Want {
    const char* node;
    BuiltinType valueType;
    uint32_t dataType;  // ns=0 numeric id
    uint8_t access, userAccess;
  };
  const uint8_t rw = kAccessLevelCurrentRead | kAccessLevelCurrentWrite;
  const uint8_t r = kAccessLevelCurrentRead;
  // Same order as the first three nodes of the request; the missing node is checked apart.
  const Want wants[] = {{"request status", BuiltinType::UInt16, 5, rw, rw},
                        {"read-only level", BuiltinType::Int16, 4, r, r},
                        {"gate not writable for the user", BuiltinType::Int16, 4, rw, r}};
  for (size_t i = 0; i < std::size(wants); ++i) {
    SCOPED_TRACE(wants[i].node);
    // For the gate, i = 2, this points at v[8], and a[0] to a[3] are v[8] to v[11].
    const DataValue* a = &v[4 * i];
    ASSERT_TRUE(a[0].value && a[1].value) << a[0].Status().ToString();
    EXPECT_EQ(a[0].value->Type(), wants[i].valueType);
    ASSERT_NE(a[1].value->Get<NodeId>(), nullptr);
    EXPECT_EQ(*a[1].value->Get<NodeId>(), NodeId(0, wants[i].dataType));
    ASSERT_NE(byte(a[2]), nullptr);
    // Masked with the read and write bits, so other bits the server may set do not matter.
    EXPECT_EQ(*byte(a[2]) & rw, wants[i].access);
    ASSERT_NE(byte(a[3]), nullptr);
    EXPECT_EQ(*byte(a[3]) & rw, wants[i].userAccess);
  }
  // Items 12 to 15 are the missing node's: each fails with its own status while the read as a
  // whole succeeds.
  for (size_t i = 12; i < 16; ++i) EXPECT_EQ(v[i].Status(), status::BadNodeIdUnknown);

  // The simulator refuses writes its access levels do not allow.
  plc.SetAccess(kLevelStatus, false);
  auto refused = client.Write(Node(kLevelStatus), Variant(uint16_t{10}));
  plc.SetAccess(kLevelStatus, true);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused.value(), status::BadNotWritable);
}

// Two layers of result: the outer one says whether the call was answered, the inner status what
// the server made of the write.
TEST_F(ClientPeerTest, WritesAreTypedAndBadStatusesAreStatusesNotErrors) {
  Connect();
  auto good = client.Write(Node(kLevelStatus), Variant(uint16_t{10}));
  ASSERT_TRUE(good) << good.error();
  EXPECT_TRUE(good.value().IsGood());
  EXPECT_TRUE(plc.WaitForWrite(kLevelStatus, peers::PlcValue::UInt16(10), 5s));
  EXPECT_EQ(plc.Get(kLevelStatus), peers::PlcValue::UInt16(10));

  // The same number, 10, as Int16: the server refuses it for its type alone, the node being
  // UInt16.
  auto mismatch = client.Write(Node(kLevelStatus), Variant(int16_t{10}));
  ASSERT_TRUE(mismatch) << mismatch.error();
  EXPECT_EQ(mismatch.value(), status::BadTypeMismatch);

  // The type is right this time, so the refusal comes from the scripted rule.
  plc.Script(peers::PlcRule::Refuse(kLevelStatus, "BadNotWritable"));
  auto refused = client.Write(Node(kLevelStatus), Variant(uint16_t{10}));
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused.value(), status::BadNotWritable);
}

TEST_F(ClientPeerTest, EmptyNodeIdReachesTheServerAndGetsItsBadStatus) {
  Connect();
  const NodeId null = NodeId::Parse("").value();
  // The outer result must succeed, which it would not if the client turned the id down as an error
  // of its own. Only the class of the status is checked, not the code.
  auto read = client.Read(null);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read.value().Status().IsBad());
  auto write = client.Write(null, Variant(uint16_t{10}));
  ASSERT_TRUE(write) << write.error();
  EXPECT_TRUE(write.value().IsBad());
}

TEST_F(ClientPeerTest, SubscriptionSeesChangesInOrder) {
  plc.Set(kLevel, peers::PlcValue::Int16(0));
  Connect();
  Changes changes;
  auto sub = client.Subscribe({Node(kLevel)}, SubscriptionSettings{}, changes.Handler());
  ASSERT_TRUE(sub) << sub.error();
  // The first notification carries the current value.
  ASSERT_TRUE(WaitFor([&] { return changes.Values().size() == 1; }, 10s));
  // Started only after the 0 has arrived; otherwise the 1 could overwrite it before it was
  // reported, and the list would lack its first value.
  plc.Run({peers::PlcStep::Set(0, kLevel, peers::PlcValue::Int16(1)),
           peers::PlcStep::Set(200, kLevel, peers::PlcValue::Int16(2)),
           peers::PlcStep::Set(200, kLevel, peers::PlcValue::Int16(3))});
  ASSERT_TRUE(WaitFor([&] { return changes.Values().size() >= 4; }, 10s));
  // The wait accepts four or more, so a duplicate or a swapped pair fails here.
  EXPECT_EQ(changes.Values(), (std::vector<int16_t>{0, 1, 2, 3}));
  // Values() takes the same non-recursive mutex and must not be called while this lock is held.
  std::lock_guard l(changes.mu);
  for (const auto& [sid, c] : changes.all) {
    EXPECT_EQ(c.node, Node(kLevel));
    EXPECT_FALSE(c.error.has_value());
  }
}

TEST_F(ClientPeerTest, SubscriptionDeliversAgainAfterTheServerRestarts) {
  plc.Set(kLevel, peers::PlcValue::Int16(5));
  Connect();
  Changes changes;
  ASSERT_TRUE(client.Subscribe({Node(kLevel)}, SubscriptionSettings{}, changes.Handler()));
  ASSERT_TRUE(WaitFor([&] { return changes.Values().size() == 1; }, 10s));
  const uint32_t before = changes.LastSubscription();

  // The simulator's list keeps sessions of earlier tests and from before a restart, so only the
  // difference counts.
  const auto sessionsBefore = plc.Sessions().size();
  const auto restarted = std::chrono::steady_clock::now();
  plc.Restart(/*keepValues=*/true);
  // The loss has to be seen first: without this wait the next one could be satisfied by the old
  // connection.
  ASSERT_TRUE(WaitFor([&] { return client.State() != ConnectionState::Connected; }, 10s));
  // Reconnection is tried every 5 s; the server lost our session, so a new one with the
  // subscription made again follows.
  ASSERT_TRUE(WaitFor([&] { return client.State() == ConnectionState::Connected; }, 20s));
  const auto took = std::chrono::steady_clock::now() - restarted;
  // Only recorded in the test report; the time includes the restart itself, and the waits above
  // are the only limit.
  RecordProperty(
      "reconnect_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(plc.Sessions().size(), sessionsBefore + 1);

  // The new subscription may report the kept 5 again before the 42, hence the check of the last
  // value only.
  plc.Set(kLevel, peers::PlcValue::Int16(42));
  ASSERT_TRUE(
      WaitFor([&] { return !changes.Values().empty() && changes.Values().back() == 42; }, 10s));
  // The latest change is the 42, so this id belongs to the subscription made after the restart.
  EXPECT_NE(changes.LastSubscription(), before);
  EXPECT_TRUE(client.Read(Node(kLevel)));
}

TEST_F(ClientPeerTest, MonitoredNodeMissingAfterARestartIsRetriedUntilItIsBack) {
  // A node of this test's own, so that the suite's other tests keep theirs.
  const std::string watched = R"(ns=3;s="RetryTest"."watched")";
  plc.Set(watched, peers::PlcValue::Int16(1));
  std::mutex mu;
  std::vector<std::string> failures, notices;
  ClientSettings settings;
  settings.timings.reconnectInterval = 500ms;
  // Keeps only errors that name this test's node, so that others caused by the restart do not
  // upset the count. Notices are not filtered.
  settings.onSubscriptionError = [&](uint32_t, const common::Error& e) {
    std::lock_guard l(mu);
    if (e.Text().find("RetryTest") != std::string::npos) failures.push_back(e.Text());
  };
  settings.onSubscriptionNotice = [&](uint32_t, const std::string& notice) {
    std::lock_guard l(mu);
    notices.push_back(notice);
  };
  // Locks `mu` itself, so it must not be called with the lock held.
  auto count = [&](std::vector<std::string>& v) {
    std::lock_guard l(mu);
    return v.size();
  };
  // A client apart from the fixture's, which is built without settings and stays unconnected here.
  Client own(settings);
  ConnectOptions o;
  o.endpointUrl = plc.EndpointUrl();
  ASSERT_TRUE(own.Connect(o));
  Changes changes;
  ASSERT_TRUE(own.Subscribe({Node(watched)}, SubscriptionSettings{}, changes.Handler()));
  ASSERT_TRUE(WaitFor([&] { return changes.Values() == std::vector<int16_t>{1}; }, 10s));

  // The PLC comes back without the node (still loading its address space, say): a new session,
  // whose monitored item the server refuses.
  const auto sessionsBefore = plc.Sessions().size();
  // Removed before the restart, which keeps the values of the nodes that are left.
  plc.Remove(watched);
  plc.Restart(/*keepValues=*/true);
  ASSERT_TRUE(WaitFor([&] { return count(failures) == 1; }, 20s));
  // A refused monitored item does not cost the client its session.
  EXPECT_EQ(own.State(), ConnectionState::Connected);
  EXPECT_EQ(WaitForSessions(sessionsBefore + 1).size(), sessionsBefore + 1);
  {
    std::lock_guard l(mu);
    EXPECT_NE(failures[0].find("BadNodeIdUnknown"), std::string::npos) << failures[0];
  }
  // A few reconnect intervals of retries: still one record, no success.
  std::this_thread::sleep_for(1600ms);
  // 1600 ms leave room for three retries at 500 ms, so a record for each attempt would show as
  // more than one.
  EXPECT_EQ(count(failures), 1u);
  EXPECT_EQ(count(notices), 0u);

  // The node is back: the next retry takes, and its changes arrive.
  plc.Set(watched, peers::PlcValue::Int16(2));
  ASSERT_TRUE(WaitFor([&] { return count(notices) == 1; }, 10s));
  ASSERT_TRUE(
      WaitFor([&] { return !changes.Values().empty() && changes.Values().back() == 2; }, 10s));
  // The 2 may be just the first report of the new subscription; the 3 shows that later changes
  // arrive too.
  plc.Set(watched, peers::PlcValue::Int16(3));
  ASSERT_TRUE(
      WaitFor([&] { return !changes.Values().empty() && changes.Values().back() == 3; }, 10s));
  EXPECT_EQ(count(failures), 1u);
  EXPECT_EQ(count(notices), 1u);
  {
    std::lock_guard l(mu);
    EXPECT_NE(notices[0].find("RetryTest"), std::string::npos) << notices[0];
  }
  // The same session all along since the restart.
  EXPECT_EQ(plc.Sessions().size(), sessionsBefore + 1);
  // `changes` is declared after the client and so destroyed before it; closing here ends the
  // session while the handler's target still exists.
  own.Close();
}

}  // namespace
}  // namespace opcua
