#pragma once
// The records of the Core profile with their field tables, enumerations and constructors.
// Thread-safety: plain values.

#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo/tarvo/payload.hpp"
#include "tarvo/tarvo/schema.hpp"
#include "tarvo/v10/core/configuration_key.hpp"
#include "tarvo/v10/profile_names.hpp"
#include "tarvo/v10/types/datetime.hpp"
#include "tarvo/v10/types/types.hpp"

namespace tarvo::v10::core {

// ---- Enumerations

using RegistrationStatus = std::string;
inline constexpr std::string_view RegistrationStatusAccepted = "Accepted";
inline constexpr std::string_view RegistrationStatusPending = "Pending";
inline constexpr std::string_view RegistrationStatusRejected = "Rejected";
inline constexpr std::array RegistrationStatusValues{
    RegistrationStatusAccepted, RegistrationStatusPending, RegistrationStatusRejected};
inline constexpr schema::Check isValidRegistrationStatus =
    schema::IsOneOf<RegistrationStatusValues>;
inline constexpr schema::CustomRule registrationStatus16{"registrationStatus16",
                                                         isValidRegistrationStatus};

using CaptureProcessStatus = std::string;
inline constexpr std::string_view CaptureProcessStatusAccepted = "Accepted";
inline constexpr std::string_view CaptureProcessStatusRejected = "Rejected";
inline constexpr std::string_view CaptureProcessStatusPending = "Pending";
inline constexpr std::string_view CaptureProcessStatusInProgress = "InProgress";
inline constexpr std::string_view CaptureProcessStatusCancelled = "Cancelled";
inline constexpr std::string_view CaptureProcessStatusCompleted = "Completed";
inline constexpr std::string_view CaptureProcessStatusError = "Error";
inline constexpr std::string_view CaptureProcessStatusOnHold = "OnHold";
inline constexpr std::array CaptureProcessStatusValues{
    CaptureProcessStatusAccepted,   CaptureProcessStatusRejected,  CaptureProcessStatusPending,
    CaptureProcessStatusInProgress, CaptureProcessStatusCancelled, CaptureProcessStatusCompleted,
    CaptureProcessStatusError,      CaptureProcessStatusOnHold};
inline constexpr schema::Check isValidCaptureProcessStatus =
    schema::IsOneOf<CaptureProcessStatusValues>;
inline constexpr schema::CustomRule captureProcessStatus{"captureProcessStatus",
                                                         isValidCaptureProcessStatus};

using ConfigurationStatus = std::string;
inline constexpr std::string_view ConfigurationStatusAccepted = "Accepted";
inline constexpr std::string_view ConfigurationStatusRejected = "Rejected";
inline constexpr std::string_view ConfigurationStatusRebootRequired = "RebootRequired";
inline constexpr std::string_view ConfigurationStatusNotSupported = "NotSupported";
inline constexpr std::array ConfigurationStatusValues{
    ConfigurationStatusAccepted, ConfigurationStatusRejected, ConfigurationStatusRebootRequired,
    ConfigurationStatusNotSupported};
inline constexpr schema::Check isValidConfigurationStatus =
    schema::IsOneOf<ConfigurationStatusValues>;
inline constexpr schema::CustomRule configurationStatus{"configurationStatus",
                                                        isValidConfigurationStatus};

using ClearCacheStatus = std::string;
inline constexpr std::string_view ClearCacheStatusAccepted = "Accepted";
inline constexpr std::string_view ClearCacheStatusRejected = "Rejected";
inline constexpr std::array ClearCacheStatusValues{ClearCacheStatusAccepted,
                                                   ClearCacheStatusRejected};
inline constexpr schema::Check isValidClearCacheStatus = schema::IsOneOf<ClearCacheStatusValues>;
inline constexpr schema::CustomRule cacheStatus16{"cacheStatus16", isValidClearCacheStatus};

using DataTransferStatus = std::string;
inline constexpr std::string_view DataTransferStatusAccepted = "Accepted";
inline constexpr std::string_view DataTransferStatusRejected = "Rejected";
inline constexpr std::string_view DataTransferStatusUnknownMessageId = "UnknownMessageId";
inline constexpr std::string_view DataTransferStatusUnknownVendorId = "UnknownVendorId";
inline constexpr std::array DataTransferStatusValues{
    DataTransferStatusAccepted, DataTransferStatusRejected, DataTransferStatusUnknownMessageId,
    DataTransferStatusUnknownVendorId};
inline constexpr schema::Check isValidDataTransferStatus =
    schema::IsOneOf<DataTransferStatusValues>;
inline constexpr schema::CustomRule dataTransferStatus16{"dataTransferStatus16",
                                                         isValidDataTransferStatus};

using ResetType = std::string;
inline constexpr std::string_view ResetTypeHard = "Hard";
inline constexpr std::string_view ResetTypeSoft = "Soft";
inline constexpr std::array ResetTypeValues{ResetTypeHard, ResetTypeSoft};
inline constexpr schema::Check isValidResetType = schema::IsOneOf<ResetTypeValues>;
inline constexpr schema::CustomRule resetType16{"resetType16", isValidResetType};

using ResetStatus = std::string;
inline constexpr std::string_view ResetStatusAccepted = "Accepted";
inline constexpr std::string_view ResetStatusRejected = "Rejected";
inline constexpr std::array ResetStatusValues{ResetStatusAccepted, ResetStatusRejected};
inline constexpr schema::Check isValidResetStatus = schema::IsOneOf<ResetStatusValues>;
inline constexpr schema::CustomRule resetStatus16{"resetStatus16", isValidResetStatus};

using VeltoGatewayStatus = std::string;
inline constexpr std::string_view VeltoGatewayStatusAvailable = "Available";
inline constexpr std::string_view VeltoGatewayStatusPreparing = "Preparing";
inline constexpr std::string_view VeltoGatewayStatusFinishing = "Finishing";
inline constexpr std::string_view VeltoGatewayStatusFaulted = "Faulted";
inline constexpr std::array VeltoGatewayStatusValues{
    VeltoGatewayStatusAvailable, VeltoGatewayStatusPreparing, VeltoGatewayStatusFinishing,
    VeltoGatewayStatusFaulted};
inline constexpr schema::Check isValidVeltoGatewayStatus =
    schema::IsOneOf<VeltoGatewayStatusValues>;
inline constexpr schema::CustomRule veltoGatewayStatus{"veltoGatewayStatus",
                                                       isValidVeltoGatewayStatus};

using VeltoGatewayErrorCode = std::string;
inline constexpr std::string_view VeltoGatewayErrorCodeNoError = "NoError";
inline constexpr std::string_view VeltoGatewayErrorCodeServiceConnectionFailure =
    "ServiceConnectionFailure";
inline constexpr std::array VeltoGatewayErrorCodeValues{
    VeltoGatewayErrorCodeNoError, VeltoGatewayErrorCodeServiceConnectionFailure};
inline constexpr schema::Check isValidVeltoGatewayErrorCode =
    schema::IsOneOf<VeltoGatewayErrorCodeValues>;
inline constexpr schema::CustomRule veltoGatewayErrorCode{"veltoGatewayErrorCode",
                                                          isValidVeltoGatewayErrorCode};

using Reason = std::string;
inline constexpr std::string_view ReasonLocal = "Local";
inline constexpr std::string_view ReasonOther = "Other";
inline constexpr std::string_view ReasonReboot = "Reboot";
inline constexpr std::string_view ReasonRemote = "Remote";
inline constexpr std::string_view ReasonHardReset = "HardReset";
inline constexpr std::string_view ReasonPowerLoss = "PowerLoss";
inline constexpr std::string_view ReasonSoftReset = "SoftReset";
inline constexpr std::string_view ReasonDeAuthorized = "DeAuthorized";
inline constexpr std::string_view ReasonEmergencyStop = "EmergencyStop";
inline constexpr std::string_view ReasonUnlockCommand = "UnlockCommand";
inline constexpr std::string_view ReasonEVDisconnected = "EVDisconnected";
inline constexpr std::array ReasonValues{
    ReasonLocal,         ReasonOther,         ReasonReboot,        ReasonRemote,
    ReasonHardReset,     ReasonPowerLoss,     ReasonSoftReset,     ReasonDeAuthorized,
    ReasonEmergencyStop, ReasonUnlockCommand, ReasonEVDisconnected};
inline constexpr schema::Check isValidReason = schema::IsOneOf<ReasonValues>;
inline constexpr schema::CustomRule reason{"reason", isValidReason};

// ---- Records, by feature. Each table row: field name, JSON key, member, when written, rules.

// clang-format off

struct BootNotificationRequest final : tarvo::Request {
  // The second argument is the feature name and must be the same in BootNotificationConfirmation.
  TARVO_PAYLOAD(BootNotificationRequest, "BootNotification")
  std::string VeltoGatewayModel;
  // At most 10 characters: "1.10.3" passes, while "1.10.3-beta" has 11 and fails.
  std::string FirmwareVersion;

