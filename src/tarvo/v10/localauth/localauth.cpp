#include "tarvo/tarvo/record_io.hpp"
#include "tarvo/v10/localauth/handler.hpp"
#include "tarvo/v10/localauth/messages.hpp"
#include "tarvo/v10/localauth/profile.hpp"

namespace tarvo::v10::localauth {

// One line for each record marked TARVO_PAYLOAD in messages.hpp. AuthorizationData has no such
// mark, as it travels only inside SendLocalListRequest.
TARVO_DEFINE_PAYLOAD(GetLocalListVersionRequest)
TARVO_DEFINE_PAYLOAD(GetLocalListVersionConfirmation)
TARVO_DEFINE_PAYLOAD(SendLocalListRequest)
TARVO_DEFINE_PAYLOAD(SendLocalListConfirmation)

const std::shared_ptr<const tarvo::Profile>& Profile() {
  // A function-local static, so the profile does not depend on the initialisation order of other
  // source files.
  static const std::shared_ptr<const tarvo::Profile> profile = tarvo::NewProfile(
      std::string(ProfileName), {
                                    std::make_shared<GetLocalListVersionFeature>(),
                                    std::make_shared<SendLocalListFeature>(),
                                });
  return profile;
}

void RegisterIncoming(tarvo::IncomingTable& table) {
  table.Add(ProfileName, &VeltoGatewayHandler::OnGetLocalListVersion);
  table.Add(ProfileName, &VeltoGatewayHandler::OnSendLocalList);
}

}  // namespace tarvo::v10::localauth
