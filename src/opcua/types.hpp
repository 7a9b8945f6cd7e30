#pragma once
// The built-in OPC UA data types as plain C++ values. Thread-safety: value types; one object may be
// read from many threads, writes need the caller's synchronisation.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"

namespace opcua {

// Ids of the built-in types; also the index of each alternative in `Scalar`.
enum class BuiltinType : uint8_t {
  Null = 0,
  Boolean = 1,
  SByte = 2,
  Byte = 3,
  Int16 = 4,
  UInt16 = 5,
  Int32 = 6,
  UInt32 = 7,
  Int64 = 8,
  UInt64 = 9,
  Float = 10,
  Double = 11,
  String = 12,
  DateTime = 13,
  Guid = 14,
  ByteString = 15,
  XmlElement = 16,
  NodeId = 17,
  ExpandedNodeId = 18,
  StatusCode = 19,
  QualifiedName = 20,
  LocalizedText = 21,
  ExtensionObject = 22,
  DataValue = 23,
  Variant = 24,
  DiagnosticInfo = 25,
};
std::string_view BuiltinTypeName(BuiltinType type);

// A 32-bit OPC UA status code. Also the detail of errors that carry a server status.
struct StatusCode {
  uint32_t code = 0;

  constexpr bool IsGood() const { return (code & 0xC0000000u) == 0; }
  constexpr bool IsUncertain() const { return (code & 0xC0000000u) == 0x40000000u; }
  constexpr bool IsBad() const { return (code & 0x80000000u) != 0; }
  // The symbolic name of a known code ("BadNodeIdUnknown"), else empty.
  std::string_view Name() const;
  // "BadNodeIdUnknown (0x80340000)", or the hexadecimal code alone for an unknown one.
  std::string ToString() const;
  friend constexpr bool operator==(StatusCode, StatusCode) = default;
};

// 100-nanosecond intervals since 1601-01-01 UTC.
struct DateTime {
  int64_t ticks = 0;

  static DateTime Now();
  static DateTime FromTimePoint(common::SystemClock::time_point t);
  common::SystemClock::time_point ToTimePoint() const;
  // ISO 8601 UTC with 100 ns precision: "2024-05-01T12:00:00.0000000Z".
  std::string ToString() const;
  friend constexpr auto operator<=>(DateTime, DateTime) = default;
};

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};

  // "72962b91-fa75-4ae6-8d28-b404dc7daf63", either case.
  static common::Result<Guid> Parse(std::string_view text);
  std::string ToString() const;
  friend bool operator==(const Guid&, const Guid&) = default;
};

// Opaque bytes; a type of its own so that a Variant tells it apart from a String.
struct ByteString {
  std::string data;
  friend bool operator==(const ByteString&, const ByteString&) = default;
};

// XML text, carried through without interpretation.
struct XmlElement {
  std::string xml;
  friend bool operator==(const XmlElement&, const XmlElement&) = default;
};

enum class IdType : uint8_t { Numeric = 0, String = 1, Guid = 2, Opaque = 3 };

struct NodeId {
  uint16_t ns = 0;
  std::variant<uint32_t, std::string, Guid, ByteString> id = uint32_t{0};

  NodeId() = default;
  NodeId(uint16_t ns_, uint32_t numeric) : ns(ns_), id(numeric) {}
  NodeId(uint16_t ns_, std::string text) : ns(ns_), id(std::move(text)) {}
  NodeId(uint16_t ns_, Guid guid) : ns(ns_), id(guid) {}
  NodeId(uint16_t ns_, ByteString opaque) : ns(ns_), id(std::move(opaque)) {}

  IdType Type() const { return static_cast<IdType>(id.index()); }
  bool IsNull() const;
  // The text form "ns=<n>;i=|s=|g=|b=<identifier>"; "ns=0;" may be left out; everything after
  // "s=" is the identifier, quotes included; the empty text is the null node id. Namespace URIs
  // ("nsu=") and server indexes are refused.
  static common::Result<NodeId> Parse(std::string_view text);
  // The text form, without "ns=0;" for namespace 0.
  std::string ToString() const;
  friend bool operator==(const NodeId&, const NodeId&) = default;
};

struct ExpandedNodeId {
  NodeId node;
  std::string namespaceUri;  // empty: not present
  uint32_t serverIndex = 0;
  friend bool operator==(const ExpandedNodeId&, const ExpandedNodeId&) = default;
};

struct QualifiedName {
  uint16_t ns = 0;
  std::string name;
  friend bool operator==(const QualifiedName&, const QualifiedName&) = default;
};

// On the wire an empty locale or text is left out.
struct LocalizedText {
  std::string locale;
  std::string text;
  friend bool operator==(const LocalizedText&, const LocalizedText&) = default;
};

// A structure carried by its encoding id with an undecoded body; services decode the bodies they
// know.
struct ExtensionObject {
  enum class Encoding : uint8_t { None = 0, Binary = 1, Xml = 2 };
  NodeId typeId;
  Encoding encoding = Encoding::None;
  std::string body;
  friend bool operator==(const ExtensionObject&, const ExtensionObject&) = default;
};

