/*
 * Reads plain JSON values into fields, finds object keys and decides single rules on text and
 * numbers. The record templates call findKey for each field, then the reader for the member's
 * type, which on failure leaves its text in the context. Validation later calls checkRule, which
 * hands numeric limits to compareRule.
 */
#include "tarvo/tarvo/record_io.hpp"

#include <cmath>
#include <limits>

#include "common/utf8.hpp"

namespace tarvo::schema {

bool readJsonValue(const nlohmann::json& j, std::string& out, ReadContext& ctx) {
  if (!j.is_string()) return ctx.TypeMismatch(j, "string");
  out = j.get_ref<const std::string&>();
  return true;
}

bool readJsonValue(const nlohmann::json& j, std::int32_t& out, ReadContext& ctx) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  switch (j.type()) {
    case nlohmann::json::value_t::number_integer: {
      const auto v = j.get<std::int64_t>();
      if (v < kMin || v > kMax) return ctx.NotWholeNumber(j);
      out = static_cast<std::int32_t>(v);
      return true;
    }
    // The JSON parser stores 5 as unsigned and -5 as signed, so both cases are needed. Comparing
    // as unsigned keeps large values such as 3000000000 from wrapping before they are refused.
    case nlohmann::json::value_t::number_unsigned: {
      const auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(kMax)) return ctx.NotWholeNumber(j);
      out = static_cast<std::int32_t>(v);
      return true;
    }
    case nlohmann::json::value_t::number_float: {
      // 5.0 or 1e2 are whole numbers; 3.5 is not.
      const double d = j.get<double>();
      // The negated range test also refuses NaN, for which every comparison is false. It must pass
      // before the cast, which is undefined for a double out of range.
      if (!(d >= kMin && d <= kMax) || d != std::trunc(d)) return ctx.NotWholeNumber(j);
      out = static_cast<std::int32_t>(d);
      return true;
    }
    default:
      return ctx.TypeMismatch(j, "number");
  }
}

bool readJsonValue(const nlohmann::json& j, bool& out, ReadContext& ctx) {
  if (!j.is_boolean()) return ctx.TypeMismatch(j, "boolean");
  out = j.get<bool>();
  return true;
}

bool readJsonValue(const nlohmann::json& j, nlohmann::json& out, ReadContext&) {
  out = j;
  return true;
}

namespace {

// Only A to Z are folded; other bytes, including those of multi-byte characters, must match
// exactly.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const nlohmann::json* findKey(const nlohmann::json::object_t& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) return &it->second;
  // Without an exact match the first folded match in the object's key order wins: for "id", "ID"
  // comes before "Id".
  for (const auto& [k, v] : object) {
    if (equalFoldAscii(k, key)) return &v;
  }
  return nullptr;
}

bool compareRule(const Rule& rule, std::int64_t n) {
  switch (rule.kind) {
    case RuleKind::Max:
      return n <= rule.param;
    case RuleKind::Min:
      return n >= rule.param;
    case RuleKind::Gt:
      return n > rule.param;
    case RuleKind::Gte:
      return n >= rule.param;
    case RuleKind::Lt:
      return n < rule.param;
    case RuleKind::Lte:
      return n <= rule.param;
    case RuleKind::Eq:
      return n == rule.param;
    default:
      return false;
  }
}

bool checkRule(const Rule& rule, const std::string& v) {
  // Limits count code points, not bytes: max(20) accepts twenty two-byte characters, 40 bytes in
  // all.
  if (rule.HasParam()) return compareRule(rule, static_cast<std::int64_t>(common::RuneCount(v)));
  switch (rule.kind) {
    case RuleKind::Uri:
      return IsRequestUri(v);
    case RuleKind::Custom:
      // A named rule without a check function fails the value instead of calling a null pointer.
      return rule.custom.check != nullptr && rule.custom.check(v);
    default:
      return false;
  }
}

bool checkRule(const Rule& rule, const std::int32_t& v) {
  return rule.HasParam() && compareRule(rule, v);
}

}  // namespace tarvo::schema
