/*
 * Appends JSON text to the caller's string, through calls for single tokens or through Value() for
 * a whole tree. No stack of open containers is kept: separate() decides on commas from the last
 * byte written, so callers must pair the Begin and End calls and put a Key before each object
 * member. Only value() can fail; it records the reason in error_ and may leave partial text
 * behind, so check Failed() before using the output.
 */
#include "tarvo/tarvo/json_writer.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace tarvo {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes written as they are inside strings.
constexpr std::array<bool, 256> kPlain = [] {
  // Bytes from 0x80 up stay false, which sends them through the UTF-8 decoding in escaped().
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

bool plainByte(unsigned char c) {
  return kPlain[c];
}

template <class Int>
void appendInt(std::string& out, Int value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

}  // namespace

// Every value or key follows '[', '{' or ':' directly, or needs a comma before it.
void JsonWriter::separate() {
  // Text inside strings cannot mislead this test, because a finished string ends in its closing
  // quote. In [1,2] the 1 follows the bracket and gets no comma, while the 2 follows a digit and
  // gets one.
  if (out_.empty()) return;
  const char last = out_.back();
  if (last != '[' && last != '{' && last != ':') out_.push_back(',');
}

void JsonWriter::BeginObject() {
  separate();
  out_.push_back('{');
}

void JsonWriter::BeginArray() {
  separate();
  out_.push_back('[');
}

void JsonWriter::Key(std::string_view key) {
  separate();
  escaped(key);
  out_.push_back(':');
}

void JsonWriter::String(std::string_view text) {
  separate();
  escaped(text);
}

void JsonWriter::Int(std::int64_t value) {
  separate();
  appendInt(out_, value);
}

void JsonWriter::Uint(std::uint64_t value) {
  separate();
  appendInt(out_, value);
}

void JsonWriter::Double(double value) {
  separate();
  if (!std::isfinite(value)) {
    out_ += "null";
    return;
  }
  // Negative zero compares equal to 0, so the sign bit has to be asked for separately.
  if (value == 0 && std::signbit(value)) {
    out_ += "-0.0";  // "-0" would read back as the integer 0
    return;
  }
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JsonWriter::Bool(bool value) {
  separate();
  out_ += value ? "true" : "false";
}

void JsonWriter::Null() {
  separate();
  out_ += "null";
}

void JsonWriter::Value(const nlohmann::json& v) {
  // Depth counts from this value, not from containers the caller has already opened.
  value(v, 0);
}

void JsonWriter::value(const nlohmann::json& v, int depth) {
  // After a failure, remaining siblings add no values, though enclosing loops still write keys and
  // closing brackets.
  if (Failed()) return;
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      Null();
      return;
    case T::boolean:
      Bool(v.get<bool>());
      return;
    case T::number_integer:
      Int(v.get<std::int64_t>());
      return;
    case T::number_unsigned:
      Uint(v.get<std::uint64_t>());
      return;
    case T::number_float:
      Double(v.get<double>());
      return;
    case T::string:
      String(v.get_ref<const std::string&>());
      return;
    case T::binary:
      error_ = "json: binary values cannot be written";
      return;
    case T::array:
    case T::object:
      break;
  }
  // Only arrays and objects get this far, so scalars are accepted at the deepest level: 256 nested
  // arrays pass and the 257th fails.
  if (depth >= kMaxDepth) {
    error_ = fmt::format("json: value nested deeper than {} levels", kMaxDepth);
    return;
  }
  if (v.is_array()) {
    BeginArray();
    for (const auto& e : v.get_ref<const nlohmann::json::array_t&>()) value(e, depth + 1);
    EndArray();
  } else {
    BeginObject();
    for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
      Key(k);
      value(e, depth + 1);
    }
    EndObject();
  }
}

void JsonWriter::escaped(std::string_view text) {
  // Room for the text and its two quotes; escapes may still make the string grow.
  out_.reserve(out_.size() + text.size() + 2);
  out_.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy the run of bytes that need no escape in one go.
    std::size_t j = i;
    while (j < text.size() && plainByte(static_cast<unsigned char>(text[j]))) ++j;
    out_.append(text.data() + i, j - i);
    i = j;
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t cp = 0;
      const std::size_t len = common::DecodeUtf8(text.substr(i), cp);
      if (len == 0) {
        out_ += "\\ufffd";
        // Skips a single byte, so decoding resumes at the very next one and each undecodable byte
        // gets its own replacement.
        ++i;
      } else if (cp == 0x2028 || cp == 0x2029) {
        out_ += cp == 0x2028 ? "\\u2028" : "\\u2029";
        i += len;
      } else {
        out_.append(text.data() + i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        out_ += "\\u00";
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 0xF]);
        break;
    }
    ++i;
  }
  out_.push_back('"');
}

// The plain forms apply to the outermost value only: within an array or object, strings are quoted
// and escaped, and null is written as null.
std::string FormatPlainValue(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    default:
      break;
  }
  std::string out;
  JsonWriter w(out);
  w.Value(value);
  // The reason stands in for the value, so callers get a text even when the writer fails.
  if (w.Failed()) return w.Error();
  return out;
}

}  // namespace tarvo
