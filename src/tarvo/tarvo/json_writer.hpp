#pragma once
// The protocol's JSON writer: compact text, keys in the order written, and inside strings the
// characters <, > and & escaped as \u003c, \u003e and \u0026 (as are U+2028 and U+2029), so the
// text is safe to embed anywhere. Bytes that are not UTF-8 are written as U+FFFD.
// Thread-safety: one writer per thread.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace tarvo {

class JsonWriter {
 public:
  // Nesting accepted in any-JSON values; deeper values make the writer fail.
  static constexpr int kMaxDepth = 256;

  // Appends to `out`, which must be empty.
  explicit JsonWriter(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject() { out_.push_back('}'); }
  void BeginArray();
  void EndArray() { out_.push_back(']'); }
  void Key(std::string_view key);
  void String(std::string_view text);
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  // Shortest text that reads back as the same number; non-finite numbers as null.
  void Double(double value);
  void Bool(bool value);
  void Null();
  // Any JSON value as it is (object keys in their sorted order).
  void Value(const nlohmann::json& value);

  bool Failed() const { return !error_.empty(); }
  const std::string& Error() const { return error_; }

 private:
  void separate();
  void value(const nlohmann::json& value, int depth);
  void escaped(std::string_view text);

  std::string& out_;
  std::string error_;
};

// A JSON value in its plain text form, as error texts print it: text as it is, numbers in
// shortest form, null as <nil>, true/false, and arrays and objects as compact JSON.
std::string FormatPlainValue(const nlohmann::json& value);

}  // namespace tarvo
