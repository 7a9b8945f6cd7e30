#pragma once
// Field tables of protocol records. Every record lists its fields once, next to its members, in
// the form of the message tables: the field name (used in validation paths), the JSON key, the
// member, when the key is written, and the validation rules in the order they are checked:
//
//   static constexpr auto Fields() {
//     using namespace tarvo::schema;
//     return Table(
//         //    field          JSON key       member                      written    rules
//         Field("ParentIdTag", "parentIdTag", &IdTagInfo::ParentIdTag,   OmitEmpty, omitempty,
//         max(20)), Field("Status",      "status",      &IdTagInfo::Status,        Always,
//         required, authorizationStatus16));
//   }
//
// The tables are plain constants; reading, writing and validation walk them (record_io.hpp).
// Thread-safety: constants.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>

namespace tarvo::schema {

// When a field's key is written: always (an absent value as null), or only when not empty.
enum class Written : std::uint8_t { Always, OmitEmpty };
inline constexpr Written Always = Written::Always;
inline constexpr Written OmitEmpty = Written::OmitEmpty;

enum class RuleKind : std::uint8_t {
  Required,
  OmitEmpty,
  Dive,
  Unique,
  Uri,
  Max,
  Min,
  Gt,
  Gte,
  Lt,
  Lte,
  Eq,
  Custom,
};

// Whether a field's text passes a named rule.
using Check = bool (*)(std::string_view value);

// A named rule decided by a check of the field's text: the enumerations and "errorCode".
struct CustomRule {
  std::string_view name;
  Check check = nullptr;
};

struct Rule {
  RuleKind kind = RuleKind::Required;
  std::int64_t param = 0;
  CustomRule custom{};

  constexpr Rule() = default;
  constexpr Rule(RuleKind k, std::int64_t p = 0) : kind(k), param(p) {}       // NOLINT
  constexpr Rule(const CustomRule& c) : kind(RuleKind::Custom), custom(c) {}  // NOLINT

  // The rule's name as failures report it: "max", "required", "authorizationStatus16".
  constexpr std::string_view Name() const {
    switch (kind) {
      case RuleKind::Required:
        return "required";
      case RuleKind::OmitEmpty:
        return "omitempty";
      case RuleKind::Dive:
        return "dive";
      case RuleKind::Unique:
        return "unique";
      case RuleKind::Uri:
        return "uri";
      case RuleKind::Max:
        return "max";
      case RuleKind::Min:
        return "min";
      case RuleKind::Gt:
        return "gt";
      case RuleKind::Gte:
        return "gte";
      case RuleKind::Lt:
        return "lt";
      case RuleKind::Lte:
        return "lte";
      case RuleKind::Eq:
        return "eq";
      case RuleKind::Custom:
        return custom.name;
    }
    return {};
  }
  // Whether the rule carries a number parameter (max=20).
  constexpr bool HasParam() const { return kind >= RuleKind::Max && kind <= RuleKind::Eq; }
};

// required: text not empty, number not 0, a value that may be absent present (an empty list is
// present). omitempty: skip the remaining rules when the field is empty. dive: the remaining rules
// apply to each element of a list, and records in it are checked by their own rules.
inline constexpr Rule required{RuleKind::Required};
inline constexpr Rule omitempty{RuleKind::OmitEmpty};
inline constexpr Rule dive{RuleKind::Dive};
inline constexpr Rule unique{RuleKind::Unique};
inline constexpr Rule uri{RuleKind::Uri};
// Text: length in code points; list: number of elements; whole number: its value.
constexpr Rule max(std::int64_t n) {
  return Rule(RuleKind::Max, n);
}
constexpr Rule min(std::int64_t n) {
  return Rule(RuleKind::Min, n);
}
constexpr Rule gt(std::int64_t n) {
  return Rule(RuleKind::Gt, n);
}
constexpr Rule gte(std::int64_t n) {
  return Rule(RuleKind::Gte, n);
}
constexpr Rule lt(std::int64_t n) {
  return Rule(RuleKind::Lt, n);
}
constexpr Rule lte(std::int64_t n) {
  return Rule(RuleKind::Lte, n);
}
constexpr Rule eq(std::int64_t n) {
  return Rule(RuleKind::Eq, n);
}

inline constexpr std::size_t kMaxRules = 6;

struct RuleList {
  std::array<Rule, kMaxRules> items{};
  std::size_t size = 0;
};

template <class R, class M>
struct FieldDesc {
  std::string_view name;
  std::string_view key;
  M R::*member;
  Written written;
  RuleList rules;
};

template <class R, class M, class... Rs>
constexpr FieldDesc<R, M> Field(std::string_view name, std::string_view key, M R::*member,
                                Written written, Rs... rules) {
  static_assert(sizeof...(Rs) <= kMaxRules, "too many rules on one field");
  return FieldDesc<R, M>{name, key, member, written, RuleList{{Rule(rules)...}, sizeof...(Rs)}};
}

template <class... F>
constexpr std::tuple<F...> Table(F... fields) {
  return std::tuple<F...>(fields...);
}

// The check of every enumeration: whether `value` is one of the texts of `Values` (an array of
// std::string_view), compared exactly and with letter case. An enumeration lists its values once,
// in that array, and names its rule beside it:
//
//   inline constexpr std::array ResetTypeValues{ResetTypeHard, ResetTypeSoft};
//   inline constexpr Check isValidResetType = IsOneOf<ResetTypeValues>;
//   inline constexpr CustomRule resetType16{"resetType16", isValidResetType};
template <const auto& Values>
constexpr bool IsOneOf(std::string_view value) {
  for (std::string_view v : Values) {
    if (v == value) return true;
  }
  return false;
}

}  // namespace tarvo::schema
