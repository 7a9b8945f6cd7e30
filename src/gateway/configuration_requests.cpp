// GetConfiguration, ChangeConfiguration, ClearCache and Reset: the requests about the gateway
// itself. Only GetConfiguration reports anything; the other three are acknowledged and change
// nothing.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "gateway/control_centre_requests.hpp"

namespace gateway {

namespace core = tarvo::v10::core;

namespace {

// A key list as "[a b c]".
std::string keyList(const std::optional<std::vector<std::string>>& keys) {
  return fmt::format("[{}]", fmt::join(keys ? *keys : std::vector<std::string>{}, " "));
}

}  // namespace

common::Result<std::shared_ptr<core::GetConfigurationConfirmation>>
ControlCentreRequests::OnGetConfiguration(const core::GetConfigurationRequest& request) {
  auto entry = logDefault("GetConfiguration");
  const std::string requested = keyList(request.Key);
  entry.Infof("request: {}", requested);
  static const ConfigMap kNone;
  const ConfigMap& configuration = ctx_.configuration != nullptr ? *ctx_.configuration : kNone;

  std::vector<core::ConfigurationKey> found;
  std::vector<std::string> unknown;
  if (request.Key && !request.Key->empty()) {
    for (const std::string& key : *request.Key) {
      if (auto it = configuration.find(key); it != configuration.end()) {
        found.push_back(it->second);
      } else {
        unknown.push_back(key);
        entry.Infof("unknown key: {}", key);
      }
    }
  } else {
    for (const auto& [key, entryValue] : configuration) found.push_back(entryValue);
  }
  entry.Infof("returning configuration for requested keys: {}", requested);

  auto confirmation = core::NewGetConfigurationConfirmation(std::move(found));
  if (!unknown.empty()) confirmation->UnknownKey = std::move(unknown);
  return confirmation;
}

common::Result<std::shared_ptr<core::ChangeConfigurationConfirmation>>
ControlCentreRequests::OnChangeConfiguration(const core::ChangeConfigurationRequest& request) {
  auto entry = logDefault("ChangeConfiguration");
  // Which keys exist and which are read-only does not depend on the settings, so the default
  // table built from empty settings answers this without touching the process-wide ones.
  const ConfigMap table = GetDefaultConfig(configs::GlobalConfig{}, nullptr);
  auto it = table.find(request.Key);
  if (it == table.end()) {
    entry.Errorf("couldn't change configuration for unsupported parameter {}", request.Key);
    return core::NewChangeConfigurationConfirmation(core::ConfigurationStatusNotSupported);
  }
  if (it->second.Readonly) {
    entry.Errorf("couldn't change configuration for readonly parameter {}", request.Key);
    return core::NewChangeConfigurationConfirmation(core::ConfigurationStatusRejected);
  }
  // Acknowledged only: the running gateway keeps its configuration.
  entry.Infof("changed configuration for parameter {} to {}", request.Key, request.Value);
  return core::NewChangeConfigurationConfirmation(core::ConfigurationStatusAccepted);
}

common::Result<std::shared_ptr<core::ClearCacheConfirmation>> ControlCentreRequests::OnClearCache(
    const core::ClearCacheRequest&) {
  logDefault("ClearCache").Info("cleared mocked cache");
  return core::NewClearCacheConfirmation(core::ClearCacheStatusAccepted);
}

common::Result<std::shared_ptr<core::ResetConfirmation>> ControlCentreRequests::OnReset(
    const core::ResetRequest&) {
  logDefault("Reset").Warn("no reset logic implemented yet");
  return core::NewResetConfirmation(core::ResetStatusAccepted);
}

}  // namespace gateway
