/*
 * Converts by visiting the alternative a variant holds, with the choice between a direct copy and
 * a text form made at compile time for each type.
 */
#include "plc/values.hpp"

#include <type_traits>

namespace plc {
namespace {

// Left undefined, so that use with anything but a std::variant fails to compile.
template <class T, class V>
struct IsAlternative;
template <class T, class... A>
struct IsAlternative<T, std::variant<A...>> : std::disjunction<std::is_same<T, A>...> {};

}  // namespace

common::Result<opcua::Variant> ToVariant(const Value& value) {
  return std::visit(
      [](const auto& x) -> common::Result<opcua::Variant> {
        using T = std::decay_t<decltype(x)>;
        // The lambda is compiled for each alternative; a plain `if` would also compile the
        // conversion of OtherValue.
        if constexpr (std::is_same_v<T, OtherValue>) {
          return common::Errorf("a value of type {} has no OPC UA data type", x.Type);
        } else {
          return opcua::Variant(x);
        }
      },
      value);
}

std::optional<Value> FromVariant(const opcua::Variant& variant) {
  if (variant.IsEmpty()) return std::nullopt;
  if (variant.IsArray()) {
    return OtherValue{fmt::format("[]{}", opcua::BuiltinTypeName(variant.Type())),
                      variant.ToString()};
  }
  return std::visit(
      [&](const auto& x) -> std::optional<Value> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (IsAlternative<T, Value>::value) {
          // Naming the alternative keeps the exact type, with no overload resolution between
          // similar number types.
          return Value(std::in_place_type<T>, x);
        } else {
          return OtherValue{std::string(opcua::BuiltinTypeName(variant.Type())),
                            variant.ToString()};
        }
      },
      variant.Value());
}

}  // namespace plc