  static constexpr auto Fields() {
    using namespace schema;
    // Neither field is required and both are left out when empty, so a request with nothing set is
    // still valid.
    return Table(
        Field("VeltoGatewayModel", "veltoGatewayModel", &BootNotificationRequest::VeltoGatewayModel, OmitEmpty, max(64)),
        Field("FirmwareVersion",   "firmwareVersion",   &BootNotificationRequest::FirmwareVersion,   OmitEmpty, max(10)));
  }
};

struct BootNotificationConfirmation final : tarvo::Response {
  TARVO_PAYLOAD(BootNotificationConfirmation, "BootNotification")
  std::optional<types::DateTime> CurrentTime;
  // Zero is allowed by gte(0) and is also the default, so an interval that was never set passes
  // validation.
  std::int32_t Interval = 0;  // seconds between heartbeats
  RegistrationStatus Status;

  static constexpr auto Fields() {
    using namespace schema;
    // CurrentTime is optional in the struct but required by its rule: the optional only makes a
    // missing time detectable. Status starts as empty text, so it must be set before the record is
    // valid.
    return Table(
        Field("CurrentTime", "currentTime", &BootNotificationConfirmation::CurrentTime, Always, required),
        Field("Interval",    "interval",    &BootNotificationConfirmation::Interval,    Always, gte(0)),
        Field("Status",      "status",      &BootNotificationConfirmation::Status,      Always, required, registrationStatus16));
  }
};

struct AuthorizeRequest final : tarvo::Request {
  TARVO_PAYLOAD(AuthorizeRequest, "Authorize")
  std::string IdTag;

