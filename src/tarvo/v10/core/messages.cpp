#include "tarvo/v10/core/messages.hpp"

#include "tarvo/tarvo/record_io.hpp"

namespace tarvo::v10::core {

// Each record that uses TARVO_PAYLOAD in the header has its row here. Parameter and
// ConfigurationKey have none, because they are plain structs nested inside payloads.
TARVO_DEFINE_PAYLOAD(BootNotificationRequest)
TARVO_DEFINE_PAYLOAD(BootNotificationConfirmation)
TARVO_DEFINE_PAYLOAD(AuthorizeRequest)
TARVO_DEFINE_PAYLOAD(AuthorizeConfirmation)
TARVO_DEFINE_PAYLOAD(ChangeConfigurationRequest)
TARVO_DEFINE_PAYLOAD(ChangeConfigurationConfirmation)
TARVO_DEFINE_PAYLOAD(ClearCacheRequest)
TARVO_DEFINE_PAYLOAD(ClearCacheConfirmation)
TARVO_DEFINE_PAYLOAD(DataTransferRequest)
TARVO_DEFINE_PAYLOAD(DataTransferConfirmation)
TARVO_DEFINE_PAYLOAD(GetConfigurationRequest)
TARVO_DEFINE_PAYLOAD(GetConfigurationConfirmation)
TARVO_DEFINE_PAYLOAD(HeartbeatRequest)
TARVO_DEFINE_PAYLOAD(HeartbeatConfirmation)
TARVO_DEFINE_PAYLOAD(MeterValuesRequest)
TARVO_DEFINE_PAYLOAD(MeterValuesConfirmation)
TARVO_DEFINE_PAYLOAD(CaptureProcessRequest)
TARVO_DEFINE_PAYLOAD(CaptureProcessConfirmation)
TARVO_DEFINE_PAYLOAD(StartTransactionRequest)
TARVO_DEFINE_PAYLOAD(StartTransactionConfirmation)
TARVO_DEFINE_PAYLOAD(StopTransactionRequest)
TARVO_DEFINE_PAYLOAD(StopTransactionConfirmation)
TARVO_DEFINE_PAYLOAD(StatusNotificationRequest)
TARVO_DEFINE_PAYLOAD(StatusNotificationConfirmation)
TARVO_DEFINE_PAYLOAD(ResetRequest)
TARVO_DEFINE_PAYLOAD(ResetConfirmation)

void HeartbeatConfirmation::ValidateRecord(const HeartbeatConfirmation& record,
                                           tarvo::ValidationContext& ctx) {
  // Reporting under the tag "required" makes errorFromValidation answer with
  // OccurrenceConstraintViolation, as it does for an absent field.
  if (types::DateTimeIsNull(record.CurrentTime)) ctx.Report("CurrentTime", "required");
}

// The firmware version stays empty and is then left out of the JSON; callers that have one set it
// on the returned record.
std::shared_ptr<BootNotificationRequest> NewBootNotificationRequest(std::string gatewayModel) {
  auto r = std::make_shared<BootNotificationRequest>();
  r->VeltoGatewayModel = std::move(gatewayModel);
  return r;
}

// The record built is an AuthorizeRequest, although the function's name says Authorization.
std::shared_ptr<AuthorizeRequest> NewAuthorizationRequest(std::string idTag) {
  auto r = std::make_shared<AuthorizeRequest>();
  r->IdTag = std::move(idTag);
  return r;
}

// ReservationId stays absent. A deviceId of 0 is accepted here but breaks the gt(0) rule once the
// request is validated.
std::shared_ptr<StartTransactionRequest> NewStartTransactionRequest(std::int32_t deviceId,
                                                                    std::string idTag,
                                                                    std::int32_t meterStart,
                                                                    types::DateTime timestamp) {
  auto r = std::make_shared<StartTransactionRequest>();
  r->DeviceId = deviceId;
  r->IdTag = std::move(idTag);
  r->MeterStart = meterStart;
  r->Timestamp = timestamp;
  return r;
}

// The first and last arguments have the same type, so swapping meter reading and transaction id
// compiles, and neither field has a rule that would notice. IdTag, Reason and TransactionData stay
// unset.
std::shared_ptr<StopTransactionRequest> NewStopTransactionRequest(std::int32_t meterStop,
                                                                  types::DateTime timestamp,
                                                                  std::int32_t transactionId) {
  auto r = std::make_shared<StopTransactionRequest>();
  r->MeterStop = meterStop;
  r->Timestamp = timestamp;
  r->TransactionId = transactionId;
  return r;
}

// Passing nullopt and passing an empty list differ: the first leaves ProcessValue absent, the
// second stores a present list with no elements.
std::shared_ptr<CaptureProcessConfirmation> NewCaptureProcessConfirmation(
    std::string_view status, std::optional<std::vector<types::ProcessValue>> processValue) {
  auto r = std::make_shared<CaptureProcessConfirmation>();
  // The text is copied into the record, so the caller's view need not outlive this call.
  r->Status = std::string(status);
  r->ProcessValue = std::move(processValue);
  return r;
}

std::shared_ptr<ChangeConfigurationConfirmation> NewChangeConfigurationConfirmation(
    std::string_view status) {
  auto r = std::make_shared<ChangeConfigurationConfirmation>();
  r->Status = std::string(status);
  return r;
}

std::shared_ptr<ClearCacheConfirmation> NewClearCacheConfirmation(std::string_view status) {
  auto r = std::make_shared<ClearCacheConfirmation>();
  r->Status = std::string(status);
  return r;
}

// Data stays null, which leaves it out of the JSON; a handler with something to return assigns it
// afterwards.
std::shared_ptr<DataTransferConfirmation> NewDataTransferConfirmation(std::string_view status) {
  auto r = std::make_shared<DataTransferConfirmation>();
  r->Status = std::string(status);
  return r;
}

// The parameter is not optional, so ConfigurationKey is present even for an empty vector.
// UnknownKey stays absent and is for the caller to fill.
std::shared_ptr<GetConfigurationConfirmation> NewGetConfigurationConfirmation(
    std::vector<ConfigurationKey> configurationKey) {
  auto r = std::make_shared<GetConfigurationConfirmation>();
  r->ConfigurationKey = std::move(configurationKey);
  return r;
}

// Expects a ResetStatus text. ResetType is the same string type, so passing ResetTypeHard compiles
// and fails only under resetStatus16.
std::shared_ptr<ResetConfirmation> NewResetConfirmation(std::string_view status) {
  auto r = std::make_shared<ResetConfirmation>();
  r->Status = std::string(status);
  return r;
}

}  // namespace tarvo::v10::core
