// The control centre's requests served by the gateway binary: CaptureProcess against the simulated
// PLC (with and without an answer), DataTransfer into the customer-data nodes, the configuration
// and maintenance requests, test mode without any PLC, and trace upload to a local HTTP server.
// The binary runs with its production timings (1 s status polls), so PLC exchanges are few.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "configs/service_config.hpp"
#include "peers/cc_sim.hpp"
#include "peers/plc_sim.hpp"
#include "support/http_server.hpp"
#include "support/ports.hpp"
#include "system/gateway_process.hpp"
#include "system/shared_peers.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using peers::CcAnswer;
using peers::PlcRule;
using peers::PlcValue;
using systest::Gateway;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

const std::string kUser = "GW-REQ";
const std::string kPassword = "pw-req";
// The binary writes the default node map on its first start (its /etc is fresh each time).
const configs::SubstrateDeliveryServiceConfig kNodes = configs::DefaultConfig();

json param(const std::string& key, const std::string& value) {
  return {{"key", key}, {"value", value}};
}

json captureRequest(const std::string& datapoint, json params) {
  return {{"serviceId", "substrate-delivery"},
          {"datapointIds", json::array({datapoint})},
          {"params", std::move(params)}};
}

json sampled(std::vector<std::pair<std::string, std::string>> pairs) {
  json out = json::array();
  for (auto& [measurand, value] : pairs)
    out.push_back({{"value", value}, {"measurand", measurand}});
  return out;
}