  static constexpr auto Fields() {
    using namespace schema;
    // Length and presence are separate rules: an empty tag gives an occurrence error, while a tag
    // of 21 characters breaks max(20) and gives a property error.
    return Table(
        Field("IdTag", "idTag", &AuthorizeRequest::IdTag, Always, required, max(20)));
  }
};

struct AuthorizeConfirmation final : tarvo::Response {
  TARVO_PAYLOAD(AuthorizeConfirmation, "Authorize")
  std::optional<types::IdTagInfo> IdTagInfo;

  static constexpr auto Fields() {
    using namespace schema;
    // The type is written with types:: because the member has the same name and hides the type
    // inside this struct. The row is written even when the value is absent, but validation then
    // reports it as required.
    return Table(
        Field("IdTagInfo", "idTagInfo", &AuthorizeConfirmation::IdTagInfo, Always, required));
  }
};

struct ChangeConfigurationRequest final : tarvo::Request {
  TARVO_PAYLOAD(ChangeConfigurationRequest, "ChangeConfiguration")
  std::string Key;
  std::string Value;

  static constexpr auto Fields() {
    using namespace schema;
    // Value is required, so a setting cannot be changed to empty text. The limit of 500 is lower
    // than the 2000 that ConfigurationKey allows in a report, so a value of 600 characters can be
    // reported but not sent back through this request.
    return Table(
        Field("Key",   "key",   &ChangeConfigurationRequest::Key,   Always, required, max(50)),
        Field("Value", "value", &ChangeConfigurationRequest::Value, Always, required, max(500)));
  }
};

struct ChangeConfigurationConfirmation final : tarvo::Response {
  TARVO_PAYLOAD(ChangeConfigurationConfirmation, "ChangeConfiguration")
  ConfigurationStatus Status;

  static constexpr auto Fields() {
    using namespace schema;
    // The required rule stands before the enumeration rule, so an unset status is reported as a
    // missing field.
    return Table(
        Field("Status", "status", &ChangeConfigurationConfirmation::Status, Always, required, configurationStatus));
  }
};

struct ClearCacheRequest final : tarvo::Request {
  // An empty table means the payload has no fields; a null payload is accepted when read, because
  // it is treated as an empty object.
  TARVO_PAYLOAD(ClearCacheRequest, "ClearCache")
  static constexpr auto Fields() { return schema::Table(); }
};

struct ClearCacheConfirmation final : tarvo::Response {
  TARVO_PAYLOAD(ClearCacheConfirmation, "ClearCache")
  ClearCacheStatus Status;

