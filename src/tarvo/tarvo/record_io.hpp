#pragma once
// The engine behind the field tables (schema.hpp): reading records from parsed JSON, writing them
// as JSON, and checking their rules. Source files that define records include it and use
// TARVO_DEFINE_PAYLOAD; other code goes through the Payload hooks.
//
// Value types a field may have: text (std::string), whole number (std::int32_t), true/false,
// any JSON value (nlohmann::json, null meaning absent), a record, a date-time or another type with
// readJsonValue/writeJsonValue found by argument-dependent lookup, std::optional of any of these
// (may be absent), and std::optional<std::vector<...>> for lists (absent or present, maybe empty).
// Thread-safety: pure functions.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tarvo/tarvo/json_writer.hpp"
#include "tarvo/tarvo/payload.hpp"
#include "tarvo/tarvo/read_context.hpp"
#include "tarvo/tarvo/schema.hpp"
#include "tarvo/tarvo/validation.hpp"

namespace tarvo::schema {

template <class T>
concept Record = requires {
  T::Fields();
};

template <class T>
inline constexpr auto fieldsOf = T::Fields();

// ---- Reading. A missing key or null leaves the field as it is (empty in a fresh record).

bool readJsonValue(const nlohmann::json& j, std::string& out, ReadContext& ctx);
// 32-bit whole numbers only: a fraction or a value out of range fails.
bool readJsonValue(const nlohmann::json& j, std::int32_t& out, ReadContext& ctx);
bool readJsonValue(const nlohmann::json& j, bool& out, ReadContext& ctx);
bool readJsonValue(const nlohmann::json& j, nlohmann::json& out, ReadContext& ctx);
template <Record T>
bool readJsonValue(const nlohmann::json& j, T& out, ReadContext& ctx);
template <class T>
bool readJsonValue(const nlohmann::json& j, std::optional<T>& out, ReadContext& ctx);
template <class T>
bool readJsonValue(const nlohmann::json& j, std::vector<T>& out, ReadContext& ctx);

// The value under `key`: the exact key, else one equal to it without regard to ASCII letter case;
// nullptr when there is none.
const nlohmann::json* findKey(const nlohmann::json::object_t& object, std::string_view key);

// ---- Writing.

inline void writeJsonValue(JsonWriter& w, const std::string& v) {
  w.String(v);
}
inline void writeJsonValue(JsonWriter& w, const std::int32_t& v) {
  w.Int(v);
}
inline void writeJsonValue(JsonWriter& w, const bool& v) {
  w.Bool(v);
}
inline void writeJsonValue(JsonWriter& w, const nlohmann::json& v) {
  w.Value(v);
}
template <Record T>
void writeJsonValue(JsonWriter& w, const T& record);
template <class T>
void writeJsonValue(JsonWriter& w, const std::optional<T>& v);
template <class T>
void writeJsonValue(JsonWriter& w, const std::vector<T>& v);

// What "omitted when empty" leaves out: empty text, 0, false, an absent value, an absent or empty
// list, an absent JSON value. A present 0 or present empty text is written.
inline bool isEmptyForWrite(const std::string& v) {
  return v.empty();
}
inline bool isEmptyForWrite(const std::int32_t& v) {
  return v == 0;
}
inline bool isEmptyForWrite(const bool& v) {
  return !v;
}
inline bool isEmptyForWrite(const nlohmann::json& v) {
  return v.is_null();
}
template <class T>
bool isEmptyForWrite(const std::optional<T>& v) {
  return !v.has_value();
}
template <class T>
bool isEmptyForWrite(const std::optional<std::vector<T>>& v) {
  return !v.has_value() || v->empty();
}
template <class T>
bool isEmptyForWrite(const std::vector<T>& v) {
  return v.empty();
}
template <class T>
bool isEmptyForWrite(const T&) {
  return false;
}

// ---- Validation.

// What required and omitempty test: empty text, 0, false, an absent value or list, null. A present
// list counts as present even when it is empty.
inline bool isEmptyForRule(const std::string& v) {
  return v.empty();
}
inline bool isEmptyForRule(const std::int32_t& v) {
  return v == 0;
}
inline bool isEmptyForRule(const bool& v) {
  return !v;
}
inline bool isEmptyForRule(const nlohmann::json& v) {
  return v.is_null();
}
template <class T>
bool isEmptyForRule(const std::optional<T>& v) {
  return !v.has_value();
}
template <class T>
bool isEmptyForRule(const std::shared_ptr<T>& v) {
  return v == nullptr;
}
template <class T>
bool isEmptyForRule(const T&) {
  return false;
}

bool compareRule(const Rule& rule, std::int64_t n);
// Text: lengths in code points, uri, named rules. Whole numbers: their value. Lists: their size,
// unique. Every other combination fails, as does a rule on an absent value.
bool checkRule(const Rule& rule, const std::string& v);
bool checkRule(const Rule& rule, const std::int32_t& v);
// Whether no two elements are equal. Long lists are sorted (by reference) rather than compared
// pair by pair, so a list of a hundred thousand entries cannot stall the reader.
template <class T>
bool allDistinct(const std::vector<T>& v) {
  if constexpr (std::totally_ordered<T>) {
    if (v.size() > 16) {
      std::vector<const T*> sorted;
      sorted.reserve(v.size());
      for (const T& e : v) sorted.push_back(&e);
      std::sort(sorted.begin(), sorted.end(), [](const T* a, const T* b) { return *a < *b; });
      for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (*sorted[i - 1] == *sorted[i]) return false;
      }
      return true;
    }
  }
  for (std::size_t i = 0; i < v.size(); ++i) {
    for (std::size_t k = i + 1; k < v.size(); ++k) {
      if (v[i] == v[k]) return false;
    }
  }
  return true;
}

