/*
 * Turns the reader's position into failure texts and finds strings as the document wrote them.
 * Keys and indexes pushed during reading form a path, which the failure methods render into the
 * one stored error.
 */
#include "tarvo/tarvo/read_context.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tarvo/tarvo/json_writer.hpp"

namespace tarvo {

const std::string* ReadContext::WrittenText(const nlohmann::json& text) const {
  if (escaped_ == nullptr || escaped_->empty() || !text.is_string()) return nullptr;
  // The key is the address of the string inside the value, so pass the parsed element itself, not
  // a copy.
  auto found = escaped_->find(&text.get_ref<const std::string&>());
  return found == escaped_->end() ? nullptr : &found->second;
}

std::string ReadContext::path() const {
  std::string p(record_);
  // Depth may exceed the array; only the first 32 segments are printed. Record "R" with "a", 2,
  // "b" gives "R.a[2].b".
  for (std::size_t i = 0; i < depth_ && i < kMaxPath; ++i) {
    if (path_[i].isIndex) {
      fmt::format_to(std::back_inserter(p), "[{}]", path_[i].index);
    } else {
      if (!p.empty()) p.push_back('.');
      p.append(path_[i].key);
    }
  }
  return p;
}

bool ReadContext::TypeMismatch(const nlohmann::json& got, std::string_view expected) {
  if (depth_ == 0) {
    error_ = fmt::format("json: {}: expected {}, got {}", record_, expected, got.type_name());
  } else {
    error_ = fmt::format("json: field {}: expected {}, got {}", path(), expected, got.type_name());
  }
  return false;
}

bool ReadContext::NotWholeNumber(const nlohmann::json& got) {
  error_ = fmt::format("json: field {}: number {} is not a 32-bit whole number", path(),
                       FormatPlainValue(got));
  return false;
}

bool ReadContext::Fail(std::string text) {
  error_ = std::move(text);
  return false;
}

}  // namespace tarvo
