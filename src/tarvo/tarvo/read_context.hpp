#pragma once
// State of reading one record from JSON: where the reader is (for failure texts) and the failure.
// Thread-safety: one context per read.

#include <array>
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "tarvo/tarvo/json_reader.hpp"

namespace tarvo {

class ReadContext {
 public:
  // `record` names the record being read; failure texts start their paths with it. `escaped`,
  // when given, holds the text as written of the document's escaped strings (ParseJson).
  explicit ReadContext(std::string_view record, const EscapedStrings* escaped = nullptr)
      : record_(record), escaped_(escaped) {}

  // The characters between the quotes of a string value as they stand in the document: nullptr
  // when they equal the decoded text (no escape sequence, or the document is not known).
  const std::string* WrittenText(const nlohmann::json& text) const;

  void PushKey(std::string_view key) { push(Segment{key, 0, false}); }
  void PushIndex(std::size_t index) { push(Segment{{}, index, true}); }
  void Pop() { --depth_; }

  // Record a failure and return false, so readers can `return ctx.TypeMismatch(...)`.
  // "json: field <path>: expected <expected>, got <kind of value>"
  bool TypeMismatch(const nlohmann::json& got, std::string_view expected);
  // "json: field <path>: number <value> is not a 32-bit whole number"
  bool NotWholeNumber(const nlohmann::json& got);
  // A failure whose text stands as it is.
  bool Fail(std::string text);

  const std::string& Error() const { return error_; }

 private:
  struct Segment {
    std::string_view key;
    std::size_t index;
    bool isIndex;
  };
  static constexpr std::size_t kMaxPath = 32;

  void push(Segment s) {
    if (depth_ < kMaxPath) path_[depth_] = s;
    ++depth_;
  }
  std::string path() const;

  std::string_view record_;
  const EscapedStrings* escaped_;
  std::array<Segment, kMaxPath> path_{};
  std::size_t depth_ = 0;
  std::string error_;
};

}  // namespace tarvo
