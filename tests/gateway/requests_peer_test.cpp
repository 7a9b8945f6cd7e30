// The Core requests end to end: the control-centre simulator sends each request over the real
// WebSocket transport to the real endpoint, whose Core handler hands it to ControlCentreRequests,
// which talks to the simulated PLC (node-opcua) through the real OPC UA client and the default node
// map.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "common/concurrency/loop.hpp"
#include "gateway/forwarding_handler.hpp"
#include "peers/cc_sim.hpp"
#include "peers/plc_sim.hpp"
#include "support/plc_peer.hpp"
#include "support/recording_logger.hpp"
#include "tarvo/v10/endpoint/velto_gateway.hpp"
#include "tarvo/v10/types/datetime.hpp"
#include "utils/gzip.hpp"

namespace gateway {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using peers::PlcRule;
using peers::PlcValue;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
namespace sd = substrate_delivery;

constexpr char kId[] = "GW-REQ";
// The default node map serves both sides: each Context copies it for the handler, and the expected
// node names are read from it here. A test that needs another map changes its own copy.
const configs::SubstrateDeliveryServiceConfig kNodes = configs::DefaultConfig();

// The rule is taken by value, so limiting it to one use leaves the caller's rule as it was.
PlcRule Once(PlcRule rule) {
  rule.times = 1;
  return rule;
}

// Order and repeated writes are kept, so a comparison with ElementsAreArray also checks the
// sequence in which the nodes were written.
std::vector<std::pair<std::string, PlcValue>> NodesAndValues(
    const std::vector<peers::PlcWrite>& writes) {
  std::vector<std::pair<std::string, PlcValue>> out;
  for (const auto& w : writes) out.emplace_back(w.node, w.value);
  return out;
}

// One PLC simulator, OPC UA client and control-centre simulator for the executable; each test
// connects an endpoint of its own with the handler it needs.
class RequestsPeerTest : public ::testing::Test {
 protected:
  // peer owns the PLC simulator and the OPC UA client; sim and client are plain pointers into it,
  // valid only while peer lives. The control-centre simulator is independent and owned by cc.
  static void SetUpTestSuite() {
    peer = std::make_unique<testsupport::PlcPeer>();
    sim = peer->sim.get();
    client = peer->client.get();
    cc = std::make_unique<peers::CcSim>();
  }
  // The borrowed pointers are cleared before their owner goes, so neither is left dangling.
  static void TearDownTestSuite() {
    client = nullptr;
    sim = nullptr;
    peer.reset();
    cc.reset();
  }

  // The simulators outlive a single test, so their scripts, recorded writes and frames are cleared
  // here. A missing client ends SetUp with a fatal failure, and GoogleTest then skips the test
  // body.
  void SetUp() override {
    ASSERT_TRUE(client);
    sim->ClearScripts();
    sim->ClearWrites();
    cc->ClearFrames();
  }
  // GoogleTest calls this after a failed SetUp too, when there is no endpoint yet, hence the
  // check. The endpoint is stopped and released while the log, the configuration and the test
  // state its handler points to still exist, and before the transport it was built on.
  void TearDown() override {
    if (endpoint_) endpoint_->Stop();
    endpoint_.reset();
    transport_.reset();
  }

  // The PLC answers within ~100 ms; five polls 100 ms apart leave it room.
  ControlCentreRequestsContext Context() {
    // The context holds plain pointers to members of the fixture, so it must not outlive the test.
    // The node map is a fresh copy on each call, so a test can swap or edit it without touching
    // the others.
    ControlCentreRequestsContext ctx;
    ctx.plc = client;
    ctx.nodes = std::make_shared<configs::SubstrateDeliveryServiceConfig>(kNodes);
    ctx.configuration = &configuration_;
    ctx.log = &log_.log;
    ctx.serviceTimings.poll.interval = 100ms;
    ctx.serviceTimings.locationSettle = 20ms;
    ctx.serviceTimings.locationReset = 20ms;
    ctx.testState = &testState_;
    // Reported errors are discarded, so tests judge failures by the answer and by the log lines.
    ctx.reportError = [](const common::Error&) {};
    return ctx;
  }

