/*
 * Turns frame text into a list of untyped JSON elements and, in a second step, fills a typed
 * record from one element. The feature passed in creates the record, so the caller must know the
 * feature before a payload can be read. The escaped texts gathered in the first step are keyed by
 * string addresses, so the elements must stay alive and in place while Escaped is used in the
 * second.
 */
#include "tarvo/tarvoj/raw_message.hpp"

#include <fmt/format.h>

#include "tarvo/tarvo/json_reader.hpp"
#include "tarvo/tarvo/read_context.hpp"

namespace tarvo::tarvoj {

namespace {

using json = nlohmann::json;

// Returning a reference to one static object lets readPayload choose between it and the payload
// without copying either.
const json& emptyObject() {
  static const json empty = json::object();
  return empty;
}

template <class Record>
common::Result<std::shared_ptr<Record>> readPayload(const json& raw, std::shared_ptr<Record> record,
                                                    const EscapedStrings* escaped) {
  ReadContext ctx(record->GetRecordName(), escaped);
  // Reading null as an empty object lets messages without fields accept a null payload; absent
  // required fields are left to validation.
  if (!record->ReadJson(raw.is_null() ? emptyObject() : raw, ctx)) {
    return common::Error(ctx.Error());
  }
  return record;
}

}  // namespace

common::Result<RawMessage> ParseRawJsonMessage(std::string_view text) {
  RawMessage message;
  GW_TRY(root, ParseJson(text, kMaxJsonDepth, &message.Escaped));
  if (!root.is_array()) {
    return common::Errorf("json: a frame must be an array, got {}", root.type_name());
  }
  // Moving the elements keeps the addresses of their strings, which Escaped is keyed by.
  static_cast<std::vector<json>&>(message) = std::move(root.get_ref<json::array_t&>());
  return message;
}

common::Result<std::shared_ptr<tarvo::Request>> parseRawJsonRequest(const json& raw,
                                                                    const tarvo::Feature& feature,
                                                                    const EscapedStrings* escaped) {
  return readPayload(raw, feature.NewRequest(), escaped);
}

common::Result<std::shared_ptr<tarvo::Response>> parseRawJsonConfirmation(
    const json& raw, const tarvo::Feature& feature, const EscapedStrings* escaped) {
  return readPayload(raw, feature.NewResponse(), escaped);
}

}  // namespace tarvo::tarvoj
