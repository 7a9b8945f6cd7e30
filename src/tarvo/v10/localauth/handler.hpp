#pragma once
// The application's side of the LocalAuthListManagement profile (see core/handler.hpp).
// Thread-safety: called from the endpoint's reading thread, one request at a time.

#include <memory>

#include "common/result.hpp"
#include "tarvo/tarvo/incoming.hpp"
#include "tarvo/v10/localauth/messages.hpp"

namespace tarvo::v10::localauth {

class VeltoGatewayHandler {
 public:
  virtual ~VeltoGatewayHandler() = default;
  virtual common::Result<std::shared_ptr<GetLocalListVersionConfirmation>> OnGetLocalListVersion(
      const GetLocalListVersionRequest& request) = 0;
  virtual common::Result<std::shared_ptr<SendLocalListConfirmation>> OnSendLocalList(
      const SendLocalListRequest& request) = 0;
};

// Adds the requests of this profile that the peer sends to `table`, each answered by its operation
// of VeltoGatewayHandler.
void RegisterIncoming(tarvo::IncomingTable& table);

}  // namespace tarvo::v10::localauth