  // The assertions leave only this function, not the test that called it: after a failed
  // connection the test body goes on, and its requests fail in turn.
  void Connect(ControlCentreRequestsContext ctx) {
    // The count is taken before Start because the simulator is shared by the tests. With 2
    // connections counted, the wait below is for a third; counted after Start, the new connection
    // might already be included and the wait would run out.
    const int connections = cc->ConnectionCount();
    transport_ = tarvo::ws::NewClient(loop_);
    endpoint_ = tarvo::v10::endpoint::NewVeltoGateway(kId, nullptr, transport_);
    // The handler is in place before Start, so no request can arrive at an endpoint that has none.
    endpoint_->SetCoreHandler(std::make_shared<gwtest::ForwardingHandler>(std::move(ctx)));
    auto started = endpoint_->Start(cc->Url());
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(cc->WaitForConnections(connections + 1, 5s));
  }

  // The payload of the gateway's CallResult to a request of the control centre.
  json Ask(const std::string& action, const json& payload) {
    auto answer = cc->CallAndWait(action, payload, 10s);
    if (!answer) {
      // The ASSERT macros need a function returning void, so the failure is recorded and a null
      // value returned. Callers that then index the null get null fields, and their comparisons
      // fail instead of crashing.
      ADD_FAILURE() << "no answer to " << action;
      return json();
    }
    // An answer of another message type fails the test here, but its payload is still returned and
    // checked by the caller.
    EXPECT_EQ(answer->MessageType(), 3) << answer->text;
    return answer->Payload();
  }

  json Capture(const std::vector<std::string>& datapoints, const json& params,
               const std::string& serviceId = "substrate-delivery") {
    return Ask("CaptureProcess",
               {{"serviceId", serviceId}, {"datapointIds", datapoints}, {"params", params}});
  }

