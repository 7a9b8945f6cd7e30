#pragma once
// OPC UA binary encoding of the built-in types. Thread-safety: an Encoder or Decoder belongs to one
// thread; the free functions are pure.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/result.hpp"
#include "opcua/types.hpp"

namespace opcua {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Appends little-endian values to a byte buffer.
class Encoder {
 public:
  explicit Encoder(Bytes& out) : out_(out) {}

  void Boolean(bool v) { U8(v ? 1 : 0); }
  void U8(uint8_t v) { out_.push_back(v); }
  void I8(int8_t v) { U8(static_cast<uint8_t>(v)); }
  void U16(uint16_t v) { Little(v); }
  void I16(int16_t v) { Little(static_cast<uint16_t>(v)); }
  void U32(uint32_t v) { Little(v); }
  void I32(int32_t v) { Little(static_cast<uint32_t>(v)); }
  void U64(uint64_t v) { Little(v); }
  void I64(int64_t v) { Little(static_cast<uint64_t>(v)); }
  void F32(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    U32(u);
  }
  void F64(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    U64(u);
  }
  void Raw(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Raw(std::string_view s) { Raw(AsBytes(s)); }
  // A length-prefixed String or ByteString. The empty one is sent as null (length -1): in
  // protocol fields empty means absent, and servers read an empty index range, for one, as a
  // range that selects nothing.
  void String(std::string_view s);
  void ByteString(std::string_view b) { String(b); }
  // A String that is a value in its own right: the empty text is sent with length 0.
  void StringValue(std::string_view s);
  // A null String or ByteString (length -1).
  void Null() { I32(-1); }

  size_t Size() const { return out_.size(); }
  Bytes& Buffer() { return out_; }
  // Overwrites four bytes at `at` (a length field written before its contents were known).
  void PatchU32(size_t at, uint32_t v);

 private:
  template <class U>
  void Little(U v) {
    uint8_t b[sizeof(U)];
    for (size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    out_.insert(out_.end(), b, b + sizeof(U));
  }
  Bytes& out_;
};

// Bounds that a decoder keeps whatever the input says, so a hostile peer cannot make it allocate
// far beyond the size of the message itself or recurse without end.
struct DecodeLimits {
  size_t maxDepth = 32;               // nesting of variants, data values, diagnostic infos
  size_t maxArrayElements = 1 << 16;  // array elements in one message, all arrays together
  // Memory that the arrays of one message may reserve before their elements have decoded, all
  // arrays together: a fixed allowance and so much per byte of the message. Beyond it an array
  // grows as its elements decode, so a length that the elements do not live up to costs no more
  // than this. The allowance covers the arrays of everyday responses; eight bytes per byte cover
  // arrays of every structure whose smallest encoding is an eighth of its size in memory or more,
  // and elements that carry values and timestamps.
  size_t reserveBytes = 4096;
  size_t reservePerByte = 8;
};

// Reads little-endian values. A read past the end or an invalid value marks the decoder failed;
// later reads then return zero values, so a caller checks Ok() once at the end.
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> in, DecodeLimits limits = {})
      : in_(in),
        limits_(limits),
        reserveBudget_(limits.reserveBytes + limits.reservePerByte * in.size()) {}

  bool Boolean() { return U8() != 0; }
  uint8_t U8();
  int8_t I8() { return static_cast<int8_t>(U8()); }
  uint16_t U16() { return Little<uint16_t>(); }
  int16_t I16() { return static_cast<int16_t>(Little<uint16_t>()); }
  uint32_t U32() { return Little<uint32_t>(); }
  int32_t I32() { return static_cast<int32_t>(Little<uint32_t>()); }
  uint64_t U64() { return Little<uint64_t>(); }
  int64_t I64() { return static_cast<int64_t>(Little<uint64_t>()); }
  float F32() {
    uint32_t u = U32();
    float v;
    std::memcpy(&v, &u, 4);
    return v;
  }
  double F64() {
    uint64_t u = U64();
    double v;
    std::memcpy(&v, &u, 8);
    return v;
  }
  // The next n bytes, or an empty span (and failure) when fewer are left.
  std::span<const uint8_t> Raw(size_t n);
  // String and ByteString: null and empty both give "".
  std::string String();
  std::string ByteString() { return String(); }
  // An array length: -1 (null) gives 0. Fails on other negative lengths, on lengths whose
  // elements, at `minElementSize` encoded bytes each, cannot fit into the rest of the input, and
  // on lengths that exceed the element budget.
  size_t ArrayLength(size_t minElementSize = 1);
  // How many of an array's `n` elements of `elementSize` bytes to reserve before they decode: as
  // many as the message's reservation budget still allows.
  size_t Reservation(size_t n, size_t elementSize);

