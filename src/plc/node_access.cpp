/*
 * Turns node values and status codes into text for records and messages. TypeName and ToString
 * visit the variant and decide per alternative at compile time, with OtherValue supplying its own
 * stored texts. The fmt formatter for Value goes through ToString, so a change there also changes
 * log and error texts.
 */
#include "plc/node_access.hpp"

#include <type_traits>

#include "opcua/types.hpp"

namespace plc {

namespace {

// The OPC UA built-in type of each scalar alternative of Value.
template <class T>
constexpr std::string_view kTypeName = "";
// An alternative added to Value without a specialization here still compiles, and TypeName then
// returns an empty string for it.
template <>
constexpr std::string_view kTypeName<bool> = "Boolean";
template <>
constexpr std::string_view kTypeName<int8_t> = "SByte";
template <>
constexpr std::string_view kTypeName<uint8_t> = "Byte";
template <>
constexpr std::string_view kTypeName<int16_t> = "Int16";
template <>
constexpr std::string_view kTypeName<uint16_t> = "UInt16";
template <>
constexpr std::string_view kTypeName<int32_t> = "Int32";
template <>
constexpr std::string_view kTypeName<uint32_t> = "UInt32";
template <>
constexpr std::string_view kTypeName<int64_t> = "Int64";
template <>
constexpr std::string_view kTypeName<uint64_t> = "UInt64";
template <>
constexpr std::string_view kTypeName<float> = "Float";
template <>
constexpr std::string_view kTypeName<double> = "Double";
template <>
constexpr std::string_view kTypeName<std::string> = "String";

}  // namespace

std::string TypeName(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, OtherValue>) {
          return x.Type;
        } else {
          return std::string(kTypeName<T>);
        }
      },
      v);
}

std::string ToString(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // int8_t and uint8_t fall through to the last branch, where fmt prints them as numbers: a
        // Byte of 65 gives "65", not "A".
        if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, OtherValue>) {
          return x.Text;
        } else {
          // fmt prints floating-point numbers in their shortest round-trip form.
          return fmt::format("{}", x);
        }
      },
      v);
}

std::string StatusText(StatusCode s) {
  // Wraps the bare number in the stack's own status type, which knows the names.
  return opcua::StatusCode{s}.ToString();
}

}  // namespace plc
