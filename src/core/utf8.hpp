#pragma once
// UTF-8 validation. Thread-safety: pure functions.

#include <cstddef>
#include <string_view>

namespace core {

// Length of the well-formed UTF-8 sequence of a non-ASCII lead byte at s[i], or 0.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);
// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool IsValidUtf8(std::string_view s);
// Whether `s` may appear in a YAML document: well-formed UTF-8 without control characters other
// than tab, line feed and carriage return (C0, DEL and C1 are refused).
bool IsYamlText(std::string_view s);

}  // namespace core
