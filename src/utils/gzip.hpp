#pragma once
// gzip (RFC 1952) and standard padded base64 (RFC 4648). Thread-safety: pure functions.

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace utils {

// Compresses `data` into one gzip member at the default level.
common::Result<std::string> Gzip(std::string_view data);
// Decompresses gzip data (all members).
common::Result<std::string> Gunzip(std::string_view data);
std::string Base64Encode(std::string_view data);
common::Result<std::string> Base64Decode(std::string_view text);

}  // namespace utils
