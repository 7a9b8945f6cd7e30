#pragma once
// The gateway's answers to the Core requests the control centre sends: process capture (the
// conversions in capture_process.hpp), contract data (contract_data.hpp), configuration keys and
// the maintenance requests. The connection lifecycle's handler record owns one
// `ControlCentreRequests` and forwards the endpoint's calls to it.
// Thread-safety: the endpoint calls these from its reading thread, one request at a time.

#include <chrono>
#include <functional>
#include <memory>

#include "clouds/velto/trace.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"
#include "configs/service_config.hpp"
#include "gateway/config_map.hpp"
#include "plc/node_access.hpp"
#include "services/substrate_delivery/substrate_delivery.hpp"
#include "tarvo/v10/core/messages.hpp"
#include "utils/logger.hpp"

namespace gateway {

struct ControlCentreRequestsContext {
  // The PLC; in test mode the empty client, whose operations fail at once.
  plc::NodeAccess* plc = nullptr;
  // The node map; null when it failed to load.
  std::shared_ptr<const configs::SubstrateDeliveryServiceConfig> nodes;
  bool testMode = false;
  // Where the services record trace points; null records none.
  clouds::velto::Tracer* tracer = nullptr;
  // The handler record's configuration keys, answered by GetConfiguration; must outlive this.
  const ConfigMap* configuration = nullptr;

  // Where the records go (required).
  const utils::Logger* log = nullptr;
  // The services' waits (1 s status polls, the storage location's settle and reset waits) and how
  // they sleep; empty: the real sleep.
  substrate_delivery::StoreTimings serviceTimings;
  substrate_delivery::Sleeper sleep;
  // The simulated gate of test mode; null: one of its own.
  substrate_delivery::TestModeState* testState = nullptr;
  // Reports a service failure to the error-tracking service; empty: nothing is reported.
  std::function<void(const common::Error&)> reportError;
  // The time stamp of process values.
  common::WallClock clock;
};

class ControlCentreRequests {
 public:
  explicit ControlCentreRequests(ControlCentreRequestsContext ctx);

  common::Result<std::shared_ptr<tarvo::v10::core::CaptureProcessConfirmation>> OnCaptureProcess(
      const tarvo::v10::core::CaptureProcessRequest& request);
  common::Result<std::shared_ptr<tarvo::v10::core::ChangeConfigurationConfirmation>>
  OnChangeConfiguration(const tarvo::v10::core::ChangeConfigurationRequest& request);
  common::Result<std::shared_ptr<tarvo::v10::core::ClearCacheConfirmation>> OnClearCache(
      const tarvo::v10::core::ClearCacheRequest& request);
  common::Result<std::shared_ptr<tarvo::v10::core::DataTransferConfirmation>> OnDataTransfer(
      const tarvo::v10::core::DataTransferRequest& request);
  common::Result<std::shared_ptr<tarvo::v10::core::GetConfigurationConfirmation>>
  OnGetConfiguration(const tarvo::v10::core::GetConfigurationRequest& request);
  common::Result<std::shared_ptr<tarvo::v10::core::ResetConfirmation>> OnReset(
      const tarvo::v10::core::ResetRequest& request);

 private:
  const utils::Logger& log() const;
  // The logger with the field "message" set to the feature name.
  utils::Entry logDefault(std::string_view feature) const;

  ControlCentreRequestsContext ctx_;
  // The test-mode state when the context brings none.
  substrate_delivery::TestModeState ownTestState_;
};

}  // namespace gateway
