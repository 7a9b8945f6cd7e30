// The delivery services against the simulated PLC (a real OPC UA server on node-opcua), through
// the real OPC UA client and the default node map.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peers/plc_sim.hpp"
#include "services/substrate_delivery/fakes.hpp"
#include "services/substrate_delivery/results.hpp"
#include "services/substrate_delivery/substrate_delivery.hpp"
#include "support/plc_peer.hpp"
#include "support/recording_logger.hpp"

namespace substrate_delivery {
namespace {

using namespace std::chrono_literals;
using peers::PlcRule;
using peers::PlcValue;
using ::testing::ElementsAre;

const configs::SubstrateDeliveryServiceConfig kNodes = configs::DefaultConfig();

// Limits a rule to a single use. StorageLevel adds a rule in each round without clearing the
// scripts, so the rule of the round before must not answer again.
PlcRule Once(PlcRule rule) {
  rule.times = 1;
  return rule;
}

// Keeps just the values, in the order written, so that ElementsAre checks both the number and the
// sequence of writes.
std::vector<PlcValue> Values(const std::vector<peers::PlcWrite>& writes) {
  std::vector<PlcValue> v;
  for (const auto& w : writes) v.push_back(w.value);
  return v;
}

// One simulator and one client for the suite: each takes a while to start.
class ServicesPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer = std::make_unique<testsupport::PlcPeer>();
    sim = peer->sim.get();
    client = peer->client.get();
  }
  static void TearDownTestSuite() {
    // Both raw pointers borrow from peer, so they are cleared before it is destroyed.
    client = nullptr;
    sim = nullptr;
    peer.reset();
  }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to dereference
    // a null client.
    ASSERT_TRUE(client);
    sim->ClearScripts();
    sim->ClearWrites();
  }

  // The context points at this test's tracer and log, so a store must not outlive the test. The
  // client behind it is shared by the whole suite.
  SubstrateDeliveryStore Store() {
    StoreContext ctx;
    ctx.nodes = std::make_shared<configs::SubstrateDeliveryServiceConfig>(kNodes);
    ctx.tracer = &tracer;
    ctx.log = &log.log;
    // The PLC answers within ~100 ms; five polls 100 ms apart leave it room.
    ctx.timings.poll.interval = 100ms;
    ctx.timings.locationSettle = 20ms;
    ctx.timings.locationReset = 20ms;
    return SubstrateDeliveryStore(*client, ctx);
  }

  static inline std::unique_ptr<testsupport::PlcPeer> peer;
  static inline peers::PlcSim* sim = nullptr;
  static inline plc::OpcuaClient* client = nullptr;
  svctest::FakeTracer tracer;
  testsupport::RecordingLogger log;
};

TEST_F(ServicesPeerTest, StorageLevel) {
  const auto& n = kNodes.GetStorageLevel;
  // The negative level shows that the reading is passed on with its sign and is not taken for a
  // failure.
  for (std::int16_t level : {std::int16_t{57}, std::int16_t{-5}}) {
    SCOPED_TRACE(level);
    sim->ClearWrites();
    sim->Set({{n.RequestStatus, PlcValue::UInt16(0)}, {n.Level, PlcValue::Int16(level)}});
    // The simulated PLC passes through 20 before it reaches 30, so the service has to keep polling
    // past the interim status.
    sim->Script(Once(PlcRule::Answer(n.RequestStatus, {{30, 20}, {60, 30}})));
    auto store = Store();
    SubstrateDelivery services(store);
    auto r = services.RequestValue("storage-level", {{"storageTypeId", "2"}});
    ASSERT_FALSE(ErrorOf(r).has_value()) << ErrorOf(r)->Text();
    EXPECT_EQ(std::get<StorageLevel>(ValueOf(r)).Level, level);
    EXPECT_THAT(Values(sim->WritesTo(n.StorageTypeId)), ElementsAre(PlcValue::Int16(2)));
    // A level request writes only the 10 and leaves the PLC's final status in place, unlike a
    // location request, which resets the node before and after.
    EXPECT_THAT(Values(sim->WritesTo(n.RequestStatus)), ElementsAre(PlcValue::UInt16(10)));
  }
}

TEST_F(ServicesPeerTest, StorageLocation) {
  const auto& n = kNodes.GetStorageLocationNode;
  // The location is set once and stays for both rounds. An answer of 90 is not an error here: the
  // record still holds location 12, with the message and the code 90 added.
  sim->Set(n.StorageLocationId, PlcValue::Int16(12));
  struct Case {
    std::uint16_t answer;
    StorageLocation value;
  };
  for (const Case& c : {Case{30, StorageLocation{12, "", std::nullopt}},
                        Case{90, StorageLocation{12, "no gates available", 90}}}) {
    SCOPED_TRACE(c.answer);
    sim->ClearWrites();
    // The rule below is not limited by Once, so the one ending in 30 has to be removed before the
    // one ending in 90 is added.
    sim->ClearScripts();
    sim->Script(PlcRule::Answer(n.RequestStatus, {{30, 20}, {60, c.answer}}));
    auto store = Store();
    auto r = store.GetStorageLocation(7, 2);
    ASSERT_FALSE(ErrorOf(r).has_value()) << ErrorOf(r)->Text();
    EXPECT_EQ(ValueOf(r), c.value);
    EXPECT_THAT(Values(sim->WritesTo(n.MaterialId)), ElementsAre(PlcValue::Int16(7)));
    EXPECT_THAT(Values(sim->WritesTo(n.StorageTypeId)), ElementsAre(PlcValue::Int16(2)));
    // Reset, request, and the reset after the answer; the simulator may report the last write a
    // moment after the client saw it acknowledged.
    EXPECT_THAT(Values(sim->WaitForWrites(n.RequestStatus, 3, std::chrono::seconds(5))),
                ElementsAre(PlcValue::UInt16(0), PlcValue::UInt16(10), PlcValue::UInt16(0)));
    EXPECT_EQ(sim->Get(n.RequestStatus), PlcValue::UInt16(0));
  }
}