template <class T>
bool checkRule(const Rule& rule, const std::vector<T>& v) {
  if (rule.HasParam()) return compareRule(rule, static_cast<std::int64_t>(v.size()));
  if constexpr (std::equality_comparable<T>) {
    if (rule.kind == RuleKind::Unique) return allDistinct(v);
  }
  return false;
}
template <class T>
bool checkRule(const Rule& rule, const std::optional<T>& v) {
  return v.has_value() && checkRule(rule, *v);
}
template <class T>
bool checkRule(const Rule& rule, const std::optional<std::vector<T>>& v) {
  return v.has_value() ? checkRule(rule, *v) : checkRule(rule, std::vector<T>());
}
template <class T>
bool checkRule(const Rule&, const T&) {
  return false;
}

inline FieldValue failureValue(const std::string& v) {
  return v;
}
inline FieldValue failureValue(const std::int32_t& v) {
  return std::int64_t{v};
}
template <class T>
FieldValue failureValue(const std::optional<T>& v);
template <class T>
FieldValue failureValue(const T&) {
  return {};
}
template <class T>
FieldValue failureValue(const std::optional<T>& v) {
  return v.has_value() ? failureValue(*v) : FieldValue();
}

template <Record T>
void validateRecord(const T& record, ValidationContext& ctx);
template <class V>
void validateValue(ValidationContext& ctx, std::string_view name, std::int64_t index, const V& v,
                   const RuleList& rules, std::size_t from);

template <Record T>
void validateNested(ValidationContext& ctx, std::string_view name, std::int64_t index, const T& v) {
  ctx.Enter(name, index);
  validateRecord(v, ctx);
  ctx.Leave();
}
template <class T>
void validateNested(ValidationContext& ctx, std::string_view name, std::int64_t index,
                    const std::optional<T>& v);
template <std::derived_from<Payload> T>
void validateNested(ValidationContext& ctx, std::string_view name, std::int64_t index,
                    const std::shared_ptr<T>& v) {
  if (v == nullptr) return;
  ctx.Enter(name, index);
  v->ValidateFields(ctx);
  ctx.Leave();
}
template <class T>
void validateNested(ValidationContext&, std::string_view, std::int64_t, const T&) {}
template <class T>
void validateNested(ValidationContext& ctx, std::string_view name, std::int64_t index,
                    const std::optional<T>& v) {
  if (v.has_value()) validateNested(ctx, name, index, *v);
}

template <class T>
void diveInto(ValidationContext& ctx, std::string_view name, const std::vector<T>& v,
              const RuleList& rules, std::size_t from) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    validateValue(ctx, name, static_cast<std::int64_t>(i), v[i], rules, from);
  }
}
template <class T>
void diveInto(ValidationContext& ctx, std::string_view name, const std::optional<T>& v,
              const RuleList& rules, std::size_t from) {
  if (v.has_value()) diveInto(ctx, name, *v, rules, from);
}
template <class T>
void diveInto(ValidationContext&, std::string_view, const T&, const RuleList&, std::size_t) {}

// Applies rules[from..] to one value: the first failing rule is reported and ends the field's
// checks; a present record is then checked by its own rules.
template <class V>
void validateValue(ValidationContext& ctx, std::string_view name, std::int64_t index, const V& v,
                   const RuleList& rules, std::size_t from) {
  for (std::size_t i = from; i < rules.size; ++i) {
    const Rule& rule = rules.items[i];
    switch (rule.kind) {
      case RuleKind::OmitEmpty:
        if (isEmptyForRule(v)) return;
        break;
      case RuleKind::Required:
        if (isEmptyForRule(v)) {
          ctx.Report(name, index, rule, failureValue(v));
          return;
        }
        break;
      case RuleKind::Dive:
        diveInto(ctx, name, v, rules, i + 1);
        return;
      default:
        if (!checkRule(rule, v)) {
          ctx.Report(name, index, rule, failureValue(v));
          return;
        }
        break;
    }
  }
  validateNested(ctx, name, index, v);
}

