#pragma once
// Payload records: the requests and confirmations that travel inside Call and CallResult frames.
// Thread-safety: records are plain data; share them read-only or guard them.

#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace tarvo {

class JsonWriter;
class ReadContext;
class ValidationContext;

// A message record of some feature. The hooks are generated from the record's field table
// (TARVO_PAYLOAD in the class, TARVO_DEFINE_PAYLOAD in its source file).
class Payload {
 public:
  virtual ~Payload() = default;

  // The action the record belongs to: "Authorize", "Heartbeat", ...
  virtual std::string_view GetFeatureName() const = 0;
  // The record's type name, the first element of its validation paths: "AuthorizeRequest".
  virtual std::string_view GetRecordName() const = 0;

  // Appends the record as a JSON object, keys in field order, with the record's omission rules.
  virtual void WriteJson(JsonWriter& writer) const = 0;
  // Fills the record from a JSON object; false with the failure in `ctx` when it cannot be read.
  virtual bool ReadJson(const nlohmann::json& value, ReadContext& ctx) = 0;
  // Checks the record's fields (and the records inside it) against their rules.
  virtual void ValidateFields(ValidationContext& ctx) const = 0;

 protected:
  Payload() = default;
  Payload(const Payload&) = default;
  Payload& operator=(const Payload&) = default;
};

// Any request record.
class Request : public Payload {};
// Any response (confirmation) record.
class Response : public Payload {};

}  // namespace tarvo

// Declares the names and hooks of a payload record inside its class.
#define TARVO_PAYLOAD(Type, feature)                                                \
  static constexpr std::string_view kRecordName = #Type;                            \
  static constexpr std::string_view kFeatureName = feature;                         \
  std::string_view GetFeatureName() const override {                                \
    return kFeatureName;                                                            \
  }                                                                                 \
  std::string_view GetRecordName() const override {                                 \
    return kRecordName;                                                             \
  }                                                                                 \
  void WriteJson(::tarvo::JsonWriter& writer) const override;                       \
  bool ReadJson(const ::nlohmann::json& value, ::tarvo::ReadContext& ctx) override; \
  void ValidateFields(::tarvo::ValidationContext& ctx) const override;
