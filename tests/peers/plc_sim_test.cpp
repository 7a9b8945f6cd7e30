// The PLC simulator and its fixture, driven through the control channel and through node-opcua's
// own client (plc/client.js), since these tests must not depend on our OPC UA stack.

#include "peers/plc_sim.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace peers {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The double quotes belong to the node ids, hence the raw strings.
const std::string kLevelStatus = R"(ns=3;s="GetStorageLevelData"."requestStatus")";
const std::string kLevel = R"(ns=3;s="GetStorageLevelData"."level")";

// A POSIX shell takes text in single quotes literally, so only ' needs care: it closes the quotes,
// adds an escaped quote and opens them again. it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs plc/client.js with `ops` and returns its results; fails the test on a client error.
json runClient(const PlcSim& plc, const std::vector<json>& ops, const std::string& extra = "") {
  // `extra` stays unquoted so that the shell splits it into separate arguments; pass fixed flags
  // only.
  std::string cmd = "node " + shellQuote(PeerProcess::DefaultPeersDir() / "plc/client.js") +
                    " --endpoint " + plc.EndpointUrl() + " " + extra + " " +
                    shellQuote(json(ops).dump()) + " 2>/dev/null";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  // With exceptions off, empty or broken output parses to a discarded value, which is not an
  // object. The caller then gets ok = false, and has to check "ok" before using the results.
  json reply = json::parse(out, nullptr, false);
  if (!reply.is_object()) return json{{"ok", false}, {"error", "no reply: " + out}};
  return reply;
}

json read(const std::string& node) {
  return {{"op", "read"}, {"node", node}};
}
json write(const std::string& node, const PlcValue& v) {
  return {{"op", "write"}, {"node", node}, {"type", v.type}, {"value", v.value}};
}

PlcValue valueOf(const json& result) {
  return {result["type"], result["value"]};
}

TEST(PlcSimTest, ServesTheNodeMapWithItsDataTypes) {
  PlcSim plc;
  const std::vector<std::pair<std::string, PlcValue>> cases{
      {kLevel, PlcValue::Int16(0)},
      {R"(ns=3;s="Authorization"."idTag")", PlcValue::String("")},
      {R"(ns=3;s="StartTransaction"."transactionId")", PlcValue::Int32(0)},
      {R"(ns=3;s="StopTransaction"."meterStop")", PlcValue::UInt32(0)},
      {R"(ns=3;s="customerData"."material"."pricePerUnit")", PlcValue::Float(0)},
      {R"(ns=3;s="RequestGateData"."requestStatus")", PlcValue::UInt16(0)},
      {R"(ns=4;s="fillingStation2Data"."pumpingSource")", PlcValue::UInt16(2)},
  };
  std::vector<json> ops;
  for (const auto& c : cases) ops.push_back(read(c.first));
  json reply = runClient(plc, ops);
  ASSERT_TRUE(reply["ok"]) << reply.dump();
  // results[i] answers ops[i], which was built from cases[i]. JSON numbers compare by value across
  // integer and floating types, so a 0 read back equals the 0.0 of Float(0).
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(reply["results"][i]["status"], "Good") << cases[i].first;
    EXPECT_EQ(valueOf(reply["results"][i]), cases[i].second) << cases[i].first;
  }
}

TEST(PlcSimTest, ScriptedHandshakeIsRecordedAndSeenBySubscribers) {
  PlcSim plc;
  // Counted from the accepted write: status 20 at 50 ms, level 57 at 100 ms, then status 30 with
  // no further delay. The level is set before 30, so a client that sees 30 can read the new level.
  PlcRule rule = PlcRule::Answer(kLevelStatus, {{50, 20}});
  rule.steps.push_back(PlcStep::Set(50, kLevel, PlcValue::Int16(57)));
  rule.steps.push_back(PlcStep::Status(0, 30));
  plc.Script(rule);

  // The Int16 write is refused before any rule is tried, so the script starts with the UInt16
  // write. The 600 ms sleep leaves ample time for steps that end at about 100 ms.
  json reply = runClient(plc, {{{"op", "subscribe"}, {"node", kLevelStatus}},
                               write(kLevelStatus, PlcValue::Int16(10)),
                               write(kLevelStatus, PlcValue::UInt16(10)),
                               {{"op", "sleep"}, {"ms", 600}},
                               read(kLevel),
                               {{"op", "collected"}, {"node", kLevelStatus}}});
  ASSERT_TRUE(reply["ok"]) << reply.dump();
  const json& r = reply["results"];
  EXPECT_EQ(r[1]["status"], "BadTypeMismatch");
  EXPECT_EQ(r[2]["status"], "Good");
  EXPECT_EQ(valueOf(r[4]), PlcValue::Int16(57));
  std::vector<PlcValue> seen;
  for (const auto& v : r[5]) seen.push_back(valueOf(v));
  EXPECT_THAT(seen, testing::ElementsAre(PlcValue::UInt16(0), PlcValue::UInt16(10),
                                         PlcValue::UInt16(20), PlcValue::UInt16(30)));

  auto writes = plc.WaitForWrites(kLevelStatus, 2, 5s);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].value, PlcValue::Int16(10));
  EXPECT_EQ(writes[0].status, "BadTypeMismatch");
  EXPECT_EQ(writes[1].value, PlcValue::UInt16(10));
  EXPECT_EQ(writes[1].status, "Good");
  EXPECT_LE(writes[0].time, writes[1].time);
  EXPECT_EQ(plc.Get(kLevelStatus), PlcValue::UInt16(30));
  // A zero time-out only looks at writes already recorded, which WaitForWrites has ensured.
  EXPECT_TRUE(plc.WaitForWrite(kLevelStatus, PlcValue::UInt16(10), 0ms));
  plc.ClearWrites();
  EXPECT_TRUE(plc.Writes().empty());
}

