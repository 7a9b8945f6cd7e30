#pragma once
// Bytes written as hexadecimal text in the tests; anything but hex digits (spaces, line breaks)
// is skipped, so byte dumps can be laid out as they read best.

#include <cstdint>
#include <string_view>

#include "opcua/binary.hpp"

namespace opcua::testing {

inline Bytes Hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

}  // namespace opcua::testing
