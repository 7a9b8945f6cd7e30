#pragma once
// One entry of the gateway's configuration as the Core profile reports it. Thread-safety: a value.

#include <optional>
#include <string>

namespace tarvo::v10::core {

struct ConfigurationKey {
  std::string Key;
  bool Readonly = false;
  std::optional<std::string> Value;

  bool operator==(const ConfigurationKey&) const = default;
};

}  // namespace tarvo::v10::core
