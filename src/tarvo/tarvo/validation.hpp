#pragma once
// Validation failures and the state of one validation run. Rules come from the records' field
// tables (schema.hpp); the engine that applies them is in record_io.hpp.
// Thread-safety: values; one context per validation run.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "tarvo/tarvo/schema.hpp"

namespace tarvo {

// The value of a failing field: a whole number, a text, or anything else (lists, records, absent).
using FieldValue = std::variant<std::monostate, std::int64_t, std::string>;

struct FieldError {
  // Path of record and field names: "Call.Payload.IdTag", "GetConfigurationRequest.Key[1]".
  std::string Namespace;
  // The field's own name: "IdTag", "Key[1]".
  std::string Field;
  // The rule that failed: "required", "max", "authorizationStatus16".
  std::string Tag;
  // The rule's parameter ("20" for max=20), or empty.
  std::string Param;
  FieldValue Value;

  bool operator==(const FieldError&) const = default;
};

// The ordered failure list of one validation.
class ValidationErrors {
 public:
  bool empty() const { return errors_.empty(); }
  std::size_t size() const { return errors_.size(); }
  const FieldError& operator[](std::size_t i) const { return errors_[i]; }
  auto begin() const { return errors_.begin(); }
  auto end() const { return errors_.end(); }
  void push_back(FieldError e) { errors_.push_back(std::move(e)); }

  // One line per failure, "Key: '<path>' Error:Field validation for '<field>' failed on the
  // '<rule>' tag", joined by line breaks.
  std::string Text() const;

  // The list as an error value: its text is Text(), its detail this list (find it again with
  // AsValidationErrors).
  operator common::Error() const;  // NOLINT(google-explicit-constructor)

 private:
  std::vector<FieldError> errors_;
};

// The failure list carried by `err` (or one of its causes), or nullptr.
const ValidationErrors* AsValidationErrors(const common::Error& err);

class ValidationContext {
 public:
  // `root` is the first element of every path: the record or frame being validated.
  ValidationContext(std::string_view root, ValidationErrors& out);

  // Enter a nested record held by the field `name` (element `index` of it when index >= 0).
  void Enter(std::string_view name, std::int64_t index = -1);
  void Leave() { --depth_; }

  // Report a failed rule for the field `name` of the current record.
  void Report(std::string_view name, std::int64_t index, const schema::Rule& rule,
              FieldValue value);
  // A failure of a record-level check, under a rule name with an empty parameter.
  void Report(std::string_view name, std::string_view tag, FieldValue value = {});

 private:
  struct Segment {
    std::string_view name;
    std::int64_t index;
  };
  static constexpr std::size_t kMaxPath = 32;

  void report(std::string_view name, std::int64_t index, std::string_view tag, std::string param,
              FieldValue value);

  std::array<Segment, kMaxPath> path_{};
  std::size_t depth_ = 0;
  ValidationErrors& out_;
};

// Whether `text` is accepted by the uri rule: the part before the first "#" is not empty and is
// a request URI (an absolute URI, or an absolute path).
bool IsRequestUri(std::string_view text);

}  // namespace tarvo
