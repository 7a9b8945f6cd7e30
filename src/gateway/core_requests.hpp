#pragma once
// The gateway's answers to the Core requests the control centre sends: process capture, contract
// data, configuration keys and the maintenance requests. The connection lifecycle's handler record
// owns one `CoreRequests` and forwards the endpoint's calls to it.
// Thread-safety: the endpoint calls these from its reading thread, one request at a time.

#include <memory>

#include "clouds/velto/trace.hpp"
#include "common/result.hpp"
#include "core/config_map.hpp"
#include "core/service_config.hpp"
#include "plc/node_access.hpp"
#include "tarvo/v10/core/messages.hpp"

namespace gateway {

namespace core = tarvo::v10::core;

struct CoreRequestsContext {
  // The PLC; in test mode the empty client, whose operations fail at once.
  plc::NodeAccess* plc = nullptr;
  // The node map; null when it failed to load.
  std::shared_ptr<const configs::SubstrateDeliveryServiceConfig> nodes;
  bool testMode = false;
  // Where the services record trace points; null records none.
  clouds::velto::Tracer* tracer = nullptr;
  // The handler record's configuration keys, answered by GetConfiguration; must outlive this.
  const configs::ConfigMap* configuration = nullptr;
};

class CoreRequests {
 public:
  explicit CoreRequests(CoreRequestsContext ctx);

  common::Result<std::shared_ptr<core::CaptureProcessConfirmation>> OnCaptureProcess(
      const core::CaptureProcessRequest& request);
  common::Result<std::shared_ptr<core::ChangeConfigurationConfirmation>> OnChangeConfiguration(
      const core::ChangeConfigurationRequest& request);
  common::Result<std::shared_ptr<core::ClearCacheConfirmation>> OnClearCache(
      const core::ClearCacheRequest& request);
  common::Result<std::shared_ptr<core::DataTransferConfirmation>> OnDataTransfer(
      const core::DataTransferRequest& request);
  common::Result<std::shared_ptr<core::GetConfigurationConfirmation>> OnGetConfiguration(
      const core::GetConfigurationRequest& request);
  common::Result<std::shared_ptr<core::ResetConfirmation>> OnReset(
      const core::ResetRequest& request);

 private:
  CoreRequestsContext ctx_;
};

}  // namespace gateway