// The sampled values of a list of one process value stamped in UTC.
json oneProcessValue(const json& processValue) {
  if (!processValue.is_array() || processValue.size() != 1) {
    ADD_FAILURE() << "expected one process value: " << processValue.dump();
    return json();
  }
  EXPECT_THAT(processValue[0].value("timestamp", ""),
              testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z"));
  return processValue[0].value("sampledValue", json());
}

json fullContract() {
  return {{"vendorId", "substrate-delivery"},
          {"messageId", "contract-data.kelmar"},
          {"data", json::parse(R"({
    "articleName": "Rindergülle", "contractNumber": 4711, "supplierName": "Hof Meier",
    "material": {"deliveredQuantity": 0, "pricePerUnit": 12.5, "targetQuantity": 30000,
                 "totalNitrogenKgPerM3": 4.1, "ammoniumNitrogenKgPerM3": 2.5, "unit": "m3"}})")}};
}

class RequestsSystemTest : public systest::PeersSystemTest {
 protected:
  static void SetUpTestSuite() { StartPeers(kUser, kPassword); }

  // Starts the binary and waits for its registration. `plcPort` 0: the PLC simulator. A
  // CaptureProcess holds the link's reading task for its whole PLC exchange (up to about 5 s), so
  // heartbeat answers wait behind it: the boot interval gives the watchdog (four intervals) room
  // for that.
  static void start(Gateway& g, std::vector<std::string> extra = {}, int plcPort = 0,
                    int interval = 3) {
    cc_->Answer(systest::BootAnswer("Accepted", interval, "${now}"));
    systest::GatewayOptions o = Options();
    if (plcPort != 0) o.opcuaPort = plcPort;
    o.env = std::move(extra);
    StartRegistered(g, o);
  }

  // The payload of the gateway's CallResult.
  static json ask(const std::string& action, const json& payload,
                  std::chrono::milliseconds timeout = 10s) {
    auto answer = cc_->CallAndWait(action, payload, timeout);
    if (!answer) {
      ADD_FAILURE() << "no answer to " << action << " " << payload.dump();
      return json();
    }
    EXPECT_EQ(answer->MessageType(), 3) << answer->text;
    return answer->Payload();
  }

  // The PLC holds `level` and answers a storage-level request with 20, then 30.
  static void plcAnswersLevel(std::int16_t level) {
    const auto& n = kNodes.GetStorageLevel;
    plc_->Set({{n.Level, PlcValue::Int16(level)}, {n.RequestStatus, PlcValue::UInt16(0)}});
    PlcRule rule = PlcRule::Answer(n.RequestStatus, {{100, 20}, {100, 30}});
    rule.times = 1;
    plc_->Script(rule);
  }

  static std::vector<std::pair<std::string, PlcValue>> writes() {
    std::vector<std::pair<std::string, PlcValue>> out;
    for (const auto& w : plc_->Writes()) out.emplace_back(w.node, w.value);
    return out;
  }
};

// The cloud API's answer to an accepted upload.
testsupport::TestHttpServer::Options apiOptions() {
  testsupport::TestHttpServer::Options o;
  o.body = R"([{"success":true}])";
  return o;
}

const json kLevelParams = json::array({param("storageTypeId", "2")});

// Trace mode is off here although the cloud API is configured: nothing is uploaded.
TEST_F(RequestsSystemTest, CaptureProcessStorageLevelAnsweredOrNot) {
  testsupport::TestHttpServer api(apiOptions());
  Gateway g;
  start(g, {"VELTO_API_CONNECTION_STRING=" + api.Url(), "VELTO_CLIENT_ID=client-7",
            "VELTO_API_TOKEN=token-off"});
  const auto& n = kNodes.GetStorageLevel;

  plcAnswersLevel(57);
  json answer = ask("CaptureProcess", captureRequest("storage-level", kLevelParams));
  EXPECT_EQ(answer["status"], "Accepted") << answer.dump();
  EXPECT_FALSE(answer.contains("errorCode"));
  EXPECT_EQ(oneProcessValue(answer["processValue"]), sampled({{"storageLevel", "57"}}));
  EXPECT_THAT(writes(), ElementsAreArray({std::pair(n.StorageTypeId, PlcValue::Int16(2)),
                                          std::pair(n.RequestStatus, PlcValue::UInt16(10))}));

  // A PLC that never picks the request up: five polls over about 5 s, then the last status (10)
  // comes back as the error code, which the control centre reads as "OnHold".
  plc_->Set(n.RequestStatus, PlcValue::UInt16(0));
  plc_->Script(PlcRule::Answer(n.RequestStatus, {}));
  answer = ask("CaptureProcess", captureRequest("storage-level", kLevelParams), 15s);
  EXPECT_EQ(answer["status"], "OnHold") << answer.dump();
  EXPECT_EQ(oneProcessValue(answer["processValue"]), sampled({{"errorCode", "10"}}));

  const std::string err = g.Stderr();
  EXPECT_THAT(err, HasSubstr("msg=\"RequestValue result: {57}\""));
  EXPECT_THAT(err, Not(HasSubstr("timestamp: ")));
  EXPECT_TRUE(api.Requests().empty());
  EXPECT_TRUE(g.Running());
  Interrupt(g);
}

TEST_F(RequestsSystemTest, DataTransferWritesTheContractInOrder) {
  Gateway g;
  start(g);
  EXPECT_EQ(ask("DataTransfer", fullContract()), json({{"status", "Accepted"}}));
  const auto& n = kNodes.CustomerDataNode;
  // The ammonium nitrogen goes to the total-nitrogen node when both are given.
  EXPECT_THAT(writes(), ElementsAreArray(std::vector<std::pair<std::string, PlcValue>>{
                            {n.ArticleName, PlcValue::String("Rindergülle")},
                            {n.ContractNumber, PlcValue::Int16(4711)},
                            {n.Material.DeliveredQuantity, PlcValue::UInt32(0)},
                            {n.Material.PricePerUnit, PlcValue::Float(12.5f)},
                            {n.Material.TargetQuantity, PlcValue::UInt32(30000)},
                            {n.Material.TotalNitrogenKgPerM3, PlcValue::Float(2.5f)},
                            {n.Material.Unit, PlcValue::String("m3")},
                            {n.SupplierName, PlcValue::String("Hof Meier")}}));
  for (const auto& w : plc_->Writes()) EXPECT_EQ(w.status, "Good") << w.node;
  Interrupt(g);
}

TEST_F(RequestsSystemTest, ConfigurationAndResetKeepTheGatewayRunning) {
  Gateway g;
  start(g, {}, 0, /*interval=*/1);
  json all = ask("GetConfiguration", json::object());
  ASSERT_TRUE(all.contains("configurationKey")) << all.dump();
  std::set<std::string> keys;
  for (const auto& k : all["configurationKey"]) keys.insert(k.value("key", ""));
  EXPECT_EQ(keys.size(), 9u) << all.dump();
  EXPECT_TRUE(keys.count("HeartbeatInterval")) << all.dump();
  EXPECT_TRUE(keys.count("services")) << all.dump();
  EXPECT_FALSE(all.contains("unknownKey"));

  EXPECT_EQ(ask("ChangeConfiguration", {{"key", "SupportedFeatureProfiles"}, {"value", "Core"}}),
            json({{"status", "Rejected"}}));

  // A hard reset is acknowledged but the process stays: heartbeats go on afterwards.
  EXPECT_EQ(ask("Reset", {{"type", "Hard"}}), json({{"status", "Accepted"}}));
  const std::size_t beats = cc_->Calls("Heartbeat").size();
  EXPECT_EQ(cc_->WaitForCalls("Heartbeat", beats + 2, 10s).size(), beats + 2) << g.Stderr();
  EXPECT_TRUE(g.Running());
  EXPECT_TRUE(plc_->Writes().empty());
  Interrupt(g);
}

TEST_F(RequestsSystemTest, TestModeAnswersWithoutAnyPlc) {
  Gateway g;
  start(g, {"TEST_MODE=true"}, testsupport::FreePort());

  json level = ask("CaptureProcess", captureRequest("storage-level", kLevelParams));
  EXPECT_EQ(level["status"], "Accepted") << level.dump();
  json s = oneProcessValue(level["processValue"]);
  ASSERT_EQ(s.size(), 1u) << level.dump();
  EXPECT_EQ(s[0]["measurand"], "storageLevel");
  const int value = std::stoi(s[0]["value"].get<std::string>());
  EXPECT_GE(value, 1);
  EXPECT_LE(value, 100);

  // A gate request starts the simulated gate; process-status then shows it moving, never
  // reporting the same code twice in a row.
  json gate =
      ask("CaptureProcess",
          captureRequest("gate", json::array({param("gateId", "3"), param("requestType", "40"),
                                              param("reason", "0")})));
  EXPECT_EQ(gate["status"], "InProgress") << gate.dump();
  EXPECT_EQ(oneProcessValue(gate["processValue"]), sampled({{"errorCode", "20"}}));
  const std::map<std::string, std::string> messages = {{"10", "gateStateUnknown"},
                                                       {"20", "gateIsOpening"},
                                                       {"30", "gateIsOpen"},
                                                       {"40", "gateRequestRejected"}};
  std::string last;  // the gate request's own 20 does not count as a reported code
  for (int i = 0; i < 3; ++i) {
    json status =
        ask("CaptureProcess",
            captureRequest("process-status", json::array({param("path", "site/gates/3")})));
    EXPECT_EQ(status["status"], "Accepted") << status.dump();
    json p = oneProcessValue(status["processValue"]);
    ASSERT_EQ(p.size(), 4u) << status.dump();
    const std::string code = p[0]["value"];
    ASSERT_TRUE(messages.count(code)) << status.dump();
    EXPECT_NE(code, last);
    EXPECT_EQ(p, sampled({{"code", code},
                          {"requestType", "40"},
                          {"gate", "3"},
                          {"message", messages.at(code)}}));
    last = code;
  }

  EXPECT_EQ(ask("DataTransfer", fullContract()), json({{"status", "Accepted"}}));
  EXPECT_THAT(g.Stderr(), HasSubstr("test mode: contract data not written to the PLC"));
  EXPECT_TRUE(g.Running());
  Interrupt(g);
}

TEST_F(RequestsSystemTest, TraceModeUploadsEachPointWithTheToken) {
  testsupport::TestHttpServer api(apiOptions());
  const std::string token = "secret-token-81";
  Gateway g;
  start(g, {"TRACE_MODE=true", "VELTO_API_CONNECTION_STRING=" + api.Url(),
            "VELTO_CLIENT_ID=client-7", "VELTO_API_TOKEN=" + token});

  plcAnswersLevel(57);
  json answer = ask("CaptureProcess", captureRequest("storage-level", kLevelParams));
  EXPECT_EQ(answer["status"], "Accepted") << answer.dump();

  // The request's parameter in, the PLC's final status and the level out: one upload each.
  ASSERT_TRUE(api.WaitForRequests(3, 10s)) << g.Stderr();
  const auto requests = api.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // Each body is an array of one point; keys in their fixed order, tags sorted, the trace id
  // shared by the exchange, whole numbers without a fraction.
  const std::vector<std::tuple<std::string, std::string, int>> expected = {
      {"storageTypeId", "inbound", 2},
      {"RequestStatus", "outbound", 30},
      {"storageLevel", "outbound", 57}};
  auto keys = [](const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& item : object.items()) out.push_back(item.key());
    return out;
  };
  std::set<std::string> traceIds;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].body);
    const auto& r = requests[i];
    const auto& [traceParam, direction, value] = expected[i];
    EXPECT_EQ(r.target, "/livedata/client-7/values");
    EXPECT_EQ(r.headers.at("authorization"), "Bearer " + token);
    EXPECT_THAT(r.headers.at("content-type"), HasSubstr("application/json"));
    const auto body = nlohmann::ordered_json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_array() && body.size() == 1);
    const auto& point = body[0];
    EXPECT_EQ(keys(point), (std::vector<std::string>{"measurement", "time", "value", "tagkey",
                                                     "tagvalue", "tags"}));
    EXPECT_EQ(point["measurement"], "traceLogs_gateway_SubstateDelivery");
    EXPECT_THAT(
        point.value("time", ""),
        testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z"));
    EXPECT_TRUE(point["value"].is_number_integer());
    EXPECT_EQ(point["value"], value);
    EXPECT_EQ(point["tagkey"], "");
    EXPECT_EQ(point["tagvalue"], "");
    const auto& tags = point["tags"];
    EXPECT_EQ(keys(tags), (std::vector<std::string>{"direction", "errorMessage", "traceId",
                                                    "traceName", "traceParam"}));
    EXPECT_EQ(tags["direction"], direction);
    EXPECT_EQ(tags["errorMessage"], "none");
    EXPECT_THAT(tags.value("traceId", ""), testing::MatchesRegex("[A-Z]{4}"));
    EXPECT_EQ(tags["traceName"], "GetStorageLevel");
    EXPECT_EQ(tags["traceParam"], traceParam);
    traceIds.insert(tags.value("traceId", ""));
  }
  EXPECT_EQ(traceIds.size(), 1u);  // one exchange, one trace

  // The token is a secret: it never appears in the records or the settings line.
  EXPECT_THAT(g.Stderr(), Not(HasSubstr(token)));
  EXPECT_THAT(g.Stdout(), Not(HasSubstr(token)));
  Interrupt(g);
}

}  // namespace
