#pragma once
// The process-wide validator and the mapping of its failures to protocol errors.
// Thread-safety: the validator has no state; all functions may run on any thread.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "tarvo/tarvo/error.hpp"
#include "tarvo/tarvo/payload.hpp"
#include "tarvo/tarvo/validation.hpp"
#include "tarvo/tarvoj/frames.hpp"

namespace tarvo::tarvoj {

// Checks frames and records against the rules of their field tables. The failures come in field
// order, paths starting with the frame or record name ("Call.Payload.IdTag"); an empty list means
// valid. Rules are bound to the tables where the records are declared, so nothing needs to be
// registered before use.
class Validator {
 public:
  ValidationErrors Struct(const Call& call) const;
  ValidationErrors Struct(const CallResult& result) const;
  ValidationErrors Struct(const CallError& error) const;
  ValidationErrors Struct(const tarvo::Payload& record) const;
};

inline constexpr Validator Validate{};

// Whether outgoing frames are validated when they are built (incoming ones always are). On.
extern std::atomic<bool> validationEnabled;

// The protocol error for a failure list: the first failure of a required, gt, lt, gte, lte, max
// or min rule decides it (OccurrenceConstraintViolation or PropertyConstraintViolation, the
// description extended by " for feature <feature>" when a feature is given); without one, a
// GenericError whose description is the validator's text. MessageId is `messageId`.
tarvo::Error errorFromValidation(const ValidationErrors& errors, std::string_view messageId,
                                 std::string_view feature);

// The number a length failure prints: a whole number's value, a text's length in bytes, else 0.
std::int64_t getValueLength(const FieldValue& value);

}  // namespace tarvo::tarvoj
