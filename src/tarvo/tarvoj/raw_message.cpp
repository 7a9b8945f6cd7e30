#include "tarvo/tarvoj/raw_message.hpp"

#include <fmt/format.h>

#include "tarvo/tarvo/read_context.hpp"

namespace tarvo::tarvoj {

namespace {

using json = nlohmann::json;

// Builds the value tree like the library's own DOM builder, but refuses deep nesting instead of
// recursing into it later.
class TreeBuilder {
 public:
  explicit TreeBuilder(json& root) : root_(root) { stack_.reserve(8); }

  bool null() { return add(nullptr); }
  bool boolean(bool v) { return add(v); }
  bool number_integer(json::number_integer_t v) { return add(v); }
  bool number_unsigned(json::number_unsigned_t v) { return add(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return add(v); }
  bool string(json::string_t& v) { return add(std::move(v)); }
  bool binary(json::binary_t&) {
    error_ = "json: binary values are not accepted";
    return false;
  }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool key(json::string_t& k) {
    slot_ = &stack_.back()->get_ref<json::object_t&>()[std::move(k)];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception& ex) {
    error_ = ex.what();
    // The library prefixes its texts with "[json.exception.parse_error.101] ".
    if (!error_.empty() && error_[0] == '[') {
      if (const auto end = error_.find("] "); end != std::string::npos) error_.erase(0, end + 2);
    }
    error_.insert(0, "json: ");
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  template <class V>
  json* place(V&& v) {
    if (stack_.empty()) {
      root_ = json(std::forward<V>(v));
      return &root_;
    }
    json* parent = stack_.back();
    if (parent->is_array()) {
      auto& items = parent->get_ref<json::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *slot_ = json(std::forward<V>(v));
    return slot_;
  }
  template <class V>
  bool add(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool open(json::value_t type) {
    if (stack_.size() >= kMaxJsonDepth) {
      error_ = fmt::format("json: nesting deeper than {} levels", kMaxJsonDepth);
      return false;
    }
    stack_.push_back(place(type));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  json& root_;
  std::vector<json*> stack_;
  json* slot_ = nullptr;
  std::string error_;
};

const json& emptyObject() {
  static const json empty = json::object();
  return empty;
}

template <class Record>
common::Result<std::shared_ptr<Record>> readPayload(const json& raw,
                                                    std::shared_ptr<Record> record) {
  ReadContext ctx(record->GetRecordName());
  if (!record->ReadJson(raw.is_null() ? emptyObject() : raw, ctx)) {
    return common::Error(ctx.Error());
  }
  return record;
}

}  // namespace

common::Result<RawMessage> ParseRawJsonMessage(std::string_view text) {
  json root;
  TreeBuilder builder(root);
  if (!json::sax_parse(text.begin(), text.end(), &builder)) {
    return common::Error(builder.error());
  }
  if (!root.is_array()) {
    return common::Errorf("json: a frame must be an array, got {}", root.type_name());
  }
  return std::move(root.get_ref<json::array_t&>());
}

common::Result<std::shared_ptr<tarvo::Request>> parseRawJsonRequest(const json& raw,
                                                                    const tarvo::Feature& feature) {
  return readPayload(raw, feature.NewRequest());
}

common::Result<std::shared_ptr<tarvo::Response>> parseRawJsonConfirmation(
    const json& raw, const tarvo::Feature& feature) {
  return readPayload(raw, feature.NewResponse());
}

}  // namespace tarvo::tarvoj
