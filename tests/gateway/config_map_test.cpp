/*
 * Checks the configuration table built from the settings and the service node map: its keys, their
 * read-only flags and their values. It also checks that tables are independent of each other and
 * that the same input gives an equal table.
 */
#include "gateway/config_map.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/compressed_json.hpp"

namespace {

TEST(ConfigMapTest, NineKeys) {
  configs::GlobalConfig settings;
  settings.ClientIpAddress = "10.0.0.7";
  auto nodeMap = configs::DefaultConfig();
  auto m = gateway::GetDefaultConfig(settings, &nodeMap);
  struct Want {
    std::string key;
    bool readonly;
    std::string value;
  };
  // Eight of the nine keys; services is checked apart because its value is compressed JSON.
  const std::vector<Want> want = {
      {"ClientIpAddress", true, "10.0.0.7"},
      {"ConnectionTimeOut", false, "60"},
      {"GetConfigurationMaxKeys", true, "50"},
      {"HeartbeatInterval", false, "86400"},
      {"ResetRetries", false, "10"},
      {"SupportedFeatureProfiles", true, "Core,FirmwareManagement,RemoteTrigger"},
      {"UnlockConnectorOnEVSideDisconnect", false, "true"},
      {"WebSocketPingInterval", false, "54"},
  };
  ASSERT_EQ(m.size(), 9u);
  for (const auto& w : want) {
    // Must come before m[w.key], which would insert a missing key and hide its absence.
    ASSERT_TRUE(m.count(w.key)) << w.key;
    EXPECT_EQ(m[w.key], (tarvo::v10::core::ConfigurationKey{w.key, w.readonly, w.value})) << w.key;
  }
  EXPECT_EQ(m["services"].Key, "services");
  EXPECT_FALSE(m["services"].Readonly);
  // Compares the expanded JSON, not the compressed text.
  EXPECT_EQ(testsupport::ExpandJson(*m["services"].Value),
            nlohmann::ordered_json::parse(configs::ServiceConfigJson(&nodeMap)));

  // Independent tables; an empty address and an unset node map are reported as they are.
  auto other = gateway::GetDefaultConfig(configs::GlobalConfig{}, nullptr);
  EXPECT_EQ(other["ClientIpAddress"].Value, "");
  EXPECT_TRUE(testsupport::ExpandJson(*other["services"].Value).is_null());
  other["ConnectionTimeOut"].Value = "5";
  EXPECT_EQ(m["ConnectionTimeOut"].Value, "60");
  // A second build equals the first, so the compressed services value is repeatable too.
  EXPECT_EQ(gateway::GetDefaultConfig(settings, &nodeMap), m);
}

}  // namespace
