#pragma once
// One entry of the gateway's configuration as the Core profile reports it. Thread-safety: a value.

#include <optional>
#include <string>

#include "tarvo/tarvo/schema.hpp"

namespace tarvo::v10::core {

struct ConfigurationKey {
  std::string Key;
  bool Readonly = false;
  std::optional<std::string> Value;

  bool operator==(const ConfigurationKey&) const = default;

  static constexpr auto Fields() {
    using namespace schema;
    // clang-format off
    return Table(
        //    field       JSON key    member                       written    rules
        Field("Key",      "key",      &ConfigurationKey::Key,      Always,    required, max(50)),
        Field("Readonly", "readonly", &ConfigurationKey::Readonly, Always),
        Field("Value",    "value",    &ConfigurationKey::Value,    OmitEmpty, omitempty, max(2000)));
    // clang-format on
  }
};

}  // namespace tarvo::v10::core
