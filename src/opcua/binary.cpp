/*
 * Converts values to and from the OPC UA binary encoding through overloaded Encode and Decode
 * functions, where composite types call the overloads of their parts. Fields have no names on the
 * wire, so both functions of a type must keep the same order and mask bits. Decode returns no
 * error: the first failure sticks in the Decoder, later reads give zero or empty values, and the
 * caller must ask Ok() before using a result. The Decoder also carries the limits on nesting and
 * array elements, which count across nested values.
 */
#include "opcua/binary.hpp"

namespace opcua {

// ---- Encoder

void Encoder::String(std::string_view s) {
  // Empty text goes out as null here, while StringValue writes a length of 0. Decoder::String
  // turns both into an empty string, so the difference matters to other readers of the message.
  if (s.empty()) {
    Null();
    return;
  }
  StringValue(s);
}

void Encoder::StringValue(std::string_view s) {
  // The prefix is a signed 32-bit number, so the text must be shorter than 2 GiB.
  I32(static_cast<int32_t>(s.size()));
  Raw(s);
}

// Overwrites four bytes that must already have been written, for values known only later, such as
// a length. The low byte goes first: 0x01020304 becomes 04 03 02 01.
void Encoder::PatchU32(size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) out_[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---- Decoder

uint8_t Decoder::U8() {
  // Testing ok_ first means that nothing more is consumed after a failure, even if bytes remain.
  if (!ok_ || Remaining() < 1) {
    Fail("unexpected end of message");
    return 0;
  }
  return in_[pos_++];
}

// Returns a view into the message, not a copy, so it lives no longer than the input. An empty view
// can mean n = 0 or a failure; Ok() tells which.
std::span<const uint8_t> Decoder::Raw(size_t n) {
  if (!ok_ || Remaining() < n) {
    Fail("unexpected end of message");
    return {};
  }
  auto s = in_.subspan(pos_, n);
  pos_ += n;
  return s;
}

std::string Decoder::String() {
  int32_t n = I32();
  // A length of -1 marks a null string, which is read as an empty one.
  if (!ok_ || n == -1) return {};
  // Must come before the cast to size_t, which would turn -2 into a huge length.
  if (n < 0) {
    Fail("negative string length");
    return {};
  }
  auto b = Raw(static_cast<size_t>(n));
  return std::string(AsText(b));
}

// Reads the length of an array and bounds it before anything is allocated. Null and failed arrays
// both give 0.
size_t Decoder::ArrayLength(size_t minElementSize) {
  int32_t n = I32();
  if (!ok_ || n == -1) return 0;
  if (n < 0) {
    Fail("negative array length");
    return 0;
  }
  // Dividing avoids the overflow that multiplying the length could cause. With 100 bytes left and
  // elements of at least 4 bytes, 25 elements pass and 26 fail.
  if (static_cast<size_t>(n) > Remaining() / std::max<size_t>(minElementSize, 1)) {
    Fail("array longer than the message");
    return 0;
  }
  // The sum runs over the arrays read by this decoder, so many small nested arrays hit the limit
  // just as one large array does.
  elements_ += static_cast<size_t>(n);
  if (elements_ > limits_.maxArrayElements) {
    Fail("too many array elements");
    return 0;
  }
  return static_cast<size_t>(n);
}

// Tells how many of `n` elements may be reserved ahead, and takes them off a budget shared by
// later calls. With 1000 left, n = 100 and elements of 24, it grants 41 and leaves 16, so the next
// such call gets 0. A smaller grant is not a failure.
size_t Decoder::Reservation(size_t n, size_t elementSize) {
  const size_t k = std::min(n, reserveBudget_ / std::max<size_t>(elementSize, 1));
  reserveBudget_ -= k * elementSize;
  return k;
}

void Decoder::Fail(std::string_view why) {
  // The first reason is kept, since later failures are mostly its consequences.
  if (ok_) {
    ok_ = false;
    reason_ = std::string(why);
  }
}

bool Decoder::Enter() {
  // The level is counted even when it is refused, so each Enter needs its Leave whatever it
  // returned.
  if (++depth_ > limits_.maxDepth) {
    Fail("nesting too deep");
    return false;
  }
  return true;
}

namespace {
// Leaves a nesting level when it goes out of scope.
class DepthGuard {
 public:
  explicit DepthGuard(Decoder& d) : d_(d), entered_(d.Enter()) {}
  // Leaves unconditionally, to match Enter, which counts refused levels too.
  ~DepthGuard() { d_.Leave(); }
  bool Ok() const { return entered_; }

 private:
  Decoder& d_;
  bool entered_;
};
}  // namespace

// ---- numbers and texts

void Encode(Encoder& e, bool v) {
  e.Boolean(v);
}
void Encode(Encoder& e, int8_t v) {
  e.I8(v);
}
void Encode(Encoder& e, uint8_t v) {
  e.U8(v);
}
void Encode(Encoder& e, int16_t v) {
  e.I16(v);
}
void Encode(Encoder& e, uint16_t v) {
  e.U16(v);
}
void Encode(Encoder& e, int32_t v) {
  e.I32(v);
}
void Encode(Encoder& e, uint32_t v) {
  e.U32(v);
}
void Encode(Encoder& e, int64_t v) {
  e.I64(v);
}
void Encode(Encoder& e, uint64_t v) {
  e.U64(v);
}
void Encode(Encoder& e, float v) {
  e.F32(v);
}
void Encode(Encoder& e, double v) {
  e.F64(v);
}
// Uses the form that writes empty text as null; EncodeScalar avoids this overload for strings
// inside a variant.
void Encode(Encoder& e, const std::string& v) {
  e.String(v);
}
void Encode(Encoder& e, DateTime v) {
  e.I64(v.ticks);
}
void Encode(Encoder& e, const ByteString& v) {
  e.ByteString(v.data);
}
void Encode(Encoder& e, const XmlElement& v) {
  e.String(v.xml);
}
void Encode(Encoder& e, StatusCode v) {
  e.U32(v.code);
}

// These overloads assign whatever the reader returns, so after a failure `v` holds a placeholder
// rather than its earlier value.
void Decode(Decoder& d, bool& v) {
  v = d.Boolean();
}
void Decode(Decoder& d, int8_t& v) {
  v = d.I8();
}
void Decode(Decoder& d, uint8_t& v) {
  v = d.U8();
}
void Decode(Decoder& d, int16_t& v) {
  v = d.I16();
}
void Decode(Decoder& d, uint16_t& v) {
  v = d.U16();
}
void Decode(Decoder& d, int32_t& v) {
  v = d.I32();
}
void Decode(Decoder& d, uint32_t& v) {
  v = d.U32();
}
void Decode(Decoder& d, int64_t& v) {
  v = d.I64();
}
void Decode(Decoder& d, uint64_t& v) {
  v = d.U64();
}
void Decode(Decoder& d, float& v) {
  v = d.F32();
}
void Decode(Decoder& d, double& v) {
  v = d.F64();
}
void Decode(Decoder& d, std::string& v) {
  v = d.String();
}
void Decode(Decoder& d, DateTime& v) {
  v.ticks = d.I64();
}
void Decode(Decoder& d, ByteString& v) {
  v.data = d.ByteString();
}
void Decode(Decoder& d, XmlElement& v) {
  v.xml = d.String();
}
void Decode(Decoder& d, StatusCode& v) {
  v.code = d.U32();
}

// ---- Guid

void Encode(Encoder& e, const Guid& v) {
  // Three integers followed by eight bytes in their stored order, 16 bytes in all.
  e.U32(v.data1);
  e.U16(v.data2);
  e.U16(v.data3);
  e.Raw(std::span<const uint8_t>(v.data4));
}

void Decode(Decoder& d, Guid& v) {
  v.data1 = d.U32();
  v.data2 = d.U16();
  v.data3 = d.U16();
  auto b = d.Raw(8);
  // After a failure Raw gives an empty view, and data4 then keeps its earlier content.
  if (b.size() == 8) std::copy(b.begin(), b.end(), v.data4.begin());
}

// ---- NodeId and ExpandedNodeId

namespace {
// Values of the low six bits of the encoding byte; the two high bits are left for the flags of an
// expanded node id.
enum NodeIdEncoding : uint8_t {
  kTwoByte = 0,
  kFourByte = 1,
  kNumeric = 2,
  kString = 3,
  kGuid = 4,
  kOpaque = 5,
};
constexpr uint8_t kExpandedServerIndex = 0x40;
constexpr uint8_t kExpandedNamespaceUri = 0x80;

// Writes the node id with `flags` or-ed into its encoding byte.
void EncodeNodeId(Encoder& e, const NodeId& v, uint8_t flags) {
  switch (v.Type()) {
    case IdType::Numeric: {
      uint32_t n = std::get<uint32_t>(v.id);
      // Takes the shortest form that fits. Namespace 0 with id 85 takes 2 bytes, namespace 2 with
      // id 1000 takes 4 (01 02 E8 03), and namespace 2 with id 70000 takes 7.
      if (v.ns == 0 && n <= 0xFF) {
        e.U8(kTwoByte | flags);
        e.U8(static_cast<uint8_t>(n));
      } else if (v.ns <= 0xFF && n <= 0xFFFF) {
        e.U8(kFourByte | flags);
        e.U8(static_cast<uint8_t>(v.ns));
        e.U16(static_cast<uint16_t>(n));
      } else {
        e.U8(kNumeric | flags);
        e.U16(v.ns);
        e.U32(n);
      }
      break;
    }
    case IdType::String:
      e.U8(kString | flags);
      e.U16(v.ns);
      // An empty identifier is written with length 0, not as null.
      e.StringValue(std::get<std::string>(v.id));
      break;
    case IdType::Guid:
      e.U8(kGuid | flags);
      e.U16(v.ns);
      Encode(e, std::get<Guid>(v.id));
      break;
    case IdType::Opaque:
      e.U8(kOpaque | flags);
      e.U16(v.ns);
      e.ByteString(std::get<ByteString>(v.id).data);
      break;
  }
}

// Expects the encoding byte without flags. An unknown value fails the decoder and leaves `v` as it
// was.
void DecodeNodeIdBody(Decoder& d, uint8_t encoding, NodeId& v) {
  switch (encoding) {
    case kTwoByte:
      v = NodeId(0, uint32_t{d.U8()});
      break;
    case kFourByte: {
      uint8_t ns = d.U8();
      v = NodeId(ns, uint32_t{d.U16()});
      break;
    }
    case kNumeric: {
      // The namespace is read in a statement of its own because C++ doesn't fix the order in which
      // call arguments are evaluated, and it comes first on the wire.
      uint16_t ns = d.U16();
      v = NodeId(ns, d.U32());
      break;
    }
    case kString: {
      uint16_t ns = d.U16();
      v = NodeId(ns, d.String());
      break;
    }
    case kGuid: {
      uint16_t ns = d.U16();
      Guid g;
      Decode(d, g);
      v = NodeId(ns, g);
      break;
    }
    case kOpaque: {
      uint16_t ns = d.U16();
      v = NodeId(ns, ByteString{d.ByteString()});
      break;
    }
    default:
      d.Fail("invalid node id encoding");
  }
}
}  // namespace

void Encode(Encoder& e, const NodeId& v) {
  EncodeNodeId(e, v, 0);
}

void Decode(Decoder& d, NodeId& v) {
  uint8_t enc = d.U8();
  // A failed read gives 0, which would otherwise be taken for the two-byte form and overwrite `v`.
  if (!d.Ok()) return;
  // The byte is passed unmasked, so a flag bit is an error in a plain node id: 0x81 fails here,
  // but is a four-byte id with a namespace URI when read as an ExpandedNodeId.
  DecodeNodeIdBody(d, enc, v);
}

void Encode(Encoder& e, const ExpandedNodeId& v) {
  // The flags must be known before the node id is written, since they share its first byte. The
  // optional parts follow the id, URI first and server index second.
  uint8_t flags = 0;
  if (!v.namespaceUri.empty()) flags |= kExpandedNamespaceUri;
  if (v.serverIndex != 0) flags |= kExpandedServerIndex;
  EncodeNodeId(e, v.node, flags);
  if (!v.namespaceUri.empty()) e.String(v.namespaceUri);
  if (v.serverIndex != 0) e.U32(v.serverIndex);
}

void Decode(Decoder& d, ExpandedNodeId& v) {
  uint8_t enc = d.U8();
  if (!d.Ok()) return;
  DecodeNodeIdBody(d, enc & 0x3F, v.node);
  // Parts that are absent are reset, so a reused object keeps nothing of its former value.
  v.namespaceUri = (enc & kExpandedNamespaceUri) ? d.String() : std::string();
  v.serverIndex = (enc & kExpandedServerIndex) ? d.U32() : 0;
}

// ---- QualifiedName, LocalizedText, ExtensionObject

void Encode(Encoder& e, const QualifiedName& v) {
  e.U16(v.ns);
  e.String(v.name);
}

void Decode(Decoder& d, QualifiedName& v) {
  v.ns = d.U16();
  v.name = d.String();
}

void Encode(Encoder& e, const LocalizedText& v) {
  // Bit 0x01 announces the locale and 0x02 the text. With both empty, the mask byte is all that is
  // written.
  uint8_t mask = (v.locale.empty() ? 0 : 0x01) | (v.text.empty() ? 0 : 0x02);
  e.U8(mask);
  if (mask & 0x01) e.String(v.locale);
  if (mask & 0x02) e.String(v.text);
}

void Decode(Decoder& d, LocalizedText& v) {
  uint8_t mask = d.U8();
  v.locale = (mask & 0x01) ? d.String() : std::string();
  v.text = (mask & 0x02) ? d.String() : std::string();
}

void Encode(Encoder& e, const ExtensionObject& v) {
  Encode(e, v.typeId);
  e.U8(static_cast<uint8_t>(v.encoding));
  // With an encoding set, an empty body still gets its length of 0.
  if (v.encoding != ExtensionObject::Encoding::None) e.StringValue(v.body);
}

void Decode(Decoder& d, ExtensionObject& v) {
  Decode(d, v.typeId);
  uint8_t enc = d.U8();
  // Checked before the cast, so that the enum never holds a value outside 0 to 2.
  if (enc > 2) {
    d.Fail("invalid extension object encoding");
    return;
  }
  v.encoding = static_cast<ExtensionObject::Encoding>(enc);
  // The body stays as raw bytes; turning it into the type named by typeId is left to the caller.
  v.body = enc == 0 ? std::string() : d.ByteString();
}

// ---- Variant

namespace {
// Flags above the type id, which takes the low six bits of a variant's first byte.
constexpr uint8_t kVariantArray = 0x80;
constexpr uint8_t kVariantDimensions = 0x40;

// The smallest encoding of an array element of each built-in type, by type id.
constexpr size_t kMinScalarSize[] = {
    0,  // Null (no arrays of it)
    MinEncodedSize<bool>(),
    MinEncodedSize<int8_t>(),
    MinEncodedSize<uint8_t>(),
    MinEncodedSize<int16_t>(),
    MinEncodedSize<uint16_t>(),
    MinEncodedSize<int32_t>(),
    MinEncodedSize<uint32_t>(),
    MinEncodedSize<int64_t>(),
    MinEncodedSize<uint64_t>(),
    MinEncodedSize<float>(),
    MinEncodedSize<double>(),
    MinEncodedSize<std::string>(),
    MinEncodedSize<DateTime>(),
    MinEncodedSize<Guid>(),
    MinEncodedSize<ByteString>(),
    MinEncodedSize<XmlElement>(),
    MinEncodedSize<NodeId>(),
    MinEncodedSize<ExpandedNodeId>(),
    MinEncodedSize<StatusCode>(),
    MinEncodedSize<QualifiedName>(),
    MinEncodedSize<LocalizedText>(),
    MinEncodedSize<ExtensionObject>(),
    MinEncodedSize<DataValue>(),
    MinEncodedSize<Variant>(),
    MinEncodedSize<DiagnosticInfo>(),
};
// The table is indexed by type id, so a new built-in type without an entry stops the build. The
// order of the entries is not checked and must follow the enum.
static_assert(std::size(kMinScalarSize) == static_cast<size_t>(BuiltinType::DiagnosticInfo) + 1);

void EncodeScalar(Encoder& e, const Scalar& s) {
  std::visit(
      [&e](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // The empty variant has no value bytes.
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Calls StringValue, since the general overload would turn an empty string into a null
          // one. The same holds for XmlElement below.
          e.StringValue(v);
        } else if constexpr (std::is_same_v<T, XmlElement>) {
          e.StringValue(v.xml);
        } else if constexpr (std::is_same_v<T, Box<ExpandedNodeId>> ||
                             std::is_same_v<T, Box<ExtensionObject>> ||
                             std::is_same_v<T, Box<DataValue>> || std::is_same_v<T, Box<Variant>> ||
                             std::is_same_v<T, Box<DiagnosticInfo>>) {
          // Boxed alternatives are unwrapped to reach the overload for the type inside.
          Encode(e, *v);
        } else {
          Encode(e, v);
        }
      },
      s);
}

// Decodes into a fresh value and then moves it into `s`, which also happens after a failure;
// callers go by d.Ok().
template <class T>
void DecodeInto(Decoder& d, Scalar& s) {
  T v{};
  Decode(d, v);
  s = std::move(v);
}

// The same for alternatives held in a Box, which is dereferenced right after default construction
// and so must hold a value from the start.
template <class T>
void DecodeBoxed(Decoder& d, Scalar& s) {
  Box<T> v;
  Decode(d, *v);
  s = std::move(v);
}

// There is no default branch: the type must have been range-checked, as Decode for Variant does.
// Variants, data values and diagnostic infos come back through their own Decode and count as a
// further nesting level there.
void DecodeScalar(Decoder& d, BuiltinType type, Scalar& s) {
  switch (type) {
    case BuiltinType::Null:
      s = std::monostate{};
      break;
    case BuiltinType::Boolean:
      DecodeInto<bool>(d, s);
      break;
    case BuiltinType::SByte:
      DecodeInto<int8_t>(d, s);
      break;
    case BuiltinType::Byte:
      DecodeInto<uint8_t>(d, s);
      break;
    case BuiltinType::Int16:
      DecodeInto<int16_t>(d, s);
      break;
    case BuiltinType::UInt16:
      DecodeInto<uint16_t>(d, s);
      break;
    case BuiltinType::Int32:
      DecodeInto<int32_t>(d, s);
      break;
    case BuiltinType::UInt32:
      DecodeInto<uint32_t>(d, s);
      break;
    case BuiltinType::Int64:
      DecodeInto<int64_t>(d, s);
      break;
    case BuiltinType::UInt64:
      DecodeInto<uint64_t>(d, s);
      break;
    case BuiltinType::Float:
      DecodeInto<float>(d, s);
      break;
    case BuiltinType::Double:
      DecodeInto<double>(d, s);
      break;
    case BuiltinType::String:
      DecodeInto<std::string>(d, s);
      break;
    case BuiltinType::DateTime:
      DecodeInto<DateTime>(d, s);
      break;
    case BuiltinType::Guid:
      DecodeInto<Guid>(d, s);
      break;
    case BuiltinType::ByteString:
      DecodeInto<ByteString>(d, s);
      break;
    case BuiltinType::XmlElement:
      DecodeInto<XmlElement>(d, s);
      break;
    case BuiltinType::NodeId:
      DecodeInto<NodeId>(d, s);
      break;
    case BuiltinType::ExpandedNodeId:
      DecodeBoxed<ExpandedNodeId>(d, s);
      break;
    case BuiltinType::StatusCode:
      DecodeInto<StatusCode>(d, s);
      break;
    case BuiltinType::QualifiedName:
      DecodeInto<QualifiedName>(d, s);
      break;
    case BuiltinType::LocalizedText:
      DecodeInto<LocalizedText>(d, s);
      break;
    case BuiltinType::ExtensionObject:
      DecodeBoxed<ExtensionObject>(d, s);
      break;
    case BuiltinType::DataValue:
      DecodeBoxed<DataValue>(d, s);
      break;
    case BuiltinType::Variant:
      DecodeBoxed<Variant>(d, s);
      break;
    case BuiltinType::DiagnosticInfo:
      DecodeBoxed<DiagnosticInfo>(d, s);
      break;
  }
}
}  // namespace

void Encode(Encoder& e, const Variant& v) {
  if (!v.IsArray()) {
    e.U8(static_cast<uint8_t>(v.Type()));
    EncodeScalar(e, v.Value());
    return;
  }
  bool dims = !v.Dimensions().empty();
  // A 2 by 3 array of Int32 (type 6) starts with 6 | 0x80 | 0x40 = 0xC6, followed by the count 6,
  // the six elements and then the dimensions 2 and 3.
  e.U8(static_cast<uint8_t>(v.Type()) | kVariantArray | (dims ? kVariantDimensions : 0));
  e.I32(static_cast<int32_t>(v.Elements().size()));
  for (const auto& s : v.Elements()) EncodeScalar(e, s);
  if (dims) EncodeArray(e, v.Dimensions());
}

void Decode(Decoder& d, Variant& v) {
  // Variants can contain variants, so the depth limit keeps a crafted message from exhausting the
  // stack.
  DepthGuard guard(d);
  if (!guard.Ok()) return;
  uint8_t mask = d.U8();
  if (!d.Ok()) return;
  uint8_t typeId = mask & 0x3F;
  // Six bits can hold up to 63, but the type ids end at 25. The test protects the cast and the
  // table lookup below.
  if (typeId > static_cast<uint8_t>(BuiltinType::DiagnosticInfo)) {
    d.Fail("invalid variant type");
    return;
  }
  auto type = static_cast<BuiltinType>(typeId);
  if (!(mask & kVariantArray)) {
    if (mask & kVariantDimensions) {
      d.Fail("dimensions on a scalar variant");
      return;
    }
    Scalar s;
    DecodeScalar(d, type, s);
    v = Variant(std::move(s));
    return;
  }
  // A null has no value bytes, so there would be no elements to read.
  if (type == BuiltinType::Null) {
    d.Fail("array of null type");
    return;
  }
  // The type's smallest encoding bounds the count by the bytes left, before any element is
  // decoded.
  const size_t n = d.ArrayLength(kMinScalarSize[typeId]);
  std::vector<Scalar> elements;
  DecodeElements(d, n, elements, [type](Decoder& dd, Scalar& s) { DecodeScalar(dd, type, s); });
  if (!d.Ok()) return;
  std::vector<int32_t> dims;
  if (mask & kVariantDimensions) DecodeArray(d, dims);
  if (!d.Ok()) return;
  // Variant::Array checks the dimensions against the elements; its refusal becomes a decoding
  // failure, and `v` stays unchanged.
  auto array = Variant::Array(type, std::move(elements), std::move(dims));
  if (!array) {
    d.Fail("inconsistent array dimensions");
    return;
  }
  v = std::move(array).value();
}

// ---- DataValue

namespace {
// The bits don't follow the wire order: the source picoseconds (0x10) are written before the
// server timestamp (0x08).
enum DataValueMask : uint8_t {
  kDvValue = 0x01,
  kDvStatus = 0x02,
  kDvSourceTimestamp = 0x04,
  kDvServerTimestamp = 0x08,
  kDvSourcePicoseconds = 0x10,
  kDvServerPicoseconds = 0x20,
};
}  // namespace

void Encode(Encoder& e, const DataValue& v) {
  uint8_t mask = 0;
  if (v.value) mask |= kDvValue;
  if (v.status) mask |= kDvStatus;
  if (v.sourceTimestamp) mask |= kDvSourceTimestamp;
  if (v.serverTimestamp) mask |= kDvServerTimestamp;
  if (v.sourcePicoseconds) mask |= kDvSourcePicoseconds;
  if (v.serverPicoseconds) mask |= kDvServerPicoseconds;
  e.U8(mask);
  // Each picoseconds field directly follows its own timestamp. A value with just a source
  // timestamp has the mask 0x05 and then those two fields.
  if (v.value) Encode(e, *v.value);
  if (v.status) Encode(e, *v.status);
  if (v.sourceTimestamp) Encode(e, *v.sourceTimestamp);
  if (v.sourcePicoseconds) e.U16(*v.sourcePicoseconds);
  if (v.serverTimestamp) Encode(e, *v.serverTimestamp);
  if (v.serverPicoseconds) e.U16(*v.serverPicoseconds);
}

void Decode(Decoder& d, DataValue& v) {
  DepthGuard guard(d);
  if (!guard.Ok()) return;
  uint8_t mask = d.U8();
  // Starts from an empty value, so fields missing from the mask are absent. A failed mask read
  // gives 0 and leaves all of them absent.
  v = DataValue{};
  if (mask & kDvValue) Decode(d, v.value.emplace());
  if (mask & kDvStatus) Decode(d, v.status.emplace());
  if (mask & kDvSourceTimestamp) Decode(d, v.sourceTimestamp.emplace());
  if (mask & kDvSourcePicoseconds) v.sourcePicoseconds = d.U16();
  if (mask & kDvServerTimestamp) Decode(d, v.serverTimestamp.emplace());
  if (mask & kDvServerPicoseconds) v.serverPicoseconds = d.U16();
}

// ---- DiagnosticInfo

namespace {
// As with DataValueMask, bit order and wire order differ: the locale (0x08) goes before the
// localized text (0x04).
enum DiagnosticMask : uint8_t {
  kDiSymbolicId = 0x01,
  kDiNamespaceUri = 0x02,
  kDiLocalizedText = 0x04,
  kDiLocale = 0x08,
  kDiAdditionalInfo = 0x10,
  kDiInnerStatusCode = 0x20,
  kDiInnerDiagnosticInfo = 0x40,
};
}  // namespace

void Encode(Encoder& e, const DiagnosticInfo& v) {
  uint8_t mask = 0;
  if (v.symbolicId) mask |= kDiSymbolicId;
  if (v.namespaceUri) mask |= kDiNamespaceUri;
  if (v.localizedText) mask |= kDiLocalizedText;
  if (v.locale) mask |= kDiLocale;
  if (v.additionalInfo) mask |= kDiAdditionalInfo;
  if (v.innerStatusCode) mask |= kDiInnerStatusCode;
  if (v.innerDiagnosticInfo) mask |= kDiInnerDiagnosticInfo;
  e.U8(mask);
  if (v.symbolicId) e.I32(*v.symbolicId);
  if (v.namespaceUri) e.I32(*v.namespaceUri);
  if (v.locale) e.I32(*v.locale);
  if (v.localizedText) e.I32(*v.localizedText);
  if (v.additionalInfo) e.String(*v.additionalInfo);
  if (v.innerStatusCode) Encode(e, *v.innerStatusCode);
  // Unwraps the optional and then the box, and recurses for the inner info.
  if (v.innerDiagnosticInfo) Encode(e, **v.innerDiagnosticInfo);
}

void Decode(Decoder& d, DiagnosticInfo& v) {
  // Inner infos form a chain of any length in the message; each link counts as one level, so the
  // depth limit ends it.
  DepthGuard guard(d);
  if (!guard.Ok()) return;
  uint8_t mask = d.U8();
  v = DiagnosticInfo{};
  if (mask & kDiSymbolicId) v.symbolicId = d.I32();
  if (mask & kDiNamespaceUri) v.namespaceUri = d.I32();
  if (mask & kDiLocale) v.locale = d.I32();
  if (mask & kDiLocalizedText) v.localizedText = d.I32();
  if (mask & kDiAdditionalInfo) v.additionalInfo = d.String();
  if (mask & kDiInnerStatusCode) Decode(d, v.innerStatusCode.emplace());
  // emplace creates the boxed info first, and the recursive call then fills it in place.
  if (mask & kDiInnerDiagnosticInfo) Decode(d, *v.innerDiagnosticInfo.emplace());
}

}  // namespace opcua