TEST_F(ServicesPeerTest, Gate) {
  const auto& n = kNodes.RequestGate;
  sim->Set(n.RequestStatus, PlcValue::UInt16(0));
  sim->Script(Once(PlcRule::Answer(n.RequestStatus, {{150, 20}, {60, 30}})));
  auto store = Store();
  // The default node map leaves Reason empty: that write goes to the null node and its bad
  // status is ignored.
  auto done = store.RequestGate(1, 40, 0);
  ASSERT_FALSE(ErrorOf(done).has_value()) << ErrorOf(done)->Text();
  EXPECT_EQ(ValueOf(done), (Gates{"gateIsOpen", 30}));
  EXPECT_THAT(Values(sim->WritesTo(n.Gate)), ElementsAre(PlcValue::Int16(1)));
  EXPECT_THAT(Values(sim->WritesTo(n.Type)), ElementsAre(PlcValue::Int16(40)));

  // The first request left the status at 30, so the node is put back to 0 before the second one.
  sim->Set(n.RequestStatus, PlcValue::UInt16(0));
  sim->Script(Once(PlcRule::Answer(n.RequestStatus, {{150, 20}, {60, 40}})));
  auto rejected = store.RequestGate(1, 0, 0);
  // A rejection returns both an error and a record: ValueOf takes the record with code 40 out of
  // the failure, while ErrorOf gives the service error with the same code.
  EXPECT_EQ(ValueOf(rejected), (Gates{"", 40}));
  ExpectServiceError(ErrorOf(rejected), 40, "control system did not respond");
}

TEST_F(ServicesPeerTest, ProcessStatus) {
  const auto& g = kNodes.RequestGate;
  sim->Set({{g.RequestStatus, PlcValue::UInt16(20)},
            {g.Gate, PlcValue::Int16(3)},
            {g.Type, PlcValue::Int16(0)},
            {kNodes.RequestManureStation.RequestStatus, PlcValue::UInt16(30)}});
  auto store = Store();
  auto gates = store.GetProcessStatus("site/gates/3");
  ASSERT_FALSE(ErrorOf(gates).has_value()) << ErrorOf(gates)->Text();
  // The message is derived from the values read: status 20 with type 0 means closing. The manure
  // station below fills in only its status, 30, and leaves the other fields zero or empty.
  EXPECT_EQ(ValueOf(gates), (GateStatus{20, 0, 3, "gateIsClosing"}));
  auto manure = store.GetProcessStatus("manure-station");
  ASSERT_FALSE(ErrorOf(manure).has_value()) << ErrorOf(manure)->Text();
  EXPECT_EQ(ValueOf(manure), (GateStatus{30, 0, 0, ""}));
  // Asking for a process status must only read; a write could disturb a request in progress.
  EXPECT_TRUE(sim->Writes().empty());

  // A PLC whose gate node holds another type than Int16.
  sim->Set(g.Gate, PlcValue::Float(3));
  ExpectServiceError(ErrorOf(store.GetProcessStatus("gates")), 9001, "read failure");
  // The simulator is shared by the suite and SetUp does not set node values, so the type is put
  // back for the other tests.
  sim->Set(g.Gate, PlcValue::Int16(3));
}

TEST_F(ServicesPeerTest, PlcThatNeverAnswers) {
  const auto& n = kNodes.GetStorageLevel;
  sim->Set(n.RequestStatus, PlcValue::UInt16(0));
  // An answer without steps leaves the node at the 10 written by the request, so all five polls,
  // 100 ms apart, read 10 and the call fails after about half a second.
  sim->Script(PlcRule::Answer(n.RequestStatus, {}));
  auto store = Store();
  auto r = store.GetStorageLevel(2);
  ExpectServiceError(ErrorOf(r), 10, "control system did not respond");
  // Giving up does not reset the node: the request's 10 is still there.
  EXPECT_EQ(sim->Get(n.RequestStatus), PlcValue::UInt16(10));
  // The final status is traced once, not at every poll. Each point ends in a space because its
  // error text is empty.
  EXPECT_THAT(tracer.points, ElementsAre("GetStorageLevel storageTypeId inbound 2 ",
                                         "GetStorageLevel RequestStatus outbound 10 "));
}

}  // namespace
}  // namespace substrate_delivery
