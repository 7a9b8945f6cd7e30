/*
 * Turns decoded frame arrays into checked records and builds the records of outgoing frames.
 * Parsing settles the type id and the unique id first, then branches by type: a Call finds its
 * profile through the action it carries, a CallResult through the pending request with the same
 * id, because a result names no action. Both directions go through the same field tables, but
 * building checks them only while validationEnabled is set, whereas parsing does not consult that
 * flag here. Parsing only looks pending requests up, so completing them is left to the caller.
 */
#include "tarvo/tarvoj/endpoint.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "tarvo/tarvo/json_writer.hpp"
#include "tarvo/tarvoj/log.hpp"
#include "tarvo/tarvoj/message_id.hpp"
#include "tarvo/tarvoj/validator.hpp"

namespace tarvo::tarvoj {

namespace {

using json = nlohmann::json;

// The message type id: a number with its fraction dropped (toward zero).
std::int64_t wholeNumber(const json& v) {
  // The library's is_number_integer also holds for unsigned values, so these are excluded here and
  // get their own range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Clamping keeps a huge id unsupported: 18446744073709551615 becomes the largest int64 instead
    // of wrapping to -1.
    return u > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(u);
  }
  // A type id of 2.9 becomes 2 and is handled as a Call.
  const double d = std::trunc(v.get<double>());
  // As a double this literal rounds up to 2^63, one more than int64 can hold, so the test must be
  // >=; converting an out-of-range double is undefined behaviour.
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

}  // namespace

// ParseMessage gets here only for malformed frames, so an endpoint with an unset dialect parses
// well-formed ones and throws at the first bad one.
std::string_view FormatErrorType(const Endpoint& endpoint) {
  if (endpoint.Dialect() == tarvo::Dialect::Tarvo10) return FormationViolation;
  throw std::logic_error(fmt::format("invalid dialect: {}", static_cast<int>(endpoint.Dialect())));
}

void Endpoint::AddProfile(std::shared_ptr<const tarvo::Profile> profile) {
  profiles_.push_back(std::move(profile));
}

// The endpoint keeps ownership of the result. When two profiles hold the same feature, the one
// added earlier decides how its payloads are parsed.
const tarvo::Profile* Endpoint::GetProfileForFeature(std::string_view featureName) const {
  for (const auto& profile : profiles_) {
    if (profile->SupportsFeature(featureName)) return profile.get();
  }
  return nullptr;
}

common::Result<std::optional<Message>> Endpoint::ParseMessage(const RawMessage& values,
                                                              ClientState& state) const {
  const auto formatError = [&](std::string description, std::string_view id) -> common::Error {
    return NewError(FormatErrorType(*this), description, id);
  };

  // Three is the length of the shortest frame, a CallResult; the other two types check their own
  // length once the id is known. Failures up to the id check carry an empty id.
  if (values.size() < 3) return formatError("Invalid message. Expected array length >= 3", "");
  if (!values[0].is_number()) {
    return formatError(fmt::format("Invalid element {} at 0, expected message type (int)",
                                   FormatPlainValue(values[0])),
                       "");
  }
  const std::int64_t typeId = wholeNumber(values[0]);
  if (!values[1].is_string()) {
    return formatError(fmt::format("Invalid element {} at 1, expected unique ID (string)",
                                   FormatPlainValue(values[1])),
                       "");
  }
  const std::string& id = values[1].get_ref<const std::string&>();
  if (id.empty()) return formatError("Invalid unique ID, cannot be empty", "");

  switch (typeId) {
    case CALL: {
      // A Call must have exactly four elements, while the other types tolerate extra ones. From
      // here on errors carry the id, so the sender can be answered.
      if (values.size() != 4)
        return formatError("Invalid Call message. Expected array length 4", id);
      if (!values[2].is_string()) {
        return formatError(fmt::format("Invalid element {} at 2, expected action (string)",
                                       FormatPlainValue(values[2])),
                           id);
      }
      const std::string& action = values[2].get_ref<const std::string&>();
      const tarvo::Profile* profile = GetProfileForFeature(action);
      if (profile == nullptr) {
        return common::Error(
            NewError(NotSupported, fmt::format("Unsupported feature {}", action), id));
      }
      auto request = profile->ParseRequest(action, values[3],
                                           [&](const nlohmann::json& raw, const tarvo::Feature& f) {
                                             return parseRawJsonRequest(raw, f, &values.Escaped);
                                           });
      // A payload that cannot be parsed is reported as a format error, whereas broken field rules
      // go through errorFromValidation below.
      if (!request) return formatError(request.error().Text(), id);
      Call call{CALL, id, action, std::move(request).value()};
      // The field table limits apply here: an id longer than 36 passes the earlier checks and is
      // rejected at this point.
      if (auto errors = Validate.Struct(call); !errors.empty()) {
        return common::Error(errorFromValidation(errors, id, action));
      }
      return std::optional<Message>(std::move(call));
    }
    case CALL_RESULT: {
      // An answer can arrive after its request has ended, for instance by time-out, so an unknown
      // id yields an empty optional and not an error.
      const auto pending = state.GetPendingRequest(id);
      if (pending == nullptr) {
        Log().Infof("No previous request {} sent. Discarding response message", id);
        return std::optional<Message>();
      }
      const std::string_view feature = pending->GetFeatureName();
      const tarvo::Profile* profile = GetProfileForFeature(feature);
      if (profile == nullptr) {
        return common::Error(
            NewError(NotSupported, fmt::format("Unsupported feature {}", feature), id));
      }
      // Index 2 exists because of the length check at the top; elements after it are ignored.
      auto confirmation = profile->ParseResponse(
          feature, values[2], [&](const nlohmann::json& raw, const tarvo::Feature& f) {
            return parseRawJsonConfirmation(raw, f, &values.Escaped);
          });
      if (!confirmation) return formatError(confirmation.error().Text(), id);
      CallResult result{CALL_RESULT, id, std::move(confirmation).value()};
      if (auto errors = Validate.Struct(result); !errors.empty()) {
        return common::Error(errorFromValidation(errors, id, feature));
      }
      return std::optional<Message>(std::move(result));
    }
    case CALL_ERROR: {
      // This comes before the length check, so a three-element error frame with an unknown id is
      // dropped with a note and not reported as malformed.
      if (state.GetPendingRequest(id) == nullptr) {
        Log().Infof("No previous request {} sent. Discarding error message", id);
        return std::optional<Message>();
      }
      // Three elements satisfy the general check, but the description at index 3 is read below.
      if (values.size() < 4) {
        return formatError("Invalid Call Error message. Expected array length >= 4", id);
      }
      if (!values[2].is_string()) {
        return formatError(fmt::format("Invalid element {} at 2, expected rawErrorCode (string)",
                                       FormatPlainValue(values[2])),
                           id);
      }
      CallError error;
      error.UniqueId = id;
      error.ErrorCode = values[2].get_ref<const std::string&>();
      // A description of another type is not an error: it stays empty, which the field table
      // accepts.
      if (values[3].is_string()) error.ErrorDescription = values[3].get_ref<const std::string&>();
      // Without a fifth element the details stay null.
      if (values.size() >= 5) error.ErrorDetails = values[4];
      // An error code outside the known list fails here. The frame names no action, so an empty
      // one is passed on.
      if (auto errors = Validate.Struct(error); !errors.empty()) {
        return common::Error(errorFromValidation(errors, id, ""));
      }
      return std::optional<Message>(std::move(error));
    }
    default:
      return common::Error(
          NewError(MessageTypeNotSupported, fmt::format("Invalid message type ID {}", typeId), id));
  }
}

// The null and profile checks come first, so a refused request uses up no id.
common::Result<Call> Endpoint::CreateCall(std::shared_ptr<tarvo::Request> request) const {
  if (request == nullptr) return common::Error("Couldn't create Call without a request");
  const std::string_view action = request->GetFeatureName();
  if (GetProfileForFeature(action) == nullptr) {
    return common::Errorf("Couldn't create Call for unsupported action {}", action);
  }
  Call call;
  // A generator set on this endpoint wins over the module-wide one.
  call.UniqueId = idGenerator_ ? idGenerator_() : messageIdGenerator();
  call.Action = std::string(action);
  call.Payload = std::move(request);
  // Relaxed order is enough if the flag stands alone, as it does here: no other data is read on
  // the strength of it. Failures are returned as the plain list, not as the protocol errors that
  // ParseMessage makes.
  if (validationEnabled.load(std::memory_order_relaxed)) {
    if (auto errors = Validate.Struct(call); !errors.empty()) return common::Error(errors);
  }
  return call;
}

common::Result<CallResult> Endpoint::CreateCallResult(std::shared_ptr<tarvo::Response> confirmation,
                                                      std::string_view uniqueId) const {
  // This failure is a plain error, while an unsupported feature below gives a protocol error that
  // carries the id.
  if (confirmation == nullptr) {
    return common::Errorf("couldn't create Call Result without a confirmation for {}", uniqueId);
  }
  const std::string_view feature = confirmation->GetFeatureName();
  if (GetProfileForFeature(feature) == nullptr) {
    return common::Error(NewError(
        NotSupported, fmt::format("couldn't create Call Result for unsupported action {}", feature),
        uniqueId));
  }
  CallResult result{CALL_RESULT, std::string(uniqueId), std::move(confirmation)};
  if (validationEnabled.load(std::memory_order_relaxed)) {
    if (auto errors = Validate.Struct(result); !errors.empty()) return common::Error(errors);
  }
  return result;
}

// No profile is consulted, since an error frame belongs to no feature. With validation off, an
// unknown code or an over-long id is let through.
common::Result<CallError> Endpoint::CreateCallError(std::string_view uniqueId,
                                                    std::string_view code,
                                                    std::string_view description,
                                                    nlohmann::json details) const {
  CallError error{CALL_ERROR, std::string(uniqueId), std::string(code), std::string(description),
                  std::move(details)};
  if (validationEnabled.load(std::memory_order_relaxed)) {
    if (auto errors = Validate.Struct(error); !errors.empty()) return common::Error(errors);
  }
  return error;
}

}  // namespace tarvo::tarvoj
