#pragma once
// UTF-8 helpers. Thread-safety: pure functions.

#include <cstddef>
#include <string_view>

namespace tarvo {

// Decodes the sequence at the start of `s` into `codePoint` and returns its length in bytes, or 0
// when `s` does not start with a well-formed sequence (overlong forms and surrogates included).
std::size_t DecodeUtf8(std::string_view s, char32_t& codePoint);

// Number of code points of `s`; every byte that starts no well-formed sequence counts as one.
std::size_t RuneCount(std::string_view s);

}  // namespace tarvo
