#pragma once
// Decoding of frame text into untyped values, and of payload values into records.
// Thread-safety: pure functions.

#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "tarvo/tarvo/feature.hpp"
#include "tarvo/tarvo/json_reader.hpp"

namespace tarvo::tarvoj {

// The elements of a frame before they are checked, with the text as written of their escaped
// strings (for values read as they stand, such as date-times).
struct RawMessage : std::vector<nlohmann::json> {
  using std::vector<nlohmann::json>::vector;
  tarvo::EscapedStrings Escaped;
};

// Containers nested deeper than this fail decoding, so no input can exhaust the stack of the code
// that later copies or writes the values.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Decodes one JSON array. Anything else (invalid JSON, invalid UTF-8, an object, nesting deeper
// than kMaxJsonDepth) fails with the reader's error text.
common::Result<RawMessage> ParseRawJsonMessage(std::string_view text);

// Reads a payload element into a fresh record of the feature's request or confirmation type; null
// reads as an empty object. The record is not validated here. Failures carry the reader's text.
// `escaped` is the frame's Escaped when the element comes from ParseRawJsonMessage.
common::Result<std::shared_ptr<tarvo::Request>> parseRawJsonRequest(
    const nlohmann::json& raw, const tarvo::Feature& feature,
    const tarvo::EscapedStrings* escaped = nullptr);
common::Result<std::shared_ptr<tarvo::Response>> parseRawJsonConfirmation(
    const nlohmann::json& raw, const tarvo::Feature& feature,
    const tarvo::EscapedStrings* escaped = nullptr);

}  // namespace tarvo::tarvoj