  static constexpr auto Fields() {
    using namespace schema;
    // Failing to clear the cache is still a normal confirmation with Rejected; there is no field
    // for details.
    return Table(
        Field("Status", "status", &ClearCacheConfirmation::Status, Always, required, cacheStatus16));
  }
};

struct DataTransferRequest final : tarvo::Request {
  TARVO_PAYLOAD(DataTransferRequest, "DataTransfer")
  std::string VendorId;
  // Names a message within the vendor's own set. It is optional, and empty text counts as not
  // given. It is unrelated to the unique id of the Call that carries the request.
  std::string MessageId;
  nlohmann::json Data;  // any JSON value; null when absent

  static constexpr auto Fields() {
    using namespace schema;
    // Data has no rule, so its shape is left to the two sides that share the vendor id.
    return Table(
        Field("VendorId",  "vendorId",  &DataTransferRequest::VendorId,  Always,    required, max(255)),
        Field("MessageId", "messageId", &DataTransferRequest::MessageId, OmitEmpty, max(50)),
        Field("Data",      "data",      &DataTransferRequest::Data,      OmitEmpty));
  }
};

struct DataTransferConfirmation final : tarvo::Response {
  TARVO_PAYLOAD(DataTransferConfirmation, "DataTransfer")
  DataTransferStatus Status;
  nlohmann::json Data;  // any JSON value; null when absent

  static constexpr auto Fields() {
    using namespace schema;
    // Data may accompany any status, since no rule connects the two fields.
    return Table(
        Field("Status", "status", &DataTransferConfirmation::Status, Always,    required, dataTransferStatus16),
        Field("Data",   "data",   &DataTransferConfirmation::Data,   OmitEmpty));
  }
};

struct GetConfigurationRequest final : tarvo::Request {
  TARVO_PAYLOAD(GetConfigurationRequest, "GetConfiguration")
  std::optional<std::vector<std::string>> Key;

  static constexpr auto Fields() {
    using namespace schema;
    // Rules before dive apply to the list and those after it to each element. Sixty distinct short
    // keys therefore pass, since max(50) limits the length of a key and not their number; a
    // repeated key fails unique, and one key of 51 characters fails max.
    return Table(
        Field("Key", "key", &GetConfigurationRequest::Key, OmitEmpty, omitempty, unique, dive, max(50)));
  }
};

struct GetConfigurationConfirmation final : tarvo::Response {
  TARVO_PAYLOAD(GetConfigurationConfirmation, "GetConfiguration")
  std::optional<std::vector<core::ConfigurationKey>> ConfigurationKey;
  // Meant for requested names without an entry, each held to the same 50 characters as in the
  // request.
  std::optional<std::vector<std::string>> UnknownKey;

  static constexpr auto Fields() {
    using namespace schema;
    // The first dive has no rule after it, because each element is a ConfigurationKey that is
    // checked by its own field table. The elements of UnknownKey are plain strings, so their limit
    // has to stand here.
    return Table(
        Field("ConfigurationKey", "configurationKey", &GetConfigurationConfirmation::ConfigurationKey, OmitEmpty, omitempty, dive),
        Field("UnknownKey",       "unknownKey",       &GetConfigurationConfirmation::UnknownKey,       OmitEmpty, omitempty, dive, max(50)));
  }
};

struct HeartbeatRequest final : tarvo::Request {
  TARVO_PAYLOAD(HeartbeatRequest, "Heartbeat")
  static constexpr auto Fields() { return schema::Table(); }
};

struct HeartbeatConfirmation final : tarvo::Response {
  TARVO_PAYLOAD(HeartbeatConfirmation, "Heartbeat")
  std::optional<types::DateTime> CurrentTime;