  // Searches every line logged since the test began, so a line of an earlier case in the same test
  // also counts. Fragments must be spelled as logged, with the backslashes that logfmt puts before
  // quotes inside a value.
  bool Logged(const std::string& fragment) const {
    for (const auto& line : log_.Lines()) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  static inline std::unique_ptr<testsupport::PlcPeer> peer;
  static inline peers::PlcSim* sim = nullptr;
  static inline plc::OpcuaClient* client = nullptr;
  static inline std::unique_ptr<peers::CcSim> cc;

  // A new log for each test, so Logged cannot find a line written during another one.
  testsupport::RecordingLogger log_;
  // Carries the simulated gate from a gate request to the process-status requests that follow it,
  // and starts afresh with each test.
  sd::TestModeState testState_;
  // The handler gets a pointer to this constant map, so the values GetConfiguration is expected to
  // return are the defaults.
  const gateway::ConfigMap configuration_ =
      gateway::GetDefaultConfig(configs::GlobalConfig{}, &kNodes);
  // Declared before the transport that is created on it, so it is destroyed after it.
  common::concurrency::Loop loop_{"ws-loop"};
  std::shared_ptr<tarvo::ws::Client> transport_;
  std::shared_ptr<tarvo::v10::endpoint::VeltoGateway> endpoint_;
};

// JSON arrays compare element by element, so the pairs must be listed in the order the gateway
// sends them. Values are strings even for numbers: a level of 57 is "57".
json Sampled(std::vector<std::pair<std::string, std::string>> pairs) {
  json out = json::array();
  for (auto& [measurand, value] : pairs)
    out.push_back({{"value", value}, {"measurand", measurand}});
  return out;
}

// A process value list of one value stamped about now, whose sampled values are returned.
json OneStampedValue(const json& processValue) {
  if (!processValue.is_array() || processValue.size() != 1) {
    ADD_FAILURE() << "expected one process value: " << processValue.dump();
    return json();
  }
  const json& pv = processValue[0];
  auto stamp = tarvo::v10::types::ParseDateTime(pv.value("timestamp", ""));
  if (!stamp) {
    ADD_FAILURE() << "no time stamp: " << pv.dump();
  } else {
    // The stamp has to be in UTC, written with the Z suffix rather than an offset.
    EXPECT_TRUE(pv["timestamp"].get<std::string>().ends_with("Z"));
    EXPECT_LT(std::chrono::abs(stamp.value().TimePoint() - std::chrono::system_clock::now()), 10s);
  }
  // A missing list comes back as null, which equals none of the arrays that Sampled builds.
  return pv.value("sampledValue", json());
}

// Each case prepares the PLC, sends one CaptureProcess and compares the status and the sampled
// values. The cases share one connection and one simulator, so each must set up whatever nodes its
// result depends on.
TEST_F(RequestsPeerTest, CaptureProcessAnswersFromThePlc) {
  Connect(Context());
  const auto& level = kNodes.GetStorageLevel;
  const auto& location = kNodes.GetStorageLocationNode;
  const auto& manure = kNodes.RequestManureStation;
  const auto& gate = kNodes.RequestGate;
  struct Case {
    std::string name;
    std::function<void()> plc;
    std::vector<std::string> datapoints;
    json params;
    std::string status;
    json sampled;  // null: no process values
  };
  const json levelParams = json::array({{{"key", "storageTypeId"}, {"value", "2"}}});
  const json locationParams = json::array(
      {{{"key", "materialId"}, {"value", "7"}}, {{"key", "storageTypeId"}, {"value", "2"}}});
  const json manureParams = json::array(
      {{{"key", "requestType"}, {"value", "40"}}, {{"key", "storageLocationId"}, {"value", "3"}}});
  const json gateParams = json::array({{{"key", "gateId"}, {"value", "2"}},
                                       {{"key", "requestType"}, {"value", "40"}},
                                       {{"key", "reason"}, {"value", "0"}}});
  auto path = [](std::string p) { return json::array({{{"key", "path"}, {"value", p}}}); };
  // Builds a preparation step that scripts how the PLC moves the status node once a request is
  // made. Each pair is a delay and the status that follows it: {{30, 20}, {60, 30}} reports 20
  // first and then 30.
  auto answer = [](const std::string& node, std::vector<std::pair<int, std::uint16_t>> steps) {
    // node and steps are captured by value because the returned function runs later, in the case
    // loop, when the arguments are gone.
    return [node, steps] {
      // Without this reset the status left by the previous case, such as a 30, could be taken for
      // the answer to this one.
      sim->Set(node, PlcValue::UInt16(0));
      sim->Script(Once(PlcRule::Answer(node, steps)));
    };
  };
  auto levelIs = [&](std::int16_t v) {
    // v is copied because it is a parameter of levelIs and ends with that call; the rest is
    // captured by reference and lives as long as the test.
    return [&, v] {
      sim->Set(level.Level, PlcValue::Int16(v));
      answer(level.RequestStatus, {{30, 20}, {60, 30}})();
    };
  };
  // The status the PLC last reached decides the answer: 30 gives Accepted, 40 Rejected, a request
  // still at 10 OnHold and one still at 20 InProgress. The last three also carry that number as
  // errorCode among the sampled values.
  const std::vector<Case> cases = {
      {"level 57",
       levelIs(57),
       {"storage-level"},
       levelParams,
       "Accepted",
       Sampled({{"storageLevel", "57"}})},
      {"level -5",
       levelIs(-5),
       {"storage-level"},
       levelParams,
       "Accepted",
       Sampled({{"storageLevel", "-5"}})},
      {"location 30",
       [&] {
         sim->Set(location.StorageLocationId, PlcValue::Int16(12));
         sim->Script(Once(PlcRule::Answer(location.RequestStatus, {{30, 20}, {60, 30}})));
       },
       {"storage-location"},
       locationParams,
       "Accepted",
       Sampled({{"storageLocationId", "12"}})},
      {"location 90",
       [&] {
         sim->Set(location.StorageLocationId, PlcValue::Int16(12));
         // A 90 still answers Accepted: the location is returned as for a 30, preceded by the code
         // and its message.
         sim->Script(Once(PlcRule::Answer(location.RequestStatus, {{30, 20}, {60, 90}})));
       },
       {"storage-location"},
       locationParams,
       "Accepted",
       Sampled({{"requestCode", "90"},
                {"message", "no gates available"},
                {"storageLocationId", "12"}})},
      {"manure station",
       answer(manure.RequestStatus, {{30, 20}, {60, 30}}),
       {"manure-station"},
       manureParams,
       "Accepted",
       json()},
      // Only the first datapoint is served.
      {"gate 30",
       answer(gate.RequestStatus, {{30, 20}, {60, 30}}),
       {"gate", "storage-level"},
       gateParams,
       "Accepted",
       Sampled({{"requestCode", "30"}, {"message", "gateIsOpen"}})},
      {"gate 40",
       answer(gate.RequestStatus, {{30, 20}, {60, 40}}),
       {"gate"},
       gateParams,
       "Rejected",
       Sampled({{"errorCode", "40"}})},
      {"process status of the gates",
       [&] {
         // No answer is scripted, because process-status reports the nodes as they stand: status
         // 20, gate 2 and type 40 come back as code, gate and requestType, with the message that
         // belongs to 40 and 20.
         sim->Set({{gate.RequestStatus, PlcValue::UInt16(20)},
                   {gate.Gate, PlcValue::Int16(2)},
                   {gate.Type, PlcValue::Int16(40)}});
       },
       {"process-status"},
       path("gates"),
       "Accepted",
       Sampled({{"code", "20"},
                {"requestType", "40"},
                {"gate", "2"},
                {"message", sd::getGateStateMessage(40, 20)}})},
      {"process status of the manure station",
       [&] { sim->Set(manure.RequestStatus, PlcValue::UInt16(30)); },
       {"process-status"},
       path("manure-station"),
       "Accepted",
       Sampled({{"code", "30"}, {"requestType", "0"}, {"gate", "0"}, {"message", ""}})},
      {"PLC never answers",
       answer(level.RequestStatus, {}),
       {"storage-level"},
       levelParams,
       "OnHold",
       Sampled({{"errorCode", "10"}})},
      {"PLC stays in progress",
       answer(level.RequestStatus, {{30, 20}}),
       {"storage-level"},
       levelParams,
       "InProgress",
       Sampled({{"errorCode", "20"}})},
      {"9005: a parameter too many",
       [] {},
       {"storage-level"},
       json::array({{{"key", "storageTypeId"}, {"value", "2"}}, {{"key", "x"}, {"value", "1"}}}),
       "Rejected",
       Sampled({{"errorCode", "9005"}})},
      {"9005: a parameter missing",
       [] {},
       {"storage-location"},
       json::array({{{"key", "storageTypeId"}, {"value", "2"}}, {{"key", "x"}, {"value", "1"}}}),
       "Rejected",
       Sampled({{"errorCode", "9005"}})},
      {"abc",
       [] {},
       {"storage-level"},
       json::array({{{"key", "storageTypeId"}, {"value", "abc"}}}),
       "Rejected",
       json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: old scripts go before the case adds its own, and recorded writes are
    // cleared after the preparation, so that only what the request itself causes is checked.
    sim->ClearScripts();
    c.plc();
    sim->ClearWrites();
    json answer = Capture(c.datapoints, c.params);
    EXPECT_EQ(answer["status"], c.status) << answer.dump();
    // Error codes belong among the sampled values; a field of that name at the top level of the
    // answer would be wrong.
    EXPECT_FALSE(answer.contains("errorCode")) << answer.dump();
    if (c.sampled.is_null()) {
      // The key must be present with the value null; an answer that leaves it out fails.
      EXPECT_TRUE(answer.contains("processValue") && answer["processValue"].is_null())
          << answer.dump();
    } else {
      EXPECT_EQ(OneStampedValue(answer["processValue"]), c.sampled) << answer.dump();
    }
    // The gate case also names storage-level. Serving that second datapoint would write its
    // storage type, so the absence of such a write shows that it was ignored.
    if (c.datapoints.size() > 1) {
      EXPECT_THAT(sim->WritesTo(level.StorageTypeId), IsEmpty());
    }
  }
  EXPECT_TRUE(Logged(R"(msg="RequestValue result: {57}" message=CaptureProcess)"));
  EXPECT_TRUE(
      Logged(R"(Error while requesting value from service: parsing \"abc\": invalid syntax)"));
  // The loop clears the writes before each request, so this sees only those of the last case.
  // "abc" therefore has to stay at the end of the table.
  EXPECT_THAT(sim->WritesTo(level.StorageTypeId), IsEmpty());  // "abc" wrote nothing
}

// Two kinds of unknown are answered differently: a datapoint that the known service lacks is
// Accepted with one empty process value, while an unknown service is Rejected with none.
TEST_F(RequestsPeerTest, CaptureProcessForWhatNoServiceServes) {
  Connect(Context());
  json weather = Capture({"weather"}, json::array());
  EXPECT_EQ(weather["status"], "Accepted");
  // One process value with neither time stamp nor sampled values.
  EXPECT_EQ(weather["processValue"], json::parse(R"([{"timestamp":null,"sampledValue":null}])"))
      << weather.dump();
  EXPECT_TRUE(Logged(R"(level=error msg="unknown service type")"));

  json storage = Capture({"storage-level"}, json::array(), "storage");
  // The whole payload is compared, so an additional field would fail the test as well.
  EXPECT_EQ(storage, json::parse(R"({"status":"Rejected","processValue":null})"));
  EXPECT_TRUE(Logged(R"(level=error msg="ServiceId storage not supported")"));
  EXPECT_THAT(sim->Writes(), IsEmpty());
}

json FullContract() {
  // The two nitrogen figures differ, 4.1 total and 2.5 ammonium, so the number written to the PLC
  // shows which of them was used. The umlaut checks that text beyond ASCII arrives intact.
  return json::parse(R"({
    "articleName": "Rindergülle", "contractNumber": 4711, "supplierName": "Hof Meier",
    "material": {"deliveredQuantity": 0, "pricePerUnit": 12.5, "targetQuantity": 30000,
                 "totalNitrogenKgPerM3": 4.1, "ammoniumNitrogenKgPerM3": 2.5, "unit": "m3"}})");
}

json Contract(const json& data, const std::string& messageId = "contract-data.kelmar") {
  return {{"vendorId", "substrate-delivery"}, {"messageId", messageId}, {"data", data}};
}

// The writes a full contract causes, in the order the PLC must see them: eight with a nitrogen
// value, seven without. That value goes to the total nitrogen node but is the ammonium figure, so
// callers pass 2.5 and not 4.1.
std::vector<std::pair<std::string, PlcValue>> ContractWrites(std::optional<float> nitrogen) {
  const auto& n = kNodes.CustomerDataNode;
  std::vector<std::pair<std::string, PlcValue>> w = {
      {n.ArticleName, PlcValue::String("Rindergülle")},
      {n.ContractNumber, PlcValue::Int16(4711)},
      {n.Material.DeliveredQuantity, PlcValue::UInt32(0)},
      {n.Material.PricePerUnit, PlcValue::Float(12.5f)},
      {n.Material.TargetQuantity, PlcValue::UInt32(30000)}};
  if (nitrogen) w.emplace_back(n.Material.TotalNitrogenKgPerM3, PlcValue::Float(*nitrogen));
  w.emplace_back(n.Material.Unit, PlcValue::String("m3"));
  w.emplace_back(n.SupplierName, PlcValue::String("Hof Meier"));
  return w;
}

TEST_F(RequestsPeerTest, ContractDataWrittenInOrder) {
  Connect(Context());
  EXPECT_EQ(Ask("DataTransfer", Contract(FullContract())), json({{"status", "Accepted"}}));
  EXPECT_THAT(NodesAndValues(sim->Writes()), ElementsAreArray(ContractWrites(2.5f)));
  EXPECT_TRUE(Logged("writing ammoniumNitrogenKgPerM3 to totalNitrogenKgPerM3 OPC UA node"));

  json noAmmonium = FullContract();
  // The total of 4.1 is still in the payload, yet it is not used as a substitute: zero is written
  // instead.
  noAmmonium["material"].erase("ammoniumNitrogenKgPerM3");
  // Clears the eight writes of the first contract, so the second sequence is compared on its own.
  sim->ClearWrites();
  EXPECT_EQ(Ask("DataTransfer", Contract(noAmmonium)), json({{"status", "Accepted"}}));
  EXPECT_THAT(NodesAndValues(sim->Writes()), ElementsAreArray(ContractWrites(0.0f)));
  EXPECT_TRUE(Logged("writing ammoniumNitrogenKgPerM3(default-zero) to totalNitrogenKgPerM3"));
}

TEST_F(RequestsPeerTest, ContractDataWithoutANitrogenNode) {
  auto ctx = Context();
  auto nodes = std::make_shared<configs::SubstrateDeliveryServiceConfig>(kNodes);
  // An empty node name means not configured. The nitrogen write is then skipped and the contract
  // is still Accepted, with the other seven writes in their usual order.
  nodes->CustomerDataNode.Material.TotalNitrogenKgPerM3.clear();
  ctx.nodes = nodes;
  Connect(std::move(ctx));
  EXPECT_EQ(Ask("DataTransfer", Contract(FullContract())), json({{"status", "Accepted"}}));
  EXPECT_THAT(NodesAndValues(sim->Writes()), ElementsAreArray(ContractWrites(std::nullopt)));
  EXPECT_TRUE(
      Logged("skipping nitrogen OPC UA write: selectedSource=ammoniumNitrogenKgPerM3 "
             "nodeConfigured=false"));
}

TEST_F(RequestsPeerTest, ContractNumbersAndRefusedPayloads) {
  Connect(Context());
  const std::string contractNode = kNodes.CustomerDataNode.ContractNumber;
  struct Case {
    std::string name;
    json request;
    std::string status;
    std::optional<std::int16_t> contractNumber;  // none: nothing written at all
  };
  // Replaces one field of the full contract, addressed by a JSON pointer such as
  // /material/deliveredQuantity, so each case differs from a valid payload in a single value.
  auto with = [](const std::string& pointer, json value) {
    json data = FullContract();
    data[json::json_pointer(pointer)] = std::move(value);
    return Contract(data);
  };
  for (const Case& c : std::vector<Case>{
           {"12.5", with("/contractNumber", 12.5), "Accepted", 13},
           {"-12.5", with("/contractNumber", -12.5), "Accepted", -13},
           {"32767.4", with("/contractNumber", 32767.4), "Accepted", 32767},
           {"32767.6", with("/contractNumber", 32767.6), "Rejected", std::nullopt},
           {"40000", with("/contractNumber", 40000), "Rejected", std::nullopt},
           {"-0.4 delivered", with("/material/deliveredQuantity", -0.4), "Rejected", std::nullopt},
           {"text 4711", with("/contractNumber", "4711"), "Rejected", std::nullopt},
           {"other message", Contract(FullContract(), "contract-data-next"), "Accepted",
            std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    sim->ClearWrites();
    EXPECT_EQ(Ask("DataTransfer", c.request), json({{"status", c.status}}));
    if (c.contractNumber) {
      EXPECT_THAT(NodesAndValues(sim->WritesTo(contractNode)),
                  ElementsAreArray({std::pair(contractNode, PlcValue::Int16(*c.contractNumber))}));
      // All eight writes of a full contract happened, not just the contract number.
      EXPECT_EQ(sim->Writes().size(), 8u);
    } else {
      // The payload is checked as a whole before the first write: a bad contract number, second in
      // the order, must not leave the article name written. A message id other than the contract's
      // is Accepted but also writes nothing.
      EXPECT_THAT(sim->Writes(), IsEmpty());
    }
  }
  EXPECT_TRUE(Logged(
      R"(level=warning msg="invalid contract data transfer payload: value 40000 out of int16 range")"));
}

TEST_F(RequestsPeerTest, ContractDataStopsAtARefusedWrite) {
  Connect(Context());
  const auto& n = kNodes.CustomerDataNode;
  // The rule is not limited to one use, so the price stays refused until the scripts are cleared.
  sim->Script(PlcRule::Refuse(n.Material.PricePerUnit, "BadNotWritable"));
  EXPECT_EQ(Ask("DataTransfer", Contract(FullContract())), json({{"status", "Rejected"}}));
  auto expected = ContractWrites(2.5f);
  // The simulator records the refused attempt too, so the list is article name, contract number,
  // delivered quantity and price; target quantity and everything after it must not be tried.
  expected.resize(4);  // up to the refused price
  EXPECT_THAT(NodesAndValues(sim->Writes()), ElementsAreArray(expected));
  EXPECT_EQ(sim->Get(n.ContractNumber), PlcValue::Int16(4711));  // earlier writes stay
  EXPECT_TRUE(Logged("failed to write contract data to OPC UA: opc ua write failed for "));
  EXPECT_TRUE(Logged("with status BadNotWritable (0x803B0000)"));
}

TEST_F(RequestsPeerTest, ConfigurationAndMaintenance) {
  Connect(Context());
  json all = Ask("GetConfiguration", json::object());
  ASSERT_TRUE(all.contains("configurationKey")) << all.dump();
  // A request without keys returns the whole default configuration, so this count changes whenever
  // a key is added or removed.
  EXPECT_EQ(all["configurationKey"].size(), 9u);
  EXPECT_FALSE(all.contains("unknownKey"));

  EXPECT_EQ(Ask("GetConfiguration", {{"key", {"HeartbeatInterval", "Foo"}}}),
            json::parse(R"({"configurationKey":[{"key":"HeartbeatInterval","readonly":false,
                            "value":"86400"}],"unknownKey":["Foo"]})"));

  json services = Ask("GetConfiguration", {{"key", {"services"}}});
  ASSERT_EQ(services["configurationKey"].size(), 1u) << services.dump();
  // The services value is JSON, compressed with gzip and then encoded as Base64, so it is unpacked
  // in the reverse order.
  auto packed = ::utils::Base64Decode(services["configurationKey"][0]["value"].get<std::string>());
  ASSERT_TRUE(packed) << packed.error();
  auto text = ::utils::Gunzip(packed.value());
  ASSERT_TRUE(text) << text.error();
  // Both sides are parsed first, so differences in key order or spacing do not matter.
  EXPECT_EQ(json::parse(text.value()), json::parse(configs::ServiceConfigJson(&kNodes)));

  struct Case {
    std::string action;
    json request;
    std::string status;
  };
  // The three configuration changes cover a writable key, a key that may not be changed and an
  // unknown one. The accepted 60 is what the check after the loop looks for and must not find.
  for (const Case& c : std::vector<Case>{
           {"ChangeConfiguration", {{"key", "HeartbeatInterval"}, {"value", "60"}}, "Accepted"},
           {"ChangeConfiguration",
            {{"key", "SupportedFeatureProfiles"}, {"value", "Core"}},
            "Rejected"},
           {"ChangeConfiguration", {{"key", "Foo"}, {"value", "1"}}, "NotSupported"},
           {"ClearCache", json::object(), "Accepted"},
           {"Reset", {{"type", "Hard"}}, "Accepted"},
       }) {
    EXPECT_EQ(Ask(c.action, c.request), json({{"status", c.status}})) << c.request.dump();
  }
  // Nothing was applied, and the gateway still answers.
  EXPECT_EQ(
      Ask("GetConfiguration", {{"key", {"HeartbeatInterval"}}})["configurationKey"][0]["value"],
      "86400");
  // The hard reset was answered with Accepted, but the connection must survive it.
  EXPECT_TRUE(endpoint_->IsConnected());
}

TEST_F(RequestsPeerTest, TestModeWithoutAPlc) {
  auto ctx = Context();
  // With no client at all, every answer below has to come from the test mode itself.
  ctx.plc = nullptr;
  ctx.testMode = true;
  Connect(std::move(ctx));

  json level =
      Capture({"storage-level"}, json::array({{{"key", "storageTypeId"}, {"value", "2"}}}));
  EXPECT_EQ(level["status"], "Accepted");
  json sampled = OneStampedValue(level["processValue"]);
  ASSERT_EQ(sampled.size(), 1u);
  EXPECT_EQ(sampled[0]["measurand"], "storageLevel");
  // The simulated level is not a fixed number, so only its range is checked.
  const int value = std::stoi(sampled[0]["value"].get<std::string>());
  EXPECT_GE(value, 1);
  EXPECT_LE(value, 100);

  // A gate request starts the simulated gate; process-status then reports its progress.
  json gate = Capture({"gate"}, json::array({{{"key", "gateId"}, {"value", "3"}},
                                             {{"key", "requestType"}, {"value", "40"}},
                                             {{"key", "reason"}, {"value", "0"}}}));
  EXPECT_EQ(gate["status"], "InProgress");
  EXPECT_EQ(OneStampedValue(gate["processValue"]), Sampled({{"errorCode", "20"}}));
  std::set<std::string> codes;
  for (int i = 0; i < 3; ++i) {
    json status = Capture({"process-status"}, json::array({{{"key", "path"}, {"value", "gates"}}}));
    EXPECT_EQ(status["status"], "Accepted");
    json s = OneStampedValue(status["processValue"]);
    // Fatal, because the lines below index all four sampled values.
    ASSERT_EQ(s.size(), 4u) << status.dump();
    EXPECT_EQ(s[1], json({{"value", "40"}, {"measurand", "requestType"}}));
    EXPECT_EQ(s[2], json({{"value", "3"}, {"measurand", "gate"}}));
    const std::string code = s[0]["value"];
    // The code varies from read to read, so the expected message is derived from the code just
    // reported.
    EXPECT_EQ(s[3]["value"],
              sd::getGateStateMessage(40, static_cast<std::uint16_t>(std::stoi(code))));
    codes.insert(code);
  }
  // Three reads may give a code, another and the first again, so two distinct codes are all that
  // can be required.
  EXPECT_GE(codes.size(), 2u);  // never the same code twice in a row

  EXPECT_EQ(Ask("DataTransfer", Contract(FullContract())), json({{"status", "Accepted"}}));
  EXPECT_TRUE(Logged("test mode: contract data not written to the PLC"));
  // The PLC simulator is still running for the suite, so an empty list shows that neither the gate
  // request nor the contract reached it.
  EXPECT_THAT(sim->Writes(), IsEmpty());
}

}  // namespace
}  // namespace gateway
