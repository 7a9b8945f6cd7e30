#include "plc/node_access.hpp"

#include <type_traits>

namespace plc {

std::string TypeName(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) return "Boolean";
        else if constexpr (std::is_same_v<T, int8_t>) return "SByte";
        else if constexpr (std::is_same_v<T, uint8_t>) return "Byte";
        else if constexpr (std::is_same_v<T, int16_t>) return "Int16";
        else if constexpr (std::is_same_v<T, uint16_t>) return "UInt16";
        else if constexpr (std::is_same_v<T, int32_t>) return "Int32";
        else if constexpr (std::is_same_v<T, uint32_t>) return "UInt32";
        else if constexpr (std::is_same_v<T, int64_t>) return "Int64";
        else if constexpr (std::is_same_v<T, uint64_t>) return "UInt64";
        else if constexpr (std::is_same_v<T, float>) return "Float";
        else if constexpr (std::is_same_v<T, double>) return "Double";
        else if constexpr (std::is_same_v<T, std::string>) return "String";
        else return x.Type;
      },
      v);
}

std::string ToString(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, OtherValue>) return x.Text;
        // fmt prints floating-point numbers in their shortest round-trip form.
        else return fmt::format("{}", x);
      },
      v);
}

}  // namespace plc
