/*
 * Supplies the payload code, value checks and shared profile of LocalAuthListManagement. Both of
 * its features are requests from the control centre, so Profile() and RegisterIncoming() cover the
 * same two actions, and one added to either normally belongs in both.
 */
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

bool isValidUpdateType(std::string_view value) {
  static constexpr std::array<std::string_view, 2> kValues{UpdateTypeDifferential, UpdateTypeFull};
  return schema::IsOneOf(value, kValues);
}

bool isValidUpdateStatus(std::string_view value) {
  static constexpr std::array<std::string_view, 4> kValues{UpdateStatusAccepted, UpdateStatusFailed,
                                                           UpdateStatusNotSupported,
                                                           UpdateStatusVersionMismatch};
  return schema::IsOneOf(value, kValues);
}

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
