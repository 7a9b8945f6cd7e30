#pragma once
// The application's side of the RemoteTrigger profile (see core/handler.hpp).
// Thread-safety: called from the endpoint's reading thread, one request at a time.

#include <memory>

#include "common/result.hpp"
#include "tarvo/tarvo/incoming.hpp"
#include "tarvo/v10/remotetrigger/messages.hpp"

namespace tarvo::v10::remotetrigger {

class VeltoGatewayHandler {
 public:
  virtual ~VeltoGatewayHandler() = default;
  virtual common::Result<std::shared_ptr<TriggerMessageConfirmation>> OnTriggerMessage(
      const TriggerMessageRequest& request) = 0;
};

// Adds the requests of this profile that the peer sends to `table`, each answered by its operation
// of VeltoGatewayHandler.
void RegisterIncoming(tarvo::IncomingTable& table);

}  // namespace tarvo::v10::remotetrigger
