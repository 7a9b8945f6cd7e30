#pragma once
// The three frames of the protocol and their wire form: JSON arrays, one frame per text message.
//   Call        [2, uniqueId, action, payload]
//   CallResult  [3, uniqueId, payload]
//   CallError   [4, uniqueId, errorCode, errorDescription, errorDetails]
// Thread-safety: values; the payload records are shared read-only.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "tarvo/tarvo/error.hpp"
#include "tarvo/tarvo/payload.hpp"
#include "tarvo/tarvo/schema.hpp"

namespace tarvo::tarvoj {

using MessageType = std::int32_t;
inline constexpr MessageType CALL = 2;
inline constexpr MessageType CALL_RESULT = 3;
inline constexpr MessageType CALL_ERROR = 4;

// Whether `code` is one of the eleven error codes, compared exactly.
bool IsErrorCodeValid(std::string_view code);
inline constexpr schema::CustomRule errorCode{"errorCode", &IsErrorCodeValid};

struct Call {
  MessageType MessageTypeId = CALL;
  std::string UniqueId;
  std::string Action;
  std::shared_ptr<tarvo::Request> Payload;

  MessageType GetMessageTypeId() const { return MessageTypeId; }
  const std::string& GetUniqueId() const { return UniqueId; }
  // The wire form; fails only when an any-JSON value inside cannot be written.
  common::Result<std::string> MarshalJSON() const;

  static constexpr std::string_view kRecordName = "Call";
  static constexpr auto Fields() {
    using namespace schema;
    // Frames are arrays, so their fields have no JSON keys.
    return Table(Field("MessageTypeId", "", &Call::MessageTypeId, Always, required, eq(CALL)),
                 Field("UniqueId", "", &Call::UniqueId, Always, required, max(36)),
                 Field("Action", "", &Call::Action, Always, required, max(36)),
                 Field("Payload", "", &Call::Payload, Always, required));
  }
};

struct CallResult {
  MessageType MessageTypeId = CALL_RESULT;
  std::string UniqueId;
  std::shared_ptr<tarvo::Response> Payload;

  MessageType GetMessageTypeId() const { return MessageTypeId; }
  const std::string& GetUniqueId() const { return UniqueId; }
  common::Result<std::string> MarshalJSON() const;

  static constexpr std::string_view kRecordName = "CallResult";
  static constexpr auto Fields() {
    using namespace schema;
    return Table(
        Field("MessageTypeId", "", &CallResult::MessageTypeId, Always, required, eq(CALL_RESULT)),
        Field("UniqueId", "", &CallResult::UniqueId, Always, required, max(36)),
        Field("Payload", "", &CallResult::Payload, Always, required));
  }
};

struct CallError {
  MessageType MessageTypeId = CALL_ERROR;
  std::string UniqueId;
  tarvo::ErrorCode ErrorCode;
  std::string ErrorDescription;
  // Any JSON value; null when there are none (written as an empty object).
  nlohmann::json ErrorDetails;

  MessageType GetMessageTypeId() const { return MessageTypeId; }
  const std::string& GetUniqueId() const { return UniqueId; }
  common::Result<std::string> MarshalJSON() const;

  static constexpr std::string_view kRecordName = "CallError";
  static constexpr auto Fields() {
    using namespace schema;
    return Table(
        Field("MessageTypeId", "", &CallError::MessageTypeId, Always, required, eq(CALL_ERROR)),
        Field("UniqueId", "", &CallError::UniqueId, Always, required, max(36)),
        Field("ErrorCode", "", &CallError::ErrorCode, Always, errorCode),
        Field("ErrorDescription", "", &CallError::ErrorDescription, Always, omitempty),
        Field("ErrorDetails", "", &CallError::ErrorDetails, Always, omitempty));
  }
};

// One frame of any kind.
using Message = std::variant<Call, CallResult, CallError>;

MessageType GetMessageTypeId(const Message& message);
const std::string& GetUniqueId(const Message& message);
common::Result<std::string> MarshalJSON(const Message& message);

// A payload record as compact JSON text (the form it has inside a frame).
common::Result<std::string> MarshalPayload(const tarvo::Payload& payload);

}  // namespace tarvo::tarvoj
