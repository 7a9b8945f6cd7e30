#pragma once
// UTF-8 decoding and checks. Thread-safety: pure functions.

#include <cstddef>
#include <string_view>

namespace common {

// Decodes the sequence at the start of `s` into `codePoint` and returns its length in bytes, or 0
// when `s` does not start with a well-formed sequence (overlong forms, surrogates and code points
// past U+10FFFF included).
std::size_t DecodeUtf8(std::string_view s, char32_t& codePoint);

// Number of code points of `s`; every byte that starts no well-formed sequence counts as one.
std::size_t RuneCount(std::string_view s);

// Whether `s` is well-formed UTF-8.
bool IsValidUtf8(std::string_view s);

// Whether `s` may appear in a YAML document: well-formed UTF-8 without control characters other
// than tab, line feed and carriage return (C0, DEL and C1 are refused).
bool IsYamlText(std::string_view s);

}  // namespace common
