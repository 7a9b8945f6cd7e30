/*
 * Builds the one shared Core profile and binds the requests a gateway answers to handler members.
 * The two halves meet through ProfileName: the endpoint finds the profile that holds an action,
 * then dispatches under that profile's name, so the profile and the table entries must use the
 * same key.
 */
#include "tarvo/v10/core/profile.hpp"

#include "tarvo/v10/core/handler.hpp"

namespace tarvo::v10::core {

const std::shared_ptr<const tarvo::Profile>& Profile() {
  // A function-local static is initialised once even if threads race on the first call; later
  // calls return the same pointer.
  static const std::shared_ptr<const tarvo::Profile> profile = tarvo::NewProfile(
      std::string(ProfileName), {
                                    std::make_shared<BootNotificationFeature>(),
                                    std::make_shared<AuthorizeFeature>(),
                                    std::make_shared<ChangeConfigurationFeature>(),
                                    std::make_shared<ClearCacheFeature>(),
                                    std::make_shared<DataTransferFeature>(),
                                    std::make_shared<GetConfigurationFeature>(),
                                    std::make_shared<HeartbeatFeature>(),
                                    std::make_shared<MeterValuesFeature>(),
                                    std::make_shared<CaptureProcessFeature>(),
                                    std::make_shared<StartTransactionFeature>(),
                                    std::make_shared<StopTransactionFeature>(),
                                    std::make_shared<StatusNotificationFeature>(),
                                    std::make_shared<ResetFeature>(),
                                });
  return profile;
}

// Stores member pointers only, so it can run before any handler object is set. An action without
// an entry here, such as a heartbeat, gets a "not supported" reply when it comes in.
void RegisterIncoming(tarvo::IncomingTable& table) {
  table.Add(ProfileName, &VeltoGatewayHandler::OnCaptureProcess);
  table.Add(ProfileName, &VeltoGatewayHandler::OnChangeConfiguration);
  table.Add(ProfileName, &VeltoGatewayHandler::OnClearCache);
  table.Add(ProfileName, &VeltoGatewayHandler::OnDataTransfer);
  table.Add(ProfileName, &VeltoGatewayHandler::OnGetConfiguration);
  table.Add(ProfileName, &VeltoGatewayHandler::OnReset);
}

}  // namespace tarvo::v10::core
