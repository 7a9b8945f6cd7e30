#include "opcua/status_codes.hpp"

#include <fmt/format.h>

namespace opcua {

// The names of StatusCode (types.hpp) live beside their table.
std::string_view StatusCode::Name() const {
  // Only the top 16 bits name a code; the low bits are info flags.
  switch (code & 0xFFFF0000u) {
#define OPCUA_STATUS_CASE(name, value) \
  case value:                          \
    return #name;
    OPCUA_STATUS_CODES(OPCUA_STATUS_CASE)
#undef OPCUA_STATUS_CASE
    default:
      return {};
  }
}

std::string StatusCode::ToString() const {
  auto name = Name();
  if (name.empty()) return fmt::format("0x{:08X}", code);
  return fmt::format("{} (0x{:08X})", name, code);
}

common::Error StatusError(StatusCode code, std::string_view what) {
  return common::Error::WithDetail(fmt::format("{}: {}", what, code.ToString()), code);
}

std::optional<StatusCode> StatusOf(const common::Error& err) {
  if (const auto* s = err.As<StatusCode>()) return *s;
  return std::nullopt;
}

}  // namespace opcua
