#pragma once
// The protocol error record and its eleven error codes. Thread-safety: values.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvo {

// Error codes travel as their text.
using ErrorCode = std::string;

inline constexpr std::string_view GenericError = "GenericError";
inline constexpr std::string_view NotSupported = "NotSupported";
inline constexpr std::string_view InternalError = "InternalError";
inline constexpr std::string_view ProtocolError = "ProtocolError";
inline constexpr std::string_view SecurityError = "SecurityError";
inline constexpr std::string_view NotImplemented = "NotImplemented";
inline constexpr std::string_view FormationViolation = "FormationViolation";
inline constexpr std::string_view MessageTypeNotSupported = "MessageTypeNotSupported";
inline constexpr std::string_view TypeConstraintViolation = "TypeConstraintViolation";
inline constexpr std::string_view PropertyConstraintViolation = "PropertyConstraintViolation";
inline constexpr std::string_view OccurrenceConstraintViolation = "OccurrenceConstraintViolation";

// A protocol error: what is answered to the peer as a CallError, or what the peer answered.
struct Error {
  ErrorCode Code;
  std::string Description;
  // Unique id of the frame the error concerns; empty when it is not known.
  std::string MessageId;

  // "tarvo message (<id>): <code> - <description>"
  std::string String() const;

  // A protocol error is an error value: it converts to a common::Error whose text is String() and
  // whose detail is this record (find it again with AsProtocolError).
  operator common::Error() const;  // NOLINT(google-explicit-constructor)

  bool operator==(const Error&) const = default;
};

Error NewError(std::string_view code, std::string_view description, std::string_view messageId);

// The protocol error carried by `err` (or by one of its causes), or nullptr.
const Error* AsProtocolError(const common::Error& err);

}  // namespace tarvo