  static constexpr auto Fields() {
    using namespace schema;
    // The required rule covers an absent time; ValidateRecord adds the check for a zero one, which
    // a per-field presence rule does not catch.
    return Table(
        Field("CurrentTime", "currentTime", &HeartbeatConfirmation::CurrentTime, Always, required));
  }
  // A present zero instant fails like a missing current time.
  static void ValidateRecord(const HeartbeatConfirmation& record, tarvo::ValidationContext& ctx);
};

struct MeterValuesRequest final : tarvo::Request {
  TARVO_PAYLOAD(MeterValuesRequest, "MeterValues")
  std::int32_t DeviceId = 0;
  // Optional, so readings taken outside a transaction differ from readings for transaction 0.
  std::optional<std::int32_t> TransactionId;
  std::optional<std::vector<types::MeterValue>> MeterValue;

  static constexpr auto Fields() {
    using namespace schema;
    // DeviceId may be 0 here, unlike in StartTransactionRequest, where it must be above 0. For
    // MeterValue, required rejects an absent list, min(1) an empty one, and dive then checks each
    // reading.
    return Table(
        Field("DeviceId",      "deviceId",      &MeterValuesRequest::DeviceId,      Always,    gte(0)),
        Field("TransactionId", "transactionId", &MeterValuesRequest::TransactionId, OmitEmpty),
        Field("MeterValue",    "meterValue",    &MeterValuesRequest::MeterValue,    Always,    required, min(1), dive));
  }
};

struct MeterValuesConfirmation final : tarvo::Response {
  TARVO_PAYLOAD(MeterValuesConfirmation, "MeterValues")
  static constexpr auto Fields() { return schema::Table(); }
};

// One parameter of a CaptureProcess request.
struct Parameter {
  // A plain nested struct, not a payload: it has no feature name and exists only inside a
  // request's Params list.
  std::string Key;
  std::string Value;

  // The defaulted comparison covers both members, so a field added later is included
  // automatically.
  bool operator==(const Parameter&) const = default;

  static constexpr auto Fields() {
    using namespace schema;
    // No rules: empty keys and values pass, and both are written even when empty. A handler must
    // cope with such entries and with repeated keys.
    return Table(
        Field("Key",   "key",   &Parameter::Key,   Always),
        Field("Value", "value", &Parameter::Value, Always));
  }
};

// The control centre asks for process values of one service.
struct CaptureProcessRequest final : tarvo::Request {
  TARVO_PAYLOAD(CaptureProcessRequest, "CaptureProcess")
  std::string ServiceId;
  // An optional list, so a handler can tell that no datapoints were named from a list that is
  // present but empty.
  std::optional<std::vector<std::string>> DatapointIds;
  std::optional<std::vector<Parameter>> Params;

  static constexpr auto Fields() {
    using namespace schema;
    // Only ServiceId is checked. The two lists have no length, uniqueness or element rules, so the
    // handler has to examine their contents.
    return Table(
        Field("ServiceId",    "serviceId",    &CaptureProcessRequest::ServiceId,    Always,    required, max(36)),
        Field("DatapointIds", "datapointIds", &CaptureProcessRequest::DatapointIds, OmitEmpty),
        Field("Params",       "params",       &CaptureProcessRequest::Params,       OmitEmpty));
  }
};

struct CaptureProcessConfirmation final : tarvo::Response {
  TARVO_PAYLOAD(CaptureProcessConfirmation, "CaptureProcess")
  CaptureProcessStatus Status;
  // Written as null when absent; its elements are not validated.
  std::optional<std::vector<types::ProcessValue>> ProcessValue;
  // Zero is the default and is left out of the JSON, so the receiver cannot tell a reported 0 from
  // no code.
  std::int32_t ErrorCode = 0;

  static constexpr auto Fields() {
    using namespace schema;
    // ProcessValue is written in every case, so the receiver finds the key even when nothing was
    // captured. No rule links ErrorCode to Status: an Accepted answer with a non-zero code passes
    // validation.
    return Table(
        Field("Status",       "status",       &CaptureProcessConfirmation::Status,       Always,    required, captureProcessStatus),
        Field("ProcessValue", "processValue", &CaptureProcessConfirmation::ProcessValue, Always),
        Field("ErrorCode",    "errorCode",    &CaptureProcessConfirmation::ErrorCode,    OmitEmpty));
  }
};

struct StartTransactionRequest final : tarvo::Request {
  TARVO_PAYLOAD(StartTransactionRequest, "StartTransaction")
  std::int32_t DeviceId = 0;
  std::string IdTag;
  std::int32_t MeterStart = 0;
  // Optional keeps a start without a reservation apart from one for reservation 0.
  std::optional<std::int32_t> ReservationId;
  std::optional<types::DateTime> Timestamp;