  bool Ok() const { return ok_; }
  void Fail(std::string_view why);
  const std::string& FailReason() const { return reason_; }
  size_t Remaining() const { return in_.size() - pos_; }
  size_t Position() const { return pos_; }

  // Nesting guard for recursive types; Enter() fails the decoder beyond the depth limit.
  bool Enter();
  void Leave() { --depth_; }

 private:
  template <class U>
  U Little() {
    if (!ok_ || Remaining() < sizeof(U)) {
      Fail("unexpected end of message");
      return 0;
    }
    U v = 0;
    for (size_t i = 0; i < sizeof(U); ++i)
      v |= static_cast<U>(static_cast<U>(in_[pos_ + i]) << (8 * i));
    pos_ += sizeof(U);
    return v;
  }

  std::span<const uint8_t> in_;
  DecodeLimits limits_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  size_t elements_ = 0;
  size_t reserveBudget_;
  bool ok_ = true;
  std::string reason_;
};

// Encode and Decode for every built-in type. Encoders never fail; decoders mark the decoder failed.
void Encode(Encoder& e, bool v);
void Encode(Encoder& e, int8_t v);
void Encode(Encoder& e, uint8_t v);
void Encode(Encoder& e, int16_t v);
void Encode(Encoder& e, uint16_t v);
void Encode(Encoder& e, int32_t v);
void Encode(Encoder& e, uint32_t v);
void Encode(Encoder& e, int64_t v);
void Encode(Encoder& e, uint64_t v);
void Encode(Encoder& e, float v);
void Encode(Encoder& e, double v);
void Encode(Encoder& e, const std::string& v);
void Encode(Encoder& e, DateTime v);
void Encode(Encoder& e, const Guid& v);
void Encode(Encoder& e, const ByteString& v);
void Encode(Encoder& e, const XmlElement& v);
void Encode(Encoder& e, const NodeId& v);
void Encode(Encoder& e, const ExpandedNodeId& v);
void Encode(Encoder& e, StatusCode v);
void Encode(Encoder& e, const QualifiedName& v);
void Encode(Encoder& e, const LocalizedText& v);
void Encode(Encoder& e, const ExtensionObject& v);
void Encode(Encoder& e, const DataValue& v);
void Encode(Encoder& e, const Variant& v);
void Encode(Encoder& e, const DiagnosticInfo& v);

void Decode(Decoder& d, bool& v);
void Decode(Decoder& d, int8_t& v);
void Decode(Decoder& d, uint8_t& v);
void Decode(Decoder& d, int16_t& v);
void Decode(Decoder& d, uint16_t& v);
void Decode(Decoder& d, int32_t& v);
void Decode(Decoder& d, uint32_t& v);
void Decode(Decoder& d, int64_t& v);
void Decode(Decoder& d, uint64_t& v);
void Decode(Decoder& d, float& v);
void Decode(Decoder& d, double& v);
void Decode(Decoder& d, std::string& v);
void Decode(Decoder& d, DateTime& v);
void Decode(Decoder& d, Guid& v);
void Decode(Decoder& d, ByteString& v);
void Decode(Decoder& d, XmlElement& v);
void Decode(Decoder& d, NodeId& v);
void Decode(Decoder& d, ExpandedNodeId& v);
void Decode(Decoder& d, StatusCode& v);
void Decode(Decoder& d, QualifiedName& v);
void Decode(Decoder& d, LocalizedText& v);
void Decode(Decoder& d, ExtensionObject& v);
void Decode(Decoder& d, DataValue& v);
void Decode(Decoder& d, Variant& v);
void Decode(Decoder& d, DiagnosticInfo& v);

// Structures list their fields once, in wire order, with OPCUA_FIELDS(a, b, c); encoding and
// decoding follow that list.
#define OPCUA_FIELDS(...)       \
  using IsStructure = void;     \
  template <class V>            \
  decltype(auto) Visit(V&& v) { \
    return v(__VA_ARGS__);      \
  }

template <class T>
concept Structure = requires {
  typename T::IsStructure;
};

// Enumerations travel as Int32.
template <class E>
requires std::is_enum_v<E>
void Encode(Encoder& e, E v) {
  e.I32(static_cast<int32_t>(v));
}
template <class E>
requires std::is_enum_v<E>
void Decode(Decoder& d, E& v) {
  v = static_cast<E>(d.I32());
}

template <class T>
void Encode(Encoder& e, const std::vector<T>& v);
template <class T>
void Decode(Decoder& d, std::vector<T>& v);

// The fewest bytes that encode a value of type T (a null string, the two-byte node id, an empty
// mask): the bound that tells whether an array length can be true of the bytes left.
template <class T>
constexpr size_t MinEncodedSize();

namespace detail {
template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;
template <class T>
inline constexpr bool kUnknownType = false;

// Adds up the smallest encodings of a structure's fields, as a type.
struct FieldsMinSize {
  template <class... F>
  auto operator()(F&...) const
      -> std::integral_constant<size_t, (MinEncodedSize<std::remove_cvref_t<F>>() + ... + 0)> {
    return {};
  }
};
}  // namespace detail

template <class T>
constexpr size_t MinEncodedSize() {
  if constexpr (std::is_enum_v<T>) {
    return 4;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return sizeof(T);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, ByteString> ||
                       std::is_same_v<T, XmlElement> || std::is_same_v<T, StatusCode> ||
                       detail::kIsVector<T>) {
    return 4;  // a length or a code
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return 8;
  } else if constexpr (std::is_same_v<T, Guid>) {
    return 16;
  } else if constexpr (std::is_same_v<T, NodeId> || std::is_same_v<T, ExpandedNodeId>) {
    return 2;
  } else if constexpr (std::is_same_v<T, QualifiedName>) {
    return 6;
  } else if constexpr (std::is_same_v<T, ExtensionObject>) {
    return 3;
  } else if constexpr (std::is_same_v<T, LocalizedText> || std::is_same_v<T, DataValue> ||
                       std::is_same_v<T, Variant> || std::is_same_v<T, DiagnosticInfo>) {
    return 1;  // the mask alone
  } else if constexpr (Structure<T>) {
    return decltype(std::declval<T&>().Visit(detail::FieldsMinSize{}))::value;
  } else {
    static_assert(detail::kUnknownType<T>, "no smallest encoding known for this type");
    return 0;
  }
}

// The capacity to grow a full array of capacity `c` to on its way to `n` elements: twice as much,
// or all `n` once that is at most four times as much, so that the last step copies at most half
// of the final size.
inline size_t GrownCapacity(size_t c, size_t n) {
  if (c >= n / 4) return n;
  return std::max<size_t>(2 * c, 4);
}

// Decodes the `n` elements of an array into `v` with `decodeOne(d, element)`. Reserves what the
// decoder's budget allows and grows, never past `n`, as the elements decode. On failure `v` is
// left empty.
template <class T, class DecodeOne>
void DecodeElements(Decoder& d, size_t n, std::vector<T>& v, DecodeOne&& decodeOne) {
  v.clear();
  if (n == 0) return;
  v.reserve(d.Reservation(n, sizeof(T)));
  for (size_t i = 0; i < n; ++i) {
    if (v.size() == v.capacity()) v.reserve(GrownCapacity(v.capacity(), n));
    decodeOne(d, v.emplace_back());
    if (!d.Ok()) {
      v.clear();
      return;
    }
  }
}

template <Structure T>
void Encode(Encoder& e, const T& v) {
  // Visit() only hands out references; encoding reads them.
  const_cast<T&>(v).Visit([&e](const auto&... field) { (Encode(e, field), ...); });
}
template <Structure T>
void Decode(Decoder& d, T& v) {
  v.Visit([&d](auto&... field) { (Decode(d, field), ...); });
}

// Arrays: Int32 length (-1 for null) and the elements.
template <class T>
void EncodeArray(Encoder& e, const std::vector<T>& v) {
  e.I32(static_cast<int32_t>(v.size()));
  for (const auto& x : v) Encode(e, x);
}

template <class T>
void DecodeArray(Decoder& d, std::vector<T>& v) {
  const size_t n = d.ArrayLength(MinEncodedSize<T>());
  DecodeElements(d, n, v, [](Decoder& dd, T& x) { Decode(dd, x); });
}

template <class T>
void Encode(Encoder& e, const std::vector<T>& v) {
  EncodeArray(e, v);
}
template <class T>
void Decode(Decoder& d, std::vector<T>& v) {
  DecodeArray(d, v);
}

// Encodes `v` into a fresh buffer.
template <class T>
Bytes EncodeToBytes(const T& v) {
  Bytes out;
  Encoder e(out);
  Encode(e, v);
  return out;
}

// Decodes one `T` that must fill `in` exactly.
template <class T>
common::Result<T> DecodeFromBytes(std::span<const uint8_t> in, DecodeLimits limits = {}) {
  Decoder d(in, limits);
  T v{};
  Decode(d, v);
  if (d.Ok() && d.Remaining() != 0) d.Fail("trailing bytes");
  if (!d.Ok()) return common::Errorf("decoding failed: {}", d.FailReason());
  return v;
}

}  // namespace opcua
