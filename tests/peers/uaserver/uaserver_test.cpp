// The fast OPC UA test server against our client (through the PLC layer) and against node-opcua's
// client, with policy None and anonymous sessions and with Basic256Sha256 SignAndEncrypt and a
// user-name login: reads, writes, a refused write of the wrong type, and data changes.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "peers/uaserver/uaserver_process.hpp"
#include "plc/client_setup.hpp"
#include "support/command_output.hpp"
#include "support/files.hpp"

namespace {

using namespace std::chrono_literals;

const std::string kUser = "operator";
const std::string kPassword = "uaserver-Pa55";
const std::string kLevel = R"(ns=3;s="GetStorageLevelData"."level")";

struct Mode {
  const char* name;
  bool secure;
};

class UaServerTest : public ::testing::TestWithParam<Mode> {
 protected:
  static void SetUpTestSuite() {
    server = std::make_unique<peers::UaServerProcess>(
        std::vector<std::string>{"--user", kUser, "--password", kPassword});
  }
  static void TearDownTestSuite() { server.reset(); }

  static inline std::unique_ptr<peers::UaServerProcess> server;
};

// Values a watched node reported, for waiting on one of them.
class Changes {
 public:
  void Add(const plc::Value& v) {
    std::lock_guard lock(mu_);
    seen_.push_back(v);
    cv_.notify_all();
  }
  bool WaitFor(const plc::Value& v) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s,
                        [&] { return std::find(seen_.begin(), seen_.end(), v) != seen_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<plc::Value> seen_;
};

TEST_P(UaServerTest, OurClientReadsWritesAndSeesDataChanges) {
  testsupport::TempDir dir;
  utils::Logger log(utils::LoggerOptions{
      utils::Level::Warning, utils::TimeLayout::Rfc3339, nullptr, nullptr, nullptr, {}});
  common::concurrency::Loop loop("plc-test");
  plc::OpcuaSetup setup;
  setup.settings.OpcuaTlsEnabled = GetParam().secure;
  setup.settings.OpcuaUsername = kUser;
  setup.settings.OpcuaPassword = kPassword;
  setup.workDir = dir.path();
  setup.log = &log;
  setup.loop = &loop;
  auto client = plc::NewOpcuaClient(server->EndpointUrl(), setup);
  ASSERT_TRUE(client);

  const int16_t start = GetParam().secure ? 300 : 200;
  auto w = client->WriteValue(kLevel, plc::Value(start));
  ASSERT_TRUE(w) << w.error().Text();
  auto r = client->ReadValue(kLevel);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r.value(), plc::Value(start));
  // The node keeps its type, as a PLC does.
  EXPECT_EQ(client->WriteValue(kLevel, plc::Value(uint16_t{7})).value(), 0x80740000u);

  Changes changes;
  ASSERT_TRUE(
      client->MonitorNode(kLevel, [&](const plc::Subscription&, const plc::DataChangeMessage& m) {
        if (m.Val) changes.Add(*m.Val);
      }));
  EXPECT_TRUE(changes.WaitFor(plc::Value(start)));  // the value when the item was made
  ASSERT_TRUE(client->WriteValue(kLevel, plc::Value(int16_t(start + 1))));
  EXPECT_TRUE(changes.WaitFor(plc::Value(int16_t(start + 1))));
  client->Stop();
}

// node-opcua checks our server's side of the protocol independently of our own codec.
TEST_P(UaServerTest, NodeOpcuaClientReadsWritesAndSeesDataChanges) {
  const int value = GetParam().secure ? 31 : 21;
  const nlohmann::json ops = {
      {{"op", "write"}, {"node", kLevel}, {"type", "Int16"}, {"value", value}},
      {{"op", "read"}, {"node", kLevel}},
      {{"op", "subscribe"}, {"node", kLevel}},
      {{"op", "write"}, {"node", kLevel}, {"type", "Int16"}, {"value", value + 1}},
      // Data changes go out every publishing interval (50 ms).
      {{"op", "sleep"}, {"ms", 300}},
      {{"op", "collected"}, {"node", kLevel}},
  };
  std::string command =
      "node '" GW_SOURCE_DIR "/tests/peers/plc/client.js' --endpoint " + server->EndpointUrl();
  if (GetParam().secure) command += " --secure --user " + kUser + " --password " + kPassword;
  command += " '" + ops.dump() + "' 2>/dev/null";
  const std::string out = testsupport::CommandOutput(command);
  auto result = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(!result.is_discarded() && result.value("ok", false)) << out;
  const auto& results = result["results"];
  EXPECT_EQ(results[0]["status"], "Good");
  EXPECT_EQ(results[1]["value"], value);
  EXPECT_EQ(results[5], nlohmann::json::parse(fmt::format(
                            R"([{{"type":"Int16","value":{}}},{{"type":"Int16","value":{}}}])",
                            value, value + 1)));
}

INSTANTIATE_TEST_SUITE_P(Modes, UaServerTest,
                         ::testing::Values(Mode{"None", false}, Mode{"Basic256Sha256", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
