/*
 * Runs the field-table rules over frames and payload records and collects the failures in a list.
 * errorFromValidation then reduces such a list to the single protocol error that is reported for a
 * message id. Frames are checked through a template on their static type, payloads through the
 * Payload interface.
 */
#include "tarvo/tarvoj/validator.hpp"

#include <fmt/format.h>

#include "tarvo/tarvo/record_io.hpp"

namespace tarvo::tarvoj {

// Validator does not read this flag: Struct checks whenever it is called, so code that builds
// frames must test the flag itself.
std::atomic<bool> validationEnabled{true};

namespace {

// The context writes into errors by reference, so the list must be declared before it and is
// complete once validateRecord returns.
template <class Frame>
ValidationErrors validateFrame(const Frame& frame) {
  ValidationErrors errors;
  ValidationContext ctx(Frame::kRecordName, errors);
  schema::validateRecord(frame, ctx);
  return errors;
}

// For " a b\n" the first kept index is 1 and the last is 3, so 3 - 1 + 1 = 3 characters remain: "a
// b". Blank text gives an empty view.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

ValidationErrors Validator::Struct(const Call& call) const {
  return validateFrame(call);
}
ValidationErrors Validator::Struct(const CallResult& result) const {
  return validateFrame(result);
}
ValidationErrors Validator::Struct(const CallError& error) const {
  return validateFrame(error);
}

ValidationErrors Validator::Struct(const tarvo::Payload& record) const {
  ValidationErrors errors;
  ValidationContext ctx(record.GetRecordName(), errors);
  record.ValidateFields(ctx);
  return errors;
}

std::int64_t getValueLength(const FieldValue& value) {
  if (const auto* n = std::get_if<std::int64_t>(&value)) return *n;
  if (const auto* s = std::get_if<std::string>(&value)) return static_cast<std::int64_t>(s->size());
  return 0;
}

tarvo::Error errorFromValidation(const ValidationErrors& errors, std::string_view messageId,
                                 std::string_view feature) {
  const auto withFeature = [&](std::string description) {
    if (!feature.empty()) description = fmt::format("{} for feature {}", description, feature);
    return description;
  };
  // Failures of other rules are passed over, not reported at once: a failed registrationStatus16
  // followed by a failed required rule still gives OccurrenceConstraintViolation.
  for (const FieldError& e : errors) {
    if (e.Tag == "required") {
      return NewError(OccurrenceConstraintViolation,
                      withFeature(fmt::format("Field {} required but not found", e.Namespace)),
                      messageId);
    }
    std::string_view relation;
    if (e.Tag == "gt") relation = ">";
    if (e.Tag == "lt") relation = "<";
    if (e.Tag == "gte") relation = ">=";
    if (e.Tag == "lte") relation = "<=";
    if (e.Tag == "max") relation = "maximum";
    if (e.Tag == "min") relation = "minimum";
    // A 25-byte text that breaks max(20) reads "must be maximum 20, but was 25".
    if (!relation.empty()) {
      return NewError(PropertyConstraintViolation,
                      withFeature(fmt::format("Field {} must be {} {}, but was {}", e.Namespace,
                                              relation, e.Param, getValueLength(e.Value))),
                      messageId);
    }
  }
  // Reached when the list holds only other rules, such as the enumeration checks. The feature name
  // is not added here.
  return NewError(GenericError, trimSpace(errors.Text()), messageId);
}

}  // namespace tarvo::tarvoj