  static constexpr auto Fields() {
    using namespace schema;
    // The default DeviceId of 0 fails gt(0), so a device must be named, whereas a MeterStart of 0
    // is a valid reading. A negative reading of -1 fails gte(0) and is reported as "must be >= 0,
    // but was -1".
    return Table(
        Field("DeviceId",      "deviceId",      &StartTransactionRequest::DeviceId,      Always,    gt(0)),
        Field("IdTag",         "idTag",         &StartTransactionRequest::IdTag,         Always,    required, max(20)),
        Field("MeterStart",    "meterStart",    &StartTransactionRequest::MeterStart,    Always,    gte(0)),
        Field("ReservationId", "reservationId", &StartTransactionRequest::ReservationId, OmitEmpty, omitempty),
        Field("Timestamp",     "timestamp",     &StartTransactionRequest::Timestamp,     Always,    required));
  }
};

struct StartTransactionConfirmation final : tarvo::Response {
  TARVO_PAYLOAD(StartTransactionConfirmation, "StartTransaction")
  std::optional<types::IdTagInfo> IdTagInfo;
  // Carries the id that later meter values and the stop request refer to. It has no rule, so 0 and
  // negative numbers pass.
  std::int32_t TransactionId = 0;

  static constexpr auto Fields() {
    using namespace schema;
    // IdTagInfo is required even when the start is refused, so a handler must fill it in either
    // case.
    return Table(
        Field("IdTagInfo",     "idTagInfo",     &StartTransactionConfirmation::IdTagInfo,     Always, required),
        Field("TransactionId", "transactionId", &StartTransactionConfirmation::TransactionId, Always));
  }
};

struct StopTransactionRequest final : tarvo::Request {
  TARVO_PAYLOAD(StopTransactionRequest, "StopTransaction")
  std::string IdTag;
  // Unlike MeterStart, this reading has no lower bound, and the request is not compared with the
  // start value.
  std::int32_t MeterStop = 0;
  std::optional<types::DateTime> Timestamp;
  std::int32_t TransactionId = 0;
  // The core:: prefix is needed because the member takes the name of its own type.
  core::Reason Reason;
  std::optional<std::vector<types::MeterValue>> TransactionData;

  static constexpr auto Fields() {
    using namespace schema;
    // IdTag is optional here, in contrast to the start request, so a transaction can be stopped
    // without a tag. In the Reason row, omitempty must come before the rule, or an unset reason
    // would fail the enumeration check.
    return Table(
        Field("IdTag",           "idTag",           &StopTransactionRequest::IdTag,           OmitEmpty, max(20)),
        Field("MeterStop",       "meterStop",       &StopTransactionRequest::MeterStop,       Always),
        Field("Timestamp",       "timestamp",       &StopTransactionRequest::Timestamp,       Always,    required),
        Field("TransactionId",   "transactionId",   &StopTransactionRequest::TransactionId,   Always),
        Field("Reason",          "reason",          &StopTransactionRequest::Reason,          OmitEmpty, omitempty, reason),
        Field("TransactionData", "transactionData", &StopTransactionRequest::TransactionData, OmitEmpty, omitempty, dive));
  }
};

struct StopTransactionConfirmation final : tarvo::Response {
  TARVO_PAYLOAD(StopTransactionConfirmation, "StopTransaction")
  std::optional<types::IdTagInfo> IdTagInfo;

  static constexpr auto Fields() {
    using namespace schema;
    // The tag information may be absent, which fits a stop request that carried no tag; the
    // Authorize and StartTransaction confirmations require it.
    return Table(
        Field("IdTagInfo", "idTagInfo", &StopTransactionConfirmation::IdTagInfo, OmitEmpty, omitempty));
  }
};

struct StatusNotificationRequest final : tarvo::Request {
  TARVO_PAYLOAD(StatusNotificationRequest, "StatusNotification")
  std::string ServiceId;
  // Starts as empty text, which required rejects, so the sender must set NoError when nothing is
  // wrong.
  VeltoGatewayErrorCode ErrorCode;
  std::string Info;
  VeltoGatewayStatus Status;
  // Optional and without a required rule: a status may be sent without saying when it arose.
  std::optional<types::DateTime> Timestamp;
  std::string VendorId;
  std::string VendorErrorCode;

