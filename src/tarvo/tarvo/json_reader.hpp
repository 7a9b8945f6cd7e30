#pragma once
// A strict JSON reader (RFC 8259) that builds nlohmann::json values: UTF-8 checked, no comments,
// no trailing text, nesting bounded. Integers that fit stay integers (negative ones signed,
// others unsigned); other numbers are doubles, and numbers too large for a double fail.
// Thread-safety: pure function.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.hpp"

namespace tarvo {

// The text as written between the quotes of each string value that held an escape sequence, by
// the address of its decoded text in the document: for readers of values that are taken as they
// stand on the wire. An address stays valid while the value lives (moving values keeps it).
using EscapedStrings = std::unordered_map<const std::string*, std::string>;

// Fails with "json: <what> at offset <n>", or "json: nesting deeper than <maxDepth> levels".
// Fills `escaped`, when given, for the string values of the document.
common::Result<nlohmann::json> ParseJson(std::string_view text, std::size_t maxDepth,
                                         EscapedStrings* escaped = nullptr);

}  // namespace tarvo
