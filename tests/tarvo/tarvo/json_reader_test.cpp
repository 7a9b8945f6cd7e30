// The strict JSON reader behind frame decoding.

#include "tarvo/tarvo/json_reader.hpp"

#include <gtest/gtest.h>

namespace tarvo::testing {
namespace {

using json = nlohmann::json;

TEST(JsonReader, ReadsValuesAsNlohmannWould) {
  const std::string texts[] = {
      R"( [ 1 , -2 , 0 , -0 , 3.25 , 1e2 , -1.5E-3 , 18446744073709551615 ] )",
      R"({"a":{"b":[true,false,null]},"":"","c":"x"})",
      R"(["\"\\\/\b\f\n\r\t","\u0041\u00e9\u20ac","\ud83d\ude00","Grüße"])",
      "\t\r\n{}\n",
      R"([123456789012345678901234567890, -123456789012345678901234567890])",
      R"([1e-400])",
  };
  for (const auto& text : texts) {
    auto v = ParseJson(text, 64);
    ASSERT_TRUE(v) << text << ": " << v.error();
    EXPECT_EQ(v.value(), json::parse(text)) << text;
  }
  // Number kinds decide how whole-number fields read them.
  auto v = ParseJson("[5,-5,5.0,99999999999999999999]", 8);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v.value()[0].is_number_unsigned());
  EXPECT_TRUE(v.value()[1].is_number_integer() && !v.value()[1].is_number_unsigned());
  EXPECT_TRUE(v.value()[2].is_number_float());
  EXPECT_TRUE(v.value()[3].is_number_float());
  // A repeated member keeps its last value.
  EXPECT_EQ(ParseJson(R"({"k":1,"k":2})", 8).value(), json::parse(R"({"k":2})"));
}

TEST(JsonReader, RefusesWhatIsNotStrictJson) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of input at offset 0"},
      {"[1,]", "unexpected character ']' at offset 3"},
      {"{\"a\" 1}", "expected ':' at offset 5"},
      {"{a:1}", "expected a member name at offset 1"},
      {"[1 2]", "expected ',' or ']' at offset 3"},
      {"{\"a\":1 \"b\":2}", "expected ',' or '}' at offset 7"},
      {"[01]", "expected ',' or ']' at offset 2"},
      {"[1.]", "invalid number at offset 3"},
      {"[-]", "invalid number at offset 2"},
      {"[+1]", "unexpected character '+' at offset 1"},
      {"[1e]", "invalid number at offset 3"},
      {"[NaN]", "unexpected character 'N' at offset 1"},
      {"[tru]", "invalid literal at offset 1"},
      {"[\"a\x01\"]", "control character in string at offset 3"},
      {"[\"\\x\"]", "invalid escape at offset 3"},
      {"[\"\\u12G4\"]", "invalid \\u escape at offset 4"},
      {"[\"\\udc00\"]", "lone low surrogate in \\u escape at offset 8"},
      {"[\"\\ud800x\"]", "high surrogate without its low surrogate at offset 8"},
      {"[\"\xed\xa0\x80\"]", "invalid UTF-8 in string at offset 2"},
      {"[\"abc", "unterminated string at offset 5"},
      {"[-1e999]", "number overflow at offset 1"},
      {"[1] [2]", "unexpected text after the value at offset 4"},
      {"/* */[1]", "unexpected character '/' at offset 0"},
      {std::string("[\0]", 3), "unexpected byte 0x00 at offset 1"},
  };
  for (const auto& [text, error] : cases) {
    auto v = ParseJson(text, 8);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().Text(), "json: " + error) << text;
  }
}

TEST(JsonReader, BoundsNesting) {
  EXPECT_TRUE(ParseJson(R"([{"a":[{}]}])", 4));
  auto v = ParseJson(R"([{"a":[{"b":1}]}])", 3);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "json: nesting deeper than 3 levels");
}

}  // namespace
}  // namespace tarvo::testing
