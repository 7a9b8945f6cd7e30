/*
 * Fills the key table from fixed texts and two inputs, the client address and the node map in
 * compressed form; as the table is sorted by key in byte order, the lower-case "services" comes
 * last when it is listed.
 */
#include "gateway/config_map.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "tarvo/v10/profile_names.hpp"

namespace gateway {

ConfigMap GetDefaultConfig(const configs::GlobalConfig& settings,
                           const configs::SubstrateDeliveryServiceConfig* nodeMap) {
  namespace v10 = tarvo::v10;
  ConfigMap m;
  // The key is copied into both the map and the entry, so a lookup result can be sent as it is.
  auto add = [&m](std::string key, bool readonly, std::string value) {
    m.emplace(key, tarvo::v10::core::ConfigurationKey{key, readonly, std::move(value)});
  };
  add("ConnectionTimeOut", false, "60");
  add("GetConfigurationMaxKeys", true, "50");
  add("HeartbeatInterval", false, "86400");
  add("ResetRetries", false, "10");
  add("SupportedFeatureProfiles", true,
      fmt::format("{},{},{}", v10::core::ProfileName, v10::firmware::ProfileName,
                  v10::remotetrigger::ProfileName));
  add("UnlockConnectorOnEVSideDisconnect", false, "true");
  add("WebSocketPingInterval", false, "54");
  add("ClientIpAddress", true, settings.ClientIpAddress);
  // A null node map is passed on unchecked; OnChangeConfiguration calls with one.
  add("services", false, configs::CompressServiceConfig(nodeMap));
  return m;
}

}  // namespace gateway
