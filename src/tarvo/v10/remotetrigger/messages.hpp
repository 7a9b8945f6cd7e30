#pragma once
// The records of the RemoteTrigger profile with their field tables and enumerations.
// Thread-safety: plain values.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarvo/tarvo/payload.hpp"
#include "tarvo/tarvo/schema.hpp"
#include "tarvo/v10/profile_names.hpp"

namespace tarvo::v10::remotetrigger {

using MessageTrigger = std::string;
inline constexpr std::string_view MessageTriggerBootNotification = "BootNotification";
inline constexpr std::string_view MessageTriggerDiagnosticsStatusNotification =
    "DiagnosticsStatusNotification";
inline constexpr std::string_view MessageTriggerFirmwareStatusNotification =
    "FirmwareStatusNotification";
inline constexpr std::string_view MessageTriggerHeartbeat = "Heartbeat";
inline constexpr std::string_view MessageTriggerMeterValues = "MeterValues";
inline constexpr std::string_view MessageTriggerStatusNotification = "StatusNotification";
inline constexpr std::array MessageTriggerValues{MessageTriggerBootNotification,
                                                 MessageTriggerDiagnosticsStatusNotification,
                                                 MessageTriggerFirmwareStatusNotification,
                                                 MessageTriggerHeartbeat,
                                                 MessageTriggerMeterValues,
                                                 MessageTriggerStatusNotification};
inline constexpr schema::Check isValidMessageTrigger = schema::IsOneOf<MessageTriggerValues>;
inline constexpr schema::CustomRule messageTrigger16{"messageTrigger16", isValidMessageTrigger};

using TriggerMessageStatus = std::string;
inline constexpr std::string_view TriggerMessageStatusAccepted = "Accepted";
inline constexpr std::string_view TriggerMessageStatusRejected = "Rejected";
inline constexpr std::string_view TriggerMessageStatusNotImplemented = "NotImplemented";
inline constexpr std::array TriggerMessageStatusValues{
    TriggerMessageStatusAccepted, TriggerMessageStatusRejected, TriggerMessageStatusNotImplemented};
inline constexpr schema::Check isValidTriggerMessageStatus =
    schema::IsOneOf<TriggerMessageStatusValues>;
inline constexpr schema::CustomRule triggerMessageStatus16{"triggerMessageStatus16",
                                                           isValidTriggerMessageStatus};

// clang-format off

struct TriggerMessageRequest final : tarvo::Request {
  TARVO_PAYLOAD(TriggerMessageRequest, "TriggerMessage")
  MessageTrigger RequestedMessage;
  // The optional keeps "no device given" apart from device 0, which gte(0) admits.
  std::optional<std::int32_t> DeviceId;

  static constexpr auto Fields() {
    using namespace schema;
    return Table(
        Field("RequestedMessage", "requestedMessage", &TriggerMessageRequest::RequestedMessage, Always,    required, messageTrigger16),
        Field("DeviceId",         "deviceId",         &TriggerMessageRequest::DeviceId,         OmitEmpty, omitempty, gte(0)));
  }
};

struct TriggerMessageConfirmation final : tarvo::Response {
  TARVO_PAYLOAD(TriggerMessageConfirmation, "TriggerMessage")
  TriggerMessageStatus Status;

  // The status is the whole answer: it is written in every case and required on reading, with no
  // default to fall back on.
  static constexpr auto Fields() {
    using namespace schema;
    return Table(
        Field("Status", "status", &TriggerMessageConfirmation::Status, Always, required, triggerMessageStatus16));
  }
};

// clang-format on

}  // namespace tarvo::v10::remotetrigger
