/*
 * Turns built-in values into text and, for GUIDs and node ids, text back into values, converts
 * DateTime to and from the system clock, and checks array Variants as they are built.
 * NodeId::Parse splits off the namespace and hands the identifier to the decimal, GUID or base64
 * reader; NodeId::ToString goes the same way backwards. ScalarToString and Variant::ToString call
 * each other to print nested values. Parse errors come back as Results that quote the input, and
 * no state is kept between calls.
 */
#include "opcua/types.hpp"

#include <fmt/format.h>

#include <charconv>

#include "common/clock.hpp"

namespace opcua {

using common::Errorf;
using common::Result;

// The enum value is the index into the table, so the names must stay in the numeric order of
// BuiltinType. A number past the end gives "Unknown" instead of a read outside the array.
std::string_view BuiltinTypeName(BuiltinType type) {
  static constexpr std::string_view kNames[] = {
      "Null",          "Boolean",       "SByte",           "Byte",           "Int16",
      "UInt16",        "Int32",         "UInt32",          "Int64",          "UInt64",
      "Float",         "Double",        "String",          "DateTime",       "Guid",
      "ByteString",    "XmlElement",    "NodeId",          "ExpandedNodeId", "StatusCode",
      "QualifiedName", "LocalizedText", "ExtensionObject", "DataValue",      "Variant",
      "DiagnosticInfo"};
  auto i = static_cast<size_t>(type);
  return i < std::size(kNames) ? kNames[i] : std::string_view("Unknown");
}

// ---- DateTime

namespace {
// Ticks between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochTicks = 116444736000000000LL;
}  // namespace

DateTime DateTime::Now() {
  return FromTimePoint(common::SystemClock::now());
}

// Integer division drops whatever is finer than a tick. One second after the start of 1970 is
// 1000000000 ns, hence 10000000 ticks, and the result is 116444736010000000.
DateTime DateTime::FromTimePoint(common::SystemClock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return DateTime{ns / 100 + kUnixEpochTicks};
}

common::SystemClock::time_point DateTime::ToTimePoint() const {
  // Nanoseconds since 1970 in 64 bits reach from 1678 to 2262; clamp outside that.
  constexpr int64_t kMaxTicks = INT64_MAX / 100;
  int64_t since = ticks - kUnixEpochTicks;
  if (since > kMaxTicks) since = kMaxTicks;
  if (since < -kMaxTicks) since = -kMaxTicks;
  // The clamp has to precede this multiplication: the largest value it lets through,
  // 92233720368547758, becomes 9223372036854775800 and still fits. A DateTime of 0 ticks lies in
  // 1601, outside the range, and comes back as the lower bound.
  return common::SystemClock::time_point(std::chrono::duration_cast<common::SystemClock::duration>(
      std::chrono::nanoseconds(since * 100)));
}

std::string DateTime::ToString() const {
  using namespace std::chrono;
  auto tp = ToTimePoint();
  // floor, unlike a cast, keeps the remainder from going negative before 1970. One second before
  // the epoch gives the day 1969-12-31 and a remainder of 86399 s, printed as 23:59:59.
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  auto rest = duration_cast<nanoseconds>(tp - day).count();
  int64_t secs = rest / 1000000000;
  int64_t frac = (rest % 1000000000) / 100;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:07}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     secs / 3600, (secs / 60) % 60, secs % 60, frac);
}

// ---- Guid

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shifts in four bits per digit, so "1f" gives 1 and then 1 * 16 + 15 = 31. Sixteen digits fill
// `out`; Guid::Parse passes at most twelve. An empty text yields 0 and true, so the caller has to
// check the length.
bool ParseHex(std::string_view s, uint64_t& out) {
  out = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    out = out << 4 | static_cast<uint64_t>(d);
  }
  return true;
}
}  // namespace

Result<Guid> Guid::Parse(std::string_view text) {
  // 8-4-4-4-12 hexadecimal digits.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return Errorf("invalid GUID \"{}\"", text);
  }
  uint64_t a, b, c, d, e;
  if (!ParseHex(text.substr(0, 8), a) || !ParseHex(text.substr(9, 4), b) ||
      !ParseHex(text.substr(14, 4), c) || !ParseHex(text.substr(19, 4), d) ||
      !ParseHex(text.substr(24, 12), e)) {
    return Errorf("invalid GUID \"{}\"", text);
  }
  Guid g;
  g.data1 = static_cast<uint32_t>(a);
  g.data2 = static_cast<uint16_t>(b);
  g.data3 = static_cast<uint16_t>(c);
  // The last two groups are stored in the order they are written. "8d28" becomes 0x8d, 0x28; of
  // "b404dc7daf63" the loop takes 0xb4 first with a shift of 40 and 0x63 last with a shift of 0.
  g.data4[0] = static_cast<uint8_t>(d >> 8);
  g.data4[1] = static_cast<uint8_t>(d);
  for (int i = 0; i < 6; ++i) g.data4[2 + i] = static_cast<uint8_t>(e >> (8 * (5 - i)));
  return g;
}