// Checks every field in table order, then the record-level check (a static
// `ValidateRecord(const T&, ValidationContext&)` of the record), if it has one.
template <Record T>
void validateRecord(const T& record, ValidationContext& ctx) {
  std::apply(
      [&](const auto&... f) {
        (validateValue(ctx, f.name, -1, record.*f.member, f.rules, 0), ...);
      },
      fieldsOf<T>);
  if constexpr (requires { T::ValidateRecord(record, ctx); }) T::ValidateRecord(record, ctx);
}

// ---- Definitions of the reading and writing templates.

template <class R, class M>
bool readField(const nlohmann::json::object_t& object, const FieldDesc<R, M>& f, R& record,
               ReadContext& ctx) {
  const nlohmann::json* v = findKey(object, f.key);
  if (v == nullptr || v->is_null()) return true;
  ctx.PushKey(f.key);
  const bool ok = readJsonValue(*v, record.*f.member, ctx);
  ctx.Pop();
  return ok;
}

template <Record T>
bool readJsonValue(const nlohmann::json& j, T& out, ReadContext& ctx) {
  if (!j.is_object()) return ctx.TypeMismatch(j, "object");
  const auto& object = j.get_ref<const nlohmann::json::object_t&>();
  return std::apply([&](const auto&... f) { return (readField(object, f, out, ctx) && ...); },
                    fieldsOf<T>);
}

template <class T>
bool readJsonValue(const nlohmann::json& j, std::optional<T>& out, ReadContext& ctx) {
  if (j.is_null()) {
    out.reset();
    return true;
  }
  out.emplace();
  return readJsonValue(j, *out, ctx);
}

template <class T>
bool readJsonValue(const nlohmann::json& j, std::vector<T>& out, ReadContext& ctx) {
  if (!j.is_array()) return ctx.TypeMismatch(j, "array");
  const auto& items = j.get_ref<const nlohmann::json::array_t&>();
  out.clear();
  // Room grows as the elements read, not by the list's length up front: a long list whose first
  // element is of the wrong type costs little. It grows by doubling, and straight to the whole
  // list once that is at most four times as much, so the last step copies at most half of it.
  const std::size_t n = items.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (out.size() == out.capacity()) {
      out.reserve(out.capacity() >= n / 4 ? n : std::max<std::size_t>(2 * out.capacity(), 4));
    }
    out.emplace_back();
    if (items[i].is_null()) continue;
    ctx.PushIndex(i);
    const bool ok = readJsonValue(items[i], out.back(), ctx);
    ctx.Pop();
    if (!ok) return false;
  }
  return true;
}

template <class R, class M>
void writeField(JsonWriter& w, const FieldDesc<R, M>& f, const R& record) {
  const M& v = record.*f.member;
  if (f.written == Written::OmitEmpty && isEmptyForWrite(v)) return;
  w.Key(f.key);
  writeJsonValue(w, v);
}

template <Record T>
void writeJsonValue(JsonWriter& w, const T& record) {
  w.BeginObject();
  std::apply([&](const auto&... f) { (writeField(w, f, record), ...); }, fieldsOf<T>);
  w.EndObject();
}

template <class T>
void writeJsonValue(JsonWriter& w, const std::optional<T>& v) {
  if (v.has_value()) {
    writeJsonValue(w, *v);
  } else {
    w.Null();
  }
}

template <class T>
void writeJsonValue(JsonWriter& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const T& e : v) writeJsonValue(w, e);
  w.EndArray();
}

}  // namespace tarvo::schema

// Defines the hooks declared by TARVO_PAYLOAD from the record's field table.
#define TARVO_DEFINE_PAYLOAD(Type)                                                \
  void Type::WriteJson(::tarvo::JsonWriter& writer) const {                       \
    ::tarvo::schema::writeJsonValue(writer, *this);                               \
  }                                                                               \
  bool Type::ReadJson(const ::nlohmann::json& value, ::tarvo::ReadContext& ctx) { \
    return ::tarvo::schema::readJsonValue(value, *this, ctx);                     \
  }                                                                               \
  void Type::ValidateFields(::tarvo::ValidationContext& ctx) const {              \
    ::tarvo::schema::validateRecord(*this, ctx);                                  \
  }