  static constexpr auto Fields() {
    using namespace schema;
    // ServiceId is written even when empty and has no length rule, whereas CaptureProcessRequest
    // requires it and limits it to 36 characters. ErrorCode and Status are checked independently,
    // so Faulted together with NoError passes.
    return Table(
        Field("ServiceId",       "serviceId",       &StatusNotificationRequest::ServiceId,       Always),
        Field("ErrorCode",       "errorCode",       &StatusNotificationRequest::ErrorCode,       Always,    required, veltoGatewayErrorCode),
        Field("Info",            "info",            &StatusNotificationRequest::Info,            OmitEmpty, max(50)),
        Field("Status",          "status",          &StatusNotificationRequest::Status,          Always,    required, veltoGatewayStatus),
        Field("Timestamp",       "timestamp",       &StatusNotificationRequest::Timestamp,       OmitEmpty, omitempty),
        Field("VendorId",        "vendorId",        &StatusNotificationRequest::VendorId,        OmitEmpty, max(255)),
        Field("VendorErrorCode", "vendorErrorCode", &StatusNotificationRequest::VendorErrorCode, OmitEmpty, max(50)));
  }
};

struct StatusNotificationConfirmation final : tarvo::Response {
  // The answer carries nothing beyond the fact that it arrived, so it has no status to inspect.
  TARVO_PAYLOAD(StatusNotificationConfirmation, "StatusNotification")
  static constexpr auto Fields() { return schema::Table(); }
};

struct ResetRequest final : tarvo::Request {
  TARVO_PAYLOAD(ResetRequest, "Reset")
  ResetType Type;

  static constexpr auto Fields() {
    using namespace schema;
    // The type has no default: a reset request that does not say Hard or Soft is invalid.
    return Table(
        Field("Type", "type", &ResetRequest::Type, Always, required, resetType16));
  }
};

struct ResetConfirmation final : tarvo::Response {
  TARVO_PAYLOAD(ResetConfirmation, "Reset")
  ResetStatus Status;

  static constexpr auto Fields() {
    using namespace schema;
    // The status has just two values, so a refusal cannot give its reason in this record.
    return Table(
        Field("Status", "status", &ResetConfirmation::Status, Always, required, resetStatus16));
  }
};

// clang-format on

// ---- Constructors: a new record with the named fields set and every other field empty.

std::shared_ptr<BootNotificationRequest> NewBootNotificationRequest(std::string gatewayModel);
std::shared_ptr<AuthorizeRequest> NewAuthorizationRequest(std::string idTag);
// The timestamp is taken as a plain value and stored as present, so requests made here meet the
// required rule for it.
std::shared_ptr<StartTransactionRequest> NewStartTransactionRequest(std::int32_t deviceId,
                                                                    std::string idTag,
                                                                    std::int32_t meterStart,
                                                                    types::DateTime timestamp);
std::shared_ptr<StopTransactionRequest> NewStopTransactionRequest(std::int32_t meterStop,
                                                                  types::DateTime timestamp,
                                                                  std::int32_t transactionId);
// An absent process value list is written as null.
std::shared_ptr<CaptureProcessConfirmation> NewCaptureProcessConfirmation(
    std::string_view status, std::optional<std::vector<types::ProcessValue>> processValue);
// Takes the status as a view, so the constants above can be passed directly; other text is stored
// unchecked.
std::shared_ptr<ChangeConfigurationConfirmation> NewChangeConfigurationConfirmation(
    std::string_view status);
std::shared_ptr<ClearCacheConfirmation> NewClearCacheConfirmation(std::string_view status);
std::shared_ptr<DataTransferConfirmation> NewDataTransferConfirmation(std::string_view status);
// Used for the entries that were found; names that were not found are added to UnknownKey on the
// returned record.
std::shared_ptr<GetConfigurationConfirmation> NewGetConfigurationConfirmation(
    std::vector<ConfigurationKey> configurationKey);
std::shared_ptr<ResetConfirmation> NewResetConfirmation(std::string_view status);

}  // namespace tarvo::v10::core
