#pragma once
// The configuration keys the gateway reports to the control centre. Each call builds a new table;
// nothing in the gateway steers by these values. Thread-safety: pure functions of their inputs.

#include <map>
#include <string>

#include "configs/service_config.hpp"
#include "configs/settings.hpp"
#include "tarvo/v10/core/configuration_key.hpp"

namespace gateway {

using ConfigMap = std::map<std::string, tarvo::v10::core::ConfigurationKey>;

// The nine keys, from the settings and the node map (null when it failed to load).
ConfigMap GetDefaultConfig(const configs::GlobalConfig& settings,
                           const configs::SubstrateDeliveryServiceConfig* nodeMap);

}  // namespace gateway
