// Plain node values and OPC UA variants: the value's type decides the built-in type, both ways.

#include "plc/values.hpp"

#include <gtest/gtest.h>

namespace plc {
namespace {

using opcua::BuiltinType;

// The large unsigned values would not survive a detour through the signed type of the same width:
// 4000000000 is above the Int32 maximum of 2147483647, and 18000000000000000000 is above the Int64
// maximum of about 9.22e18.
TEST(ValuesTest, EveryPlainTypeHasItsOwnBuiltinTypeBothWays) {
  const std::vector<std::pair<Value, BuiltinType>> cases = {
      {true, BuiltinType::Boolean},
      {int8_t{-8}, BuiltinType::SByte},
      {uint8_t{8}, BuiltinType::Byte},
      {int16_t{-16}, BuiltinType::Int16},
      {uint16_t{16}, BuiltinType::UInt16},
      {int32_t{-32}, BuiltinType::Int32},
      {uint32_t{4000000000u}, BuiltinType::UInt32},
      {int64_t{-64}, BuiltinType::Int64},
      {uint64_t{18000000000000000000ull}, BuiltinType::UInt64},
      {1.5f, BuiltinType::Float},
      {2.25, BuiltinType::Double},
      {std::string("text"), BuiltinType::String},
  };
  for (const auto& [value, type] : cases) {
    SCOPED_TRACE(TypeName(value));
    auto variant = ToVariant(value);
    ASSERT_TRUE(variant) << variant.error();
    EXPECT_EQ(variant.value().Type(), type);
    // Ties the two naming functions together: the name given for a plain value has to be the OPC
    // UA name of the type it is sent as.
    EXPECT_EQ(opcua::BuiltinTypeName(type), TypeName(value));
    EXPECT_EQ(FromVariant(variant.value()), value);
  }
  // Typed: the same number in another type is another value.
  EXPECT_NE(Value(uint16_t{10}), Value(int16_t{10}));
}

TEST(ValuesTest, OtherServerValuesKeepTheirTypeNameAndText) {
  auto date =
      opcua::DateTime::FromTimePoint(std::chrono::sys_days{std::chrono::year{2024} / 5 / 1});
  EXPECT_EQ(FromVariant(opcua::Variant(date)),
            Value(OtherValue{"DateTime", "2024-05-01T00:00:00.0000000Z"}));
  // An array is kept only as text, with its element type in the name: two Int16 elements become
  // "[]Int16" and "[1 2]".
  auto array = opcua::Variant::Array(BuiltinType::Int16,
                                     {opcua::Scalar(int16_t{1}), opcua::Scalar(int16_t{2})});
  ASSERT_TRUE(array);
  EXPECT_EQ(FromVariant(array.value()), Value(OtherValue{"[]Int16", "[1 2]"}));
  // An empty variant gives no value at all, not an OtherValue with empty text.
  EXPECT_EQ(FromVariant(opcua::Variant()), std::nullopt);

  // Nothing to send for them.
  auto back = ToVariant(OtherValue{"DateTime", "2024-05-01T00:00:00Z"});
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Text(), "a value of type DateTime has no OPC UA data type");
}

}  // namespace
}  // namespace plc
