#pragma once
// The application's side of the Core profile: one operation per request the control centre sends.
// Each takes the request and returns the confirmation or an error (a protocol tarvo::Error is
// answered with its own code; any other error as InternalError).
// Thread-safety: the endpoint calls the handler from its reading thread, one request at a time.

#include <memory>

#include "common/result.hpp"
#include "tarvo/tarvo/incoming.hpp"
#include "tarvo/v10/core/messages.hpp"

namespace tarvo::v10::core {

class VeltoGatewayHandler {
 public:
  virtual ~VeltoGatewayHandler() = default;
  virtual common::Result<std::shared_ptr<CaptureProcessConfirmation>> OnCaptureProcess(
      const CaptureProcessRequest& request) = 0;
  virtual common::Result<std::shared_ptr<ChangeConfigurationConfirmation>> OnChangeConfiguration(
      const ChangeConfigurationRequest& request) = 0;
  virtual common::Result<std::shared_ptr<ClearCacheConfirmation>> OnClearCache(
      const ClearCacheRequest& request) = 0;
  virtual common::Result<std::shared_ptr<DataTransferConfirmation>> OnDataTransfer(
      const DataTransferRequest& request) = 0;
  virtual common::Result<std::shared_ptr<GetConfigurationConfirmation>> OnGetConfiguration(
      const GetConfigurationRequest& request) = 0;
  virtual common::Result<std::shared_ptr<ResetConfirmation>> OnReset(
      const ResetRequest& request) = 0;
};

// Adds the requests of this profile that the peer sends to `table`, each answered by its operation
// of VeltoGatewayHandler.
void RegisterIncoming(tarvo::IncomingTable& table);

}  // namespace tarvo::v10::core
