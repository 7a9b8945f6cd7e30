#include "tarvo/tarvo/record_io.hpp"
#include "tarvo/v10/remotetrigger/handler.hpp"
#include "tarvo/v10/remotetrigger/messages.hpp"
#include "tarvo/v10/remotetrigger/profile.hpp"

namespace tarvo::v10::remotetrigger {

TARVO_DEFINE_PAYLOAD(TriggerMessageRequest)
TARVO_DEFINE_PAYLOAD(TriggerMessageConfirmation)

const std::shared_ptr<const tarvo::Profile>& Profile() {
  // A function-local static is initialised once even when threads race for the first call, and the
  // returned reference stays valid.
  static const std::shared_ptr<const tarvo::Profile> profile =
      tarvo::NewProfile(std::string(ProfileName), {std::make_shared<TriggerMessageFeature>()});
  return profile;
}

void RegisterIncoming(tarvo::IncomingTable& table) {
  table.Add(ProfileName, &VeltoGatewayHandler::OnTriggerMessage);
}

}  // namespace tarvo::v10::remotetrigger