TEST(PlcSimTest, TestSetsValuesOfAnyTypeAndRefusesWrites) {
  PlcSim plc;
  const std::string status = R"(ns=3;s="Authorization"."requestStatus")";
  const std::string extra = R"(ns=3;s="extra"."node")";
  // Setting the status as Int16 makes that the node's type, which is why the client's UInt16 write
  // below is refused.
  plc.Set({{R"(ns=3;s="Authorization"."idTag")", PlcValue::String("04A2B3C4")},
           {status, PlcValue::Int16(10)}});
  plc.Set(extra, PlcValue::Double(1.5));
  plc.Script(PlcRule::Refuse(kLevel, "BadNotWritable"));

  json reply = runClient(plc, {read(status), write(status, PlcValue::UInt16(20)), read(extra),
                               write(kLevel, PlcValue::Int16(5)), read(kLevel)});
  ASSERT_TRUE(reply["ok"]) << reply.dump();
  const json& r = reply["results"];
  EXPECT_EQ(valueOf(r[0]), PlcValue::Int16(10));  // the node's type followed the value
  EXPECT_EQ(r[1]["status"], "BadTypeMismatch");
  EXPECT_EQ(valueOf(r[2]), PlcValue::Double(1.5));
  EXPECT_EQ(r[3]["status"], "BadNotWritable");
  EXPECT_EQ(valueOf(r[4]), PlcValue::Int16(0));

  plc.Remove(extra);
  reply = runClient(plc, {read(extra)});
  EXPECT_EQ(reply["results"][0]["status"], "BadNodeIdUnknown");
  // 70000 is beyond the UInt16 maximum of 65535; the simulator's error reply reaches the test as
  // PeerError, as does the unknown node below.
  EXPECT_THROW(plc.Set(status, PlcValue{"UInt16", 70000}), PeerError);
  EXPECT_THROW(plc.Get("ns=3;s=nothing"), PeerError);
}

TEST(PlcSimTest, RestartKeepsOrResetsValuesOnTheSamePort) {
  PlcSim plc;
  plc.Set(kLevel, PlcValue::Int16(57));
  // The default port 0 picks a free one, so equality after the restart shows that the chosen port
  // is reused.
  const int port = plc.Port();
  plc.Restart(true);
  EXPECT_EQ(plc.Port(), port);
  json reply = runClient(plc, {read(kLevel)});
  ASSERT_TRUE(reply["ok"]) << reply.dump();
  EXPECT_EQ(valueOf(reply["results"][0]), PlcValue::Int16(57));

  // Without keepValues the 57 goes back to the default 0. Restart returns only after the
  // simulator's reply, so the client connects without a wait.
  plc.Restart(false, 100ms);
  reply = runClient(plc, {read(kLevel)});
  ASSERT_TRUE(reply["ok"]) << reply.dump();
  EXPECT_EQ(valueOf(reply["results"][0]), PlcValue::Int16(0));
}

TEST(PlcSimTest, SecuredEndpointsAtTheirLevelsAndUserLogin) {
  PlcSim plc({.secure = true, .secureLevels = {1, 3}, .user = "operator", .password = "s3cret"});
  std::vector<int> levels;
  for (const auto& e : plc.Endpoints()) {
    // Endpoints with another policy or mode are passed over; ElementsAre then checks both the
    // number and the order of the levels.
    if (e.securityPolicy == "Basic256Sha256" && e.securityMode == "SignAndEncrypt") {
      levels.push_back(e.securityLevel);
    }
  }
  EXPECT_THAT(levels, testing::ElementsAre(1, 3));

  json reply = runClient(plc, {read(kLevel)}, "--secure --user operator --password s3cret");
  ASSERT_TRUE(reply["ok"]) << reply.dump();
  auto sessions = plc.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].user, "operator");
  EXPECT_EQ(sessions[0].securityPolicy, "Basic256Sha256");
  EXPECT_EQ(sessions[0].securityMode, "SignAndEncrypt");
  // Either level may be chosen, but the two fields must agree: a session from level 3 must use
  // username_level3. The ASSERT guards the dereference below.
  ASSERT_TRUE(sessions[0].level.has_value());
  EXPECT_EQ(sessions[0].policyId, "username_level" + std::to_string(*sessions[0].level));

  // Runs after the session count is checked, so this failed login cannot affect it.
  reply = runClient(plc, {read(kLevel)}, "--secure --user operator --password wrong");
  EXPECT_FALSE(reply["ok"]);
  EXPECT_THAT(reply["error"].get<std::string>(), testing::HasSubstr("BadUserAccessDenied"));
}

TEST(PlcSimTest, MissingPackagesAreReportedWithTheSetupHint) {
  // A peers folder without node_modules.
  try {
    PlcSim plc({.peersDir = std::filesystem::temp_directory_path()});
    // FAIL() records the failure and returns; by default it throws nothing, so the handler below
    // sees only the constructor's error.
    FAIL() << "started without node-opcua";
  } catch (const PeerError& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("run scripts/setup"));
  }
}

}  // namespace
}  // namespace peers
