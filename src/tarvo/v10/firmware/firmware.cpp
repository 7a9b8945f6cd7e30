#include "tarvo/tarvo/record_io.hpp"
#include "tarvo/v10/firmware/handler.hpp"
#include "tarvo/v10/firmware/messages.hpp"
#include "tarvo/v10/firmware/profile.hpp"

namespace tarvo::v10::firmware {

TARVO_DEFINE_PAYLOAD(GetDiagnosticsRequest)
TARVO_DEFINE_PAYLOAD(GetDiagnosticsConfirmation)
TARVO_DEFINE_PAYLOAD(DiagnosticsStatusNotificationRequest)
TARVO_DEFINE_PAYLOAD(DiagnosticsStatusNotificationConfirmation)
TARVO_DEFINE_PAYLOAD(FirmwareStatusNotificationRequest)
TARVO_DEFINE_PAYLOAD(FirmwareStatusNotificationConfirmation)
TARVO_DEFINE_PAYLOAD(UpdateFirmwareRequest)
TARVO_DEFINE_PAYLOAD(UpdateFirmwareConfirmation)

std::shared_ptr<FirmwareStatusNotificationRequest> NewFirmwareStatusNotificationRequest(
    std::string_view status) {
  auto r = std::make_shared<FirmwareStatusNotificationRequest>();
  r->Status = std::string(status);
  return r;
}

std::shared_ptr<GetDiagnosticsConfirmation> NewGetDiagnosticsConfirmation() {
  return std::make_shared<GetDiagnosticsConfirmation>();
}

const std::shared_ptr<const tarvo::Profile>& Profile() {
  // Built once, on the first call, even when several threads arrive together; later calls return a
  // reference to the same pointer.
  static const std::shared_ptr<const tarvo::Profile> profile = tarvo::NewProfile(
      std::string(ProfileName), {
                                    std::make_shared<GetDiagnosticsFeature>(),
                                    std::make_shared<DiagnosticsStatusNotificationFeature>(),
                                    std::make_shared<FirmwareStatusNotificationFeature>(),
                                    std::make_shared<UpdateFirmwareFeature>(),
                                });
  return profile;
}

void RegisterIncoming(tarvo::IncomingTable& table) {
  // The two status notifications are absent because the gateway sends them itself. The pointers
  // name virtual operations, so a call through them reaches the application's override.
  table.Add(ProfileName, &VeltoGatewayHandler::OnGetDiagnostics);
  table.Add(ProfileName, &VeltoGatewayHandler::OnUpdateFirmware);
}

}  // namespace tarvo::v10::firmware