std::string Guid::ToString() const {
  return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     data1, data2, data3, data4[0], data4[1], data4[2], data4[3], data4[4],
                     data4[5], data4[6], data4[7]);
}

// ---- base64 for opaque node ids

namespace {
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes three bytes as four characters and pads the last group with '='. "ABC" gives "QUJD", "A"
// alone gives "QQ==".
std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended over the bits of their
    // neighbours.
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                 static_cast<uint8_t>(in[i + 2]);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  if (i < in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Padding is optional, since trailing '=' are stripped first; one in the middle is refused as an
// unknown character, as are blanks and line breaks. Empty input decodes to an empty string, not to
// nullopt.
std::optional<std::string> Base64Decode(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    // Older bits run off the top of acc, while `bits` counts the unread ones at its low end, at
    // most 12. For "QQ", 16 and 16 make 0x410 with 12 bits; the upper eight give 0x41, "A", and
    // the four left over are dropped.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A single leftover character cannot encode a byte.
  if (bits >= 6) return std::nullopt;
  return out;
}

// Takes digits alone, so signs and blanks fail before from_chars runs. The type of `out` sets the
// range: as a uint16_t namespace index 65535 passes and 65536 fails.
template <class T>
bool ParseDecimal(std::string_view s, T& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}
}  // namespace

// ---- NodeId

bool NodeId::IsNull() const {
  if (ns != 0) return false;
  switch (Type()) {
    case IdType::Numeric:
      return std::get<uint32_t>(id) == 0;
    case IdType::String:
      return std::get<std::string>(id).empty();
    case IdType::Guid:
      return std::get<Guid>(id) == Guid{};
    case IdType::Opaque:
      return std::get<ByteString>(id).data.empty();
  }
  return false;
}

// Peels the text from the left. For "ns=2;i=85" the semicolon is at 4, "2" becomes the namespace,
// and "i=85" is left, whose first letter picks the reader for "85". Without "ns=" the namespace
// stays 0.
Result<NodeId> NodeId::Parse(std::string_view text) {
  if (text.empty()) return NodeId{};
  std::string_view rest = text;
  uint16_t ns = 0;
  if (rest.substr(0, 4) == "nsu=") {
    return Errorf("invalid node id \"{}\": namespace URIs are not supported", text);
  }
  if (rest.substr(0, 4) == "svr=") {
    return Errorf("invalid node id \"{}\": server indexes are not supported", text);
  }
  if (rest.substr(0, 3) == "ns=") {
    // The prefix "ns=" holds no semicolon, so semi is at least 3 and semi - 3 cannot wrap. "ns=;"
    // leaves an empty number, which ParseDecimal refuses.
    auto semi = rest.find(';');
    if (semi == std::string_view::npos || !ParseDecimal(rest.substr(3, semi - 3), ns)) {
      return Errorf("invalid node id \"{}\": bad namespace index", text);
    }
    rest.remove_prefix(semi + 1);
  }
  // Two characters are enough, so "s=" and "b=" with nothing behind them give an empty identifier;
  // "i=" and "g=" then fail in their own readers.
  if (rest.size() < 2 || rest[1] != '=') {
    return Errorf("invalid node id \"{}\": expected i=, s=, g= or b=", text);
  }
  std::string_view ident = rest.substr(2);
  switch (rest[0]) {
    case 'i': {
      uint32_t v = 0;
      if (!ParseDecimal(ident, v)) return Errorf("invalid node id \"{}\": bad number", text);
      return NodeId(ns, v);
    }
    case 's':
      return NodeId(ns, std::string(ident));
    case 'g': {
      auto g = Guid::Parse(ident);
      if (!g) return Errorf("invalid node id \"{}\": bad GUID", text);
      return NodeId(ns, g.value());
    }
    case 'b': {
      auto bytes = Base64Decode(ident);
      if (!bytes) return Errorf("invalid node id \"{}\": bad base64", text);
      return NodeId(ns, ByteString{std::move(*bytes)});
    }
    default:
      return Errorf("invalid node id \"{}\": expected i=, s=, g= or b=", text);
  }
}

std::string NodeId::ToString() const {
  std::string out;
  if (ns != 0) out = fmt::format("ns={};", ns);
  switch (Type()) {
    case IdType::Numeric:
      out += fmt::format("i={}", std::get<uint32_t>(id));
      break;
    case IdType::String:
      out += "s=";
      out += std::get<std::string>(id);
      break;
    case IdType::Guid:
      out += "g=" + std::get<Guid>(id).ToString();
      break;
    case IdType::Opaque:
      out += "b=" + Base64Encode(std::get<ByteString>(id).data);
      break;
  }
  return out;
}

// ---- Variant

Result<Variant> Variant::Array(BuiltinType type, std::vector<Scalar> elements,
                               std::vector<int32_t> dimensions) {
  if (type == BuiltinType::Null || static_cast<int>(type) > 25) {
    return Errorf("invalid array element type {}", static_cast<int>(type));
  }
  // One type for all elements is what lets Type() answer for the whole array. An empty array
  // passes and still carries its type.
  for (const auto& e : elements) {
    if (TypeOf(e) != type) {
      return Errorf("array of {} holds a {}", BuiltinTypeName(type), BuiltinTypeName(TypeOf(e)));
    }
  }
  if (!dimensions.empty()) {
    int64_t product = 1;
    for (int32_t d : dimensions) {
      if (d < 0) return Errorf("negative array dimension {}", d);
      product *= d;
      // Stopping here prevents overflow, since each multiplication by a 32-bit number starts from
      // 1 or from a product no larger than the count. With 6 elements, {2, 3} goes 2, 6 and fits;
      // {4, 3} goes 4, 12, stops and fails.
      if (product > static_cast<int64_t>(elements.size())) break;
    }
    if (product != static_cast<int64_t>(elements.size())) {
      return Errorf("array dimensions do not match its {} elements", elements.size());
    }
  }
  Variant v;
  v.isArray_ = true;
  v.arrayType_ = type;
  v.elements_ = std::move(elements);
  v.dimensions_ = std::move(dimensions);
  return v;
}

// The branch is picked at compile time for each alternative of Scalar. The final static_assert
// makes a new alternative without a branch fail to build.
std::string ScalarToString(const Scalar& s) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t>) {
          return fmt::format("{}", static_cast<int>(v));
        } else if constexpr (std::is_arithmetic_v<T>) {
          return fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, ByteString>) {
          std::string out = "[";
          for (size_t i = 0; i < v.data.size(); ++i) {
            if (i) out += ' ';
            out += fmt::format("{}", static_cast<uint8_t>(v.data[i]));
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, XmlElement>) {
          return v.xml;
        } else if constexpr (std::is_same_v<T, DateTime> || std::is_same_v<T, Guid> ||
                             std::is_same_v<T, NodeId> || std::is_same_v<T, StatusCode>) {
          return v.ToString();
        } else if constexpr (std::is_same_v<T, Box<ExpandedNodeId>>) {
          std::string out;
          if (v->serverIndex != 0) out += fmt::format("svr={};", v->serverIndex);
          if (!v->namespaceUri.empty()) out += fmt::format("nsu={};", v->namespaceUri);
          return out + v->node.ToString();
        } else if constexpr (std::is_same_v<T, QualifiedName>) {
          return v.ns == 0 ? v.name : fmt::format("{}:{}", v.ns, v.name);
        } else if constexpr (std::is_same_v<T, LocalizedText>) {
          return v.text;
        } else if constexpr (std::is_same_v<T, Box<ExtensionObject>>) {
          return fmt::format("{{{} {} bytes}}", v->typeId.ToString(), v->body.size());
        } else if constexpr (std::is_same_v<T, Box<DataValue>>) {
          // The status and the timestamps are left out, and a missing value looks the same as an
          // empty Variant.
          return v->value ? v->value->ToString() : "<nil>";
        } else if constexpr (std::is_same_v<T, Box<Variant>>) {
          return v->ToString();
        } else {
          static_assert(std::is_same_v<T, Box<DiagnosticInfo>>);
          return v->innerStatusCode ? v->innerStatusCode->ToString() : "{}";
        }
      },
      s);
}

// Elements are joined without quoting, so the strings "a b" and "c" print like "a", "b" and "c".
// An empty array gives "[]", and dimensions are not shown.
std::string Variant::ToString() const {
  if (!isArray_) return ScalarToString(scalar_);
  std::string out = "[";
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (i) out += ' ';
    out += ScalarToString(elements_[i]);
  }
  return out + "]";
}

}  // namespace opcua
