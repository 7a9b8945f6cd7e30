#pragma once
// The configuration keys the gateway reports to the control centre. Each call builds a new table;
// nothing in the gateway steers by these values. Thread-safety: pure functions of their inputs.

#include <map>
#include <string>

#include "core/service_config.hpp"
#include "core/settings.hpp"
#include "tarvo/v10/core/configuration_key.hpp"

namespace configs {

using ConfigMap = std::map<std::string, tarvo::v10::core::ConfigurationKey>;

// The nine keys, from GlobalConfigInstance and ServiceConfigInstance (which may be unset).
// GlobalConfigInstance must be set.
ConfigMap GetDefaultConfig();
ConfigMap GetDefaultConfig(const GlobalConfig& settings,
                           const SubstrateDeliveryServiceConfig* nodeMap);

}  // namespace configs
