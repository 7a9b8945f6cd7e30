#include "tarvo/tarvoj/frames.hpp"

#include <array>

#include "tarvo/tarvo/json_writer.hpp"

namespace tarvo::tarvoj {

namespace {

constexpr std::array<std::string_view, 11> kErrorCodes{
    GenericError,
    NotSupported,
    InternalError,
    ProtocolError,
    SecurityError,
    NotImplemented,
    FormationViolation,
    MessageTypeNotSupported,
    TypeConstraintViolation,
    PropertyConstraintViolation,
    OccurrenceConstraintViolation,
};

// On failure the partly written text is dropped. The writer was built over a string that has been
// moved from by now, so only its error state may be used here.
common::Result<std::string> finish(std::string text, const JsonWriter& w) {
  if (w.Failed()) return common::Error(w.Error());
  return text;
}

// A missing payload still takes its place as null, which keeps the array positions fixed.
void writePayload(JsonWriter& w, const tarvo::Payload* payload) {
  if (payload == nullptr) {
    w.Null();
  } else {
    payload->WriteJson(w);
  }
}

}  // namespace

bool IsErrorCodeValid(std::string_view code) {
  return schema::IsOneOf<kErrorCodes>(code);
}

common::Result<std::string> Call::MarshalJSON() const {
  std::string out;
  JsonWriter w(out);
  w.BeginArray();
  w.Int(MessageTypeId);
  w.String(UniqueId);
  w.String(Action);
  writePayload(w, Payload.get());
  w.EndArray();
  return finish(std::move(out), w);
}

common::Result<std::string> CallResult::MarshalJSON() const {
  std::string out;
  JsonWriter w(out);
  w.BeginArray();
  w.Int(MessageTypeId);
  w.String(UniqueId);
  writePayload(w, Payload.get());
  w.EndArray();
  return finish(std::move(out), w);
}

common::Result<std::string> CallError::MarshalJSON() const {
  std::string out;
  JsonWriter w(out);
  w.BeginArray();
  w.Int(MessageTypeId);
  w.String(UniqueId);
  w.String(ErrorCode);
  w.String(ErrorDescription);
  // Null details become an empty object, so the frame keeps five elements:
  // [4,"7","FormationViolation","",{}].
  if (ErrorDetails.is_null()) {
    w.BeginObject();
    w.EndObject();
  } else {
    w.Value(ErrorDetails);
  }
  w.EndArray();
  return finish(std::move(out), w);
}

MessageType GetMessageTypeId(const Message& message) {
  return std::visit([](const auto& m) { return m.GetMessageTypeId(); }, message);
}

const std::string& GetUniqueId(const Message& message) {
  // The explicit return type keeps this a reference into `message`; a deduced one would copy the
  // string and leave the result dangling.
  return std::visit([](const auto& m) -> const std::string& { return m.GetUniqueId(); }, message);
}

common::Result<std::string> MarshalJSON(const Message& message) {
  return std::visit([](const auto& m) { return m.MarshalJSON(); }, message);
}

common::Result<std::string> MarshalPayload(const tarvo::Payload& payload) {
  std::string out;
  JsonWriter w(out);
  payload.WriteJson(w);
  return finish(std::move(out), w);
}

}  // namespace tarvo::tarvoj
