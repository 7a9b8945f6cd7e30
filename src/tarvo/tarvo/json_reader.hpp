#pragma once
// A strict JSON reader (RFC 8259) that builds nlohmann::json values: UTF-8 checked, no comments,
// no trailing text, nesting bounded. Integers that fit stay integers (negative ones signed,
// others unsigned); other numbers are doubles, and numbers too large for a double fail.
// Thread-safety: pure function.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/result.hpp"

namespace tarvo {

// Fails with "json: <what> at offset <n>", or "json: nesting deeper than <maxDepth> levels".
common::Result<nlohmann::json> ParseJson(std::string_view text, std::size_t maxDepth);

}  // namespace tarvo