// An owning pointer with value semantics, for the types that contain themselves.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit on purpose
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&& o) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&& o) noexcept = default;
  ~Box() = default;

  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }
  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

class Variant;
struct DataValue;
struct DiagnosticInfo;

// One value of any built-in type. The alternative's index is its BuiltinType.
using Scalar =
    std::variant<std::monostate, bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t,
                 int64_t, uint64_t, float, double, std::string, DateTime, Guid, ByteString,
                 XmlElement, NodeId, Box<ExpandedNodeId>, StatusCode, QualifiedName, LocalizedText,
                 Box<ExtensionObject>, Box<DataValue>, Box<Variant>, Box<DiagnosticInfo>>;

inline BuiltinType TypeOf(const Scalar& s) {
  return static_cast<BuiltinType>(s.index());
}

// A scalar or an array (with optional dimensions) of one built-in type, or empty.
class Variant {
 public:
  Variant() = default;
  Variant(Scalar s) : scalar_(std::move(s)) {}         // NOLINT: implicit on purpose
  Variant(bool v) : scalar_(v) {}                      // NOLINT
  Variant(int8_t v) : scalar_(v) {}                    // NOLINT
  Variant(uint8_t v) : scalar_(v) {}                   // NOLINT
  Variant(int16_t v) : scalar_(v) {}                   // NOLINT
  Variant(uint16_t v) : scalar_(v) {}                  // NOLINT
  Variant(int32_t v) : scalar_(v) {}                   // NOLINT
  Variant(uint32_t v) : scalar_(v) {}                  // NOLINT
  Variant(int64_t v) : scalar_(v) {}                   // NOLINT
  Variant(uint64_t v) : scalar_(v) {}                  // NOLINT
  Variant(float v) : scalar_(v) {}                     // NOLINT
  Variant(double v) : scalar_(v) {}                    // NOLINT
  Variant(std::string v) : scalar_(std::move(v)) {}    // NOLINT
  Variant(const char* v) : scalar_(std::string(v)) {}  // NOLINT
  Variant(DateTime v) : scalar_(v) {}                  // NOLINT
  Variant(Guid v) : scalar_(v) {}                      // NOLINT
  Variant(ByteString v) : scalar_(std::move(v)) {}     // NOLINT
  Variant(XmlElement v) : scalar_(std::move(v)) {}     // NOLINT
  Variant(NodeId v) : scalar_(std::move(v)) {}         // NOLINT
  Variant(StatusCode v) : scalar_(v) {}                // NOLINT
  Variant(QualifiedName v) : scalar_(std::move(v)) {}  // NOLINT
  Variant(LocalizedText v) : scalar_(std::move(v)) {}  // NOLINT

  // An array of `type` (which must not be Null); every element must hold that type.
  // Dimensions, when given, describe a multi-dimensional array stored in row order.
  static common::Result<Variant> Array(BuiltinType type, std::vector<Scalar> elements,
                                       std::vector<int32_t> dimensions = {});

  BuiltinType Type() const { return isArray_ ? arrayType_ : TypeOf(scalar_); }
  bool IsEmpty() const { return !isArray_ && scalar_.index() == 0; }
  bool IsArray() const { return isArray_; }
  // The scalar value; std::monostate for arrays and the empty variant.
  const Scalar& Value() const { return scalar_; }
  // The scalar of type T, or nullptr (for another type or an array).
  template <class T>
  const T* Get() const {
    return isArray_ ? nullptr : std::get_if<T>(&scalar_);
  }
  const std::vector<Scalar>& Elements() const { return elements_; }
  const std::vector<int32_t>& Dimensions() const { return dimensions_; }

  // The value in its plain text form: numbers in shortest decimal form, text as it is, arrays
  // as "[a b c]", the empty variant as "<nil>".
  std::string ToString() const;
  friend bool operator==(const Variant&, const Variant&) = default;

 private:
  Scalar scalar_;
  bool isArray_ = false;
  BuiltinType arrayType_ = BuiltinType::Null;
  std::vector<Scalar> elements_;
  std::vector<int32_t> dimensions_;
};

std::string ScalarToString(const Scalar& s);

struct DataValue {
  std::optional<Variant> value;
  std::optional<StatusCode> status;  // absent means Good
  std::optional<DateTime> sourceTimestamp;
  std::optional<uint16_t> sourcePicoseconds;
  std::optional<DateTime> serverTimestamp;
  std::optional<uint16_t> serverPicoseconds;

  StatusCode Status() const { return status.value_or(StatusCode{}); }
  friend bool operator==(const DataValue&, const DataValue&) = default;
};

// Indexes point into the string table of the response header; absent fields are not sent.
struct DiagnosticInfo {
  std::optional<int32_t> symbolicId;
  std::optional<int32_t> namespaceUri;
  std::optional<int32_t> locale;
  std::optional<int32_t> localizedText;
  std::optional<std::string> additionalInfo;
  std::optional<StatusCode> innerStatusCode;
  std::optional<Box<DiagnosticInfo>> innerDiagnosticInfo;
  friend bool operator==(const DiagnosticInfo&, const DiagnosticInfo&) = default;
};

}  // namespace opcua
