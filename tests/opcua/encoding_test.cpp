/*
 * Pins the wire format by comparing encoded values with hex written out by hand, then decoding
 * bytes back and comparing values. The tests climb in layers: node id text, built-in types in
 * binary, malformed or oversized input, service messages, and finally whole chunks. Values usually
 * go through EncodeToBytes and DecodeFromBytes, while service messages are appended to a byte
 * buffer by an Encoder and read back with DecodeResponse or DecodeRequest. Chunk tests hand such a
 * body to a ChannelCodec, which must be initialised first and, for ordinary messages, given a
 * channel id and a token. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

#include "hex.hpp"
#include "opcua/binary.hpp"
#include "opcua/secure_channel.hpp"
#include "opcua/services.hpp"
#include "opcua/transport.hpp"

namespace opcua {
namespace {

using testing::Hex;

// Copies the characters with no length prefix and no terminator, so a test that expects a protocol
// string has to spell out the four length bytes before it.
Bytes Ascii(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Joins the parts in order with nothing between them, which lets an expected frame mix hex and
// readable text.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

template <class T>
Bytes Encoded(const T& v) {
  return EncodeToBytes(v);
}

// ---- node ids

TEST(NodeIdText, ParsesAndPrintsEveryForm) {
  struct Case {
    std::string_view text;
    NodeId id;
    std::string_view printed;
  };
  // The printed form is canonical and may differ from the input: namespace 0 is left out, a GUID
  // comes out in lower case, and empty text becomes i=0. A string identifier runs to the end of
  // the text, so in "ns=4;s=a;b=c" the second semicolon belongs to the identifier "a;b=c".
  const Case cases[] = {
      {"", NodeId(), "i=0"},
      {"i=2258", NodeId(0, 2258u), "i=2258"},
      {"ns=0;i=85", NodeId(0, 85u), "i=85"},
      {"ns=3;i=4294967295", NodeId(3, 4294967295u), "ns=3;i=4294967295"},
      {"ns=3;s=\"GetStorageLocationData\".\"requestStatus\"",
       NodeId(3, std::string("\"GetStorageLocationData\".\"requestStatus\"")),
       "ns=3;s=\"GetStorageLocationData\".\"requestStatus\""},
      {"ns=4;s=a;b=c", NodeId(4, std::string("a;b=c")), "ns=4;s=a;b=c"},
      {"s=", NodeId(0, std::string()), "s="},
      {"ns=65535;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63",
       NodeId(65535,
              Guid{0x72962b91, 0xfa75, 0x4ae6, {0x8d, 0x28, 0xb4, 0x04, 0xdc, 0x7d, 0xaf, 0x63}}),
       "ns=65535;g=72962b91-fa75-4ae6-8d28-b404dc7daf63"},
      {"ns=2;b=AAEC/w==", NodeId(2, ByteString{std::string("\x00\x01\x02\xff", 4)}),
       "ns=2;b=AAEC/w=="},
      {"b=YWJj", NodeId(0, ByteString{"abc"}), "b=YWJj"},
  };
  for (const auto& c : cases) {
    auto parsed = NodeId::Parse(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed.value(), c.id) << c.text;
    EXPECT_EQ(parsed.value().ToString(), c.printed) << c.text;
    // Parsing the printed form must give the same id again, so printing loses neither the
    // namespace nor the identifier type.
    EXPECT_EQ(NodeId::Parse(c.printed).value(), c.id) << c.printed;
  }
  EXPECT_TRUE(NodeId::Parse("").value().IsNull());
}

TEST(NodeIdText, RefusesWhatItCannotRepresent) {
  // Several of these sit just past a limit: namespace 70000 does not fit 16 bits, and 4294967296
  // is one more than a 32-bit identifier can hold. "ns=1;" has a namespace but no identifier, and
  // the single base64 digit in "b=A" carries only six bits, too few for a byte.
  for (std::string_view bad : {"nsu=urn:x;i=1", "svr=1;i=1", "ns=;i=1", "ns=70000;i=1", "ns=1i=1",
                               "ns=-1;i=1", "i=", "i=12a", "i=4294967296", "i=-1", "x=1", "i",
                               "ns=1;", "g=1234", "b=!!", "b=A", "ns=1;q=1"}) {
    EXPECT_FALSE(NodeId::Parse(bad)) << bad;
  }
}

// ---- binary encoding of the built-in types

TEST(BinaryEncoding, NodeIdsUseTheSmallestForm) {
  struct Case {
    NodeId id;
    std::string_view hex;
  };
  // The first byte selects the form, and the cases step over each boundary. Id 255 in namespace 0
  // fits the two-byte form; 256 needs the four-byte form, with one byte of namespace and two of
  // id, low byte first. Namespace 256 or id 65536 no longer fits that, so both take form 02 with a
  // 16-bit namespace and a 32-bit id. In a GUID the first three fields are little-endian and the
  // last eight bytes keep their order.
  const Case cases[] = {
      {NodeId(0, 255u), "00 ff"},
      {NodeId(0, 256u), "01 00 00 01"},
      {NodeId(5, 1025u), "01 05 01 04"},
      {NodeId(256, 1u), "02 00 01 01 00 00 00"},
      {NodeId(1, 65536u), "02 01 00 00 00 01 00"},
      {NodeId(3, std::string("ab")), "03 03 00 02 00 00 00 61 62"},
      {NodeId(1, Guid{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}}),
       "04 01 00 04 03 02 01 06 05 08 07 09 0a 0b 0c 0d 0e 0f 10"},
      {NodeId(2, ByteString{"\x01\x02"}), "05 02 00 02 00 00 00 01 02"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encoded(c.id), Hex(c.hex)) << c.id.ToString();
    EXPECT_EQ(DecodeFromBytes<NodeId>(Hex(c.hex)).value(), c.id) << c.id.ToString();
  }
}

// A length of -1 (ff ff ff ff) means null. A bare empty string is written that way, but inside a
// variant it follows type byte 0c with length 0, so the peer sees an empty value and not a missing
// one. Decoding a null string gives "", so the difference is gone after reading.
TEST(BinaryEncoding, EmptyProtocolStringsAreNullButStringValuesKeepTheirLength) {
  EXPECT_EQ(Encoded(std::string()), Hex("ff ff ff ff"));
  EXPECT_EQ(Encoded(Variant(std::string())), Hex("0c 00 00 00 00"));
  EXPECT_EQ(Encoded(Variant("ab")), Hex("0c 02 00 00 00 61 62"));
  EXPECT_EQ(DecodeFromBytes<std::string>(Hex("ff ff ff ff")).value(), "");
}

// Every built-in type, as a scalar variant, survives encoding and decoding unchanged.
TEST(BinaryEncoding, VariantsOfEveryTypeRoundTrip) {
  DataValue inner;
  inner.value = Variant(int32_t{-7});
  inner.status = StatusCode{0x80340000};
  DiagnosticInfo diag;
  diag.symbolicId = 1;
  diag.additionalInfo = "more";
  DiagnosticInfo innerDiag;
  innerDiag.innerStatusCode = StatusCode{0x80020000};
  diag.innerDiagnosticInfo = innerDiag;
  ExtensionObject eo{NodeId(0, 811u), ExtensionObject::Encoding::Binary,
                     std::string("\x00\x01", 2)};

  // Integers are taken at the ends of their ranges, where a wrong width or sign would show. The
  // two localized texts differ in whether a locale is present, and the byte strings contain zero
  // bytes, which would cut the value short if it were handled as a C string.
  const std::vector<Variant> values = {
      Variant(),
      Variant(true),
      Variant(int8_t{-128}),
      Variant(uint8_t{255}),
      Variant(int16_t{-32768}),
      Variant(uint16_t{65535}),
      Variant(int32_t{std::numeric_limits<int32_t>::min()}),
      Variant(uint32_t{4294967295u}),
      Variant(int64_t{std::numeric_limits<int64_t>::min()}),
      Variant(uint64_t{std::numeric_limits<uint64_t>::max()}),
      Variant(1.5f),
      Variant(-2.25),
      Variant("text with ünïcode"),
      Variant(DateTime{133000000000000000}),
      Variant(Guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}),
      Variant(ByteString{std::string("\x00\xff", 2)}),
      Variant(XmlElement{"<a/>"}),
      Variant(NodeId(7, std::string("x"))),
      Variant(Scalar(Box<ExpandedNodeId>(ExpandedNodeId{NodeId(0, 5u), "urn:ns", 3}))),
      Variant(StatusCode{0x803B0000}),
      Variant(QualifiedName{2, "Name"}),
      Variant(LocalizedText{"en", "hello"}),
      Variant(LocalizedText{"", "no locale"}),
      Variant(Scalar(Box<ExtensionObject>(eo))),
      Variant(Scalar(Box<DataValue>(inner))),
      Variant(Scalar(Box<Variant>(Variant(uint16_t{9})))),
      Variant(Scalar(Box<DiagnosticInfo>(diag))),
  };
  for (const auto& v : values) {
    auto bytes = Encoded(v);
    auto back = DecodeFromBytes<Variant>(bytes);
    ASSERT_TRUE(back) << BuiltinTypeName(v.Type()) << ": " << back.error();
    EXPECT_EQ(back.value(), v) << BuiltinTypeName(v.Type());
    EXPECT_EQ(back.value().Type(), v.Type());
  }
}

TEST(BinaryEncoding, ArraysWithAndWithoutDimensions) {
  // The first byte is the array flag 0x80 plus type 4, giving 84. Then come the element count 3
  // and the elements in two bytes each, so -1 appears as ff ff.
  auto flat = Variant::Array(BuiltinType::Int16, {int16_t{1}, int16_t{-1}, int16_t{2}});
  ASSERT_TRUE(flat);
  EXPECT_EQ(Encoded(flat.value()), Hex("84 03 00 00 00 01 00 ff ff 02 00"));

  // Dimensions add flag 0x40, so Byte (3) gives 0x80 + 0x40 + 3 = c3. They follow the elements as
  // an array of their own: count 2, then 2 and 3, whose product must equal the six elements.
  auto matrix = Variant::Array(
      BuiltinType::Byte, {uint8_t{1}, uint8_t{2}, uint8_t{3}, uint8_t{4}, uint8_t{5}, uint8_t{6}},
      {2, 3});
  ASSERT_TRUE(matrix);
  auto bytes = Encoded(matrix.value());
  EXPECT_EQ(bytes, Hex("c3 06 00 00 00 01 02 03 04 05 06 02 00 00 00 02 00 00 00 03 00 00 00"));
  EXPECT_EQ(DecodeFromBytes<Variant>(bytes).value(), matrix.value());

  // An empty array still carries its element type, so it must not come back as a null variant.
  auto empty = Variant::Array(BuiltinType::String, {});
  EXPECT_EQ(DecodeFromBytes<Variant>(Encoded(empty.value())).value(), empty.value());

  // Refused when the array is built: an element whose type is not the declared one, dimensions
  // that do not multiply to the element count (3 against two elements), and Null as an element
  // type.
  EXPECT_FALSE(Variant::Array(BuiltinType::Int16, {int32_t{1}}));
  EXPECT_FALSE(Variant::Array(BuiltinType::Byte, {uint8_t{1}, uint8_t{2}}, {3}));
  EXPECT_FALSE(Variant::Array(BuiltinType::Null, {}));
}

TEST(BinaryEncoding, DataValueKeepsExactlyTheFieldsPresent) {
  DataValue full;
  full.value = Variant(uint16_t{10});
  full.status = StatusCode{0x40000000};
  full.sourceTimestamp = DateTime{1};
  full.sourcePicoseconds = 2;
  full.serverTimestamp = DateTime{3};
  full.serverPicoseconds = 4;
  // The leading mask has one bit per field: value 01, status 02, source timestamp 04, server
  // timestamp 08, source picoseconds 10, server picoseconds 20, together 3f. The fields do not
  // follow the order of the bits: each picoseconds field comes directly after its own timestamp.
  auto bytes = Encoded(full);
  EXPECT_EQ(bytes, Hex("3f 05 0a 00  00 00 00 40  01 00 00 00 00 00 00 00  02 00"
                       "03 00 00 00 00 00 00 00  04 00"));
  EXPECT_EQ(DecodeFromBytes<DataValue>(bytes).value(), full);

  // Absent fields cost nothing beyond their mask bit. Here the three bytes are the mask, type
  // Boolean and true, and a DataValue with no fields is the single byte 00. Status() then reports
  // the default code although no status was sent.
  DataValue onlyValue;
  onlyValue.value = Variant(true);
  EXPECT_EQ(Encoded(onlyValue), Hex("01 01 01"));
  EXPECT_EQ(Encoded(DataValue{}), Hex("00"));
  EXPECT_EQ(DecodeFromBytes<DataValue>(Hex("00")).value().Status(), StatusCode{});
}

// ---- hostile input

TEST(BinaryDecoding, RefusesMalformedInputWithoutLargeAllocations) {
  // The first byte is the variant's type, plus 0x80 for an array and 0x40 for dimensions. Lengths
  // of ff ff ff 7f claim 2147483647 items with only a few bytes behind them, and fe ff ff ff is
  // -2, which is refused because -1 is the only negative length with a meaning. In the dimensions
  // case two elements are declared as one dimension of 5.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"truncated int", "06 01 02"},
      {"string longer than the message", "0c ff ff ff 7f 61"},
      {"negative string length", "0c fe ff ff ff"},
      {"array longer than the message", "86 ff ff ff 7f 00 00 00 00"},
      {"negative array length", "86 fe ff ff ff"},
      {"unknown variant type", "3f 00"},
      {"array of null", "80 01 00 00 00"},
      {"dimensions that do not fit", "c3 02 00 00 00 01 02 01 00 00 00 05 00 00 00"},
      {"bad node id encoding", "11 07 00"},
      {"bad extension object encoding", "16 00 00 05"},
  };
  for (const auto& [what, hex] : cases) {
    EXPECT_FALSE(DecodeFromBytes<Variant>(Hex(hex))) << what;
  }
}

TEST(BinaryDecoding, BoundsNestingAndTotalArrayElements) {
  // Variants nested in variants, deeper than any server needs.
  Bytes nested;
  // Byte 0x18 is type 24, a variant holding another variant, so each byte opens one more level.
  // The closing 00 is a null variant, which leaves the nesting depth as the only reason to refuse
  // the input.
  for (int i = 0; i < 100; ++i) nested.push_back(0x18);
  nested.push_back(0x00);
  EXPECT_FALSE(DecodeFromBytes<Variant>(nested));

  // Arrays of variants of arrays: each array is small, together they exceed the budget.
  Bytes wide = Hex("98 04 00 00 00");
  // 0x98 opens an array of four variants, and each one is a Byte array (83) with count 00 01 00
  // 00, that is 256, followed by 256 zero bytes.
  for (int i = 0; i < 4; ++i) {
    Bytes inner = Hex("83 00 01 00 00");  // 256 bytes each
    inner.resize(inner.size() + 256, 0);
    wide.insert(wide.end(), inner.begin(), inner.end());
  }
  // The inner arrays alone hold 4 * 256 = 1024 elements. The default limits allow that, but a
  // limit of 1000 does not, although no single array comes near it, so the count has to run across
  // the whole message.
  EXPECT_TRUE(DecodeFromBytes<Variant>(wide));
  EXPECT_FALSE(DecodeFromBytes<Variant>(wide, DecodeLimits{32, 1000}));
}

// An array length is refused when the rest of the message cannot hold that many elements at their
// smallest; a smallest size set too high would refuse real messages.
TEST(BinaryDecoding, SmallestEncodingsAreThoseOfEmptyValues) {
  const auto check = [](auto value) {
    using T = decltype(value);
    // Equality guards both directions: a minimum that is too high refuses valid arrays, and one
    // that is too low lets a length claim more elements than can follow. An empty string takes 4
    // bytes for its length, an empty NodeId 2 and an empty DataValue 1. Adding an optional or
    // mandatory field to a type can change its minimum.
    EXPECT_EQ(Encoded(value).size(), MinEncodedSize<T>()) << typeid(T).name();
  };
  // The type_identity arguments only carry types into the template lambda; the fold then runs
  // check on a default-constructed value of each.
  [&]<class... T>(std::type_identity<T>...) {
    (check(T{}), ...);
  }(std::type_identity<bool>{}, std::type_identity<uint8_t>{}, std::type_identity<int16_t>{},
    std::type_identity<uint32_t>{}, std::type_identity<double>{}, std::type_identity<std::string>{},
    std::type_identity<DateTime>{}, std::type_identity<Guid>{}, std::type_identity<ByteString>{},
    std::type_identity<XmlElement>{}, std::type_identity<NodeId>{},
    std::type_identity<ExpandedNodeId>{}, std::type_identity<StatusCode>{},
    std::type_identity<QualifiedName>{}, std::type_identity<LocalizedText>{},
    std::type_identity<ExtensionObject>{}, std::type_identity<DataValue>{},
    std::type_identity<Variant>{}, std::type_identity<DiagnosticInfo>{},
    std::type_identity<MessageSecurityMode>{}, std::type_identity<std::vector<int32_t>>{},
    std::type_identity<ResponseHeader>{}, std::type_identity<EndpointDescription>{},
    std::type_identity<UserTokenPolicy>{}, std::type_identity<SignedSoftwareCertificate>{},
    std::type_identity<MonitoredItemCreateResult>{},
    std::type_identity<MonitoredItemNotification>{}, std::type_identity<ReadValueId>{},
    std::type_identity<WriteValue>{}, std::type_identity<SubscriptionAcknowledgement>{});

  // Arrays in variants, of every element type: three empty elements fill the message exactly.
  [&]<size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          // The variant index doubles as the BuiltinType number, so the alternatives of Scalar
          // must stay in the numeric order of that enum. Index 0 is Null, which cannot be an
          // element type, hence the offset of one.
          constexpr size_t type = I + 1;  // every type but Null
          Scalar element;
          element.emplace<type>();
          auto array =
              Variant::Array(static_cast<BuiltinType>(type), {element, element, element}).value();
          auto decoded = DecodeFromBytes<Variant>(Encoded(array));
          // A minimum set too high fails here: three empty DataValues occupy 3 bytes, so a minimum
          // of 2 would ask for 6 and refuse the array. The assertion returns from the inner lambda
          // only, so the remaining types are still checked.
          ASSERT_TRUE(decoded) << BuiltinTypeName(static_cast<BuiltinType>(type)) << ": "
                               << decoded.error();
          EXPECT_EQ(decoded.value(), array);
        }(),
        ...);
  }
  (std::make_index_sequence<std::variant_size_v<Scalar> - 1>{});
}

// Arrays grow as their elements decode once the message's reservation budget is spent, up to
// the very last element.
TEST(BinaryDecoding, LargeArraysDecodeWholeWithAndWithoutReservingAhead) {
  ReadResponse resp;
  // Every third result also has a timestamp, so element sizes vary and a decoder that assumed a
  // fixed size would lose its place.
  for (int32_t i = 0; i < 3000; ++i) {
    DataValue dv;
    dv.value = Variant(i);
    if (i % 3 == 0) dv.sourceTimestamp = DateTime{i};
    resp.results.push_back(dv);
  }
  std::vector<Scalar> elements;
  // The loop variable is int16_t on purpose: it decides the type each Scalar holds, and
  // Variant::Array refuses elements that are not the declared Int16. The dimensions 50 and 100
  // match the 5000 elements.
  for (int16_t i = 0; i < 5000; ++i) elements.emplace_back(i);
  resp.results[7].value = Variant::Array(BuiltinType::Int16, elements, {50, 100}).value();
  for (int i = 0; i < 1000; ++i) resp.header.stringTable.push_back(std::to_string(i));
  Bytes message;
  Encoder e(message);
  EncodeMessage(e, resp);
  // The second set of limits has zeros in its last two fields, which is the run without reserving
  // ahead. Its element limit of 65536 stays well above the 9000 elements built here, so both runs
  // must give the same result.
  for (const DecodeLimits limits : {DecodeLimits{}, DecodeLimits{32, 1 << 16, 0, 0}}) {
    auto decoded = DecodeResponse<ReadResponse>(message, limits);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded.value().results, resp.results);
    EXPECT_EQ(decoded.value().header.stringTable, resp.header.stringTable);
  }
}

TEST(BinaryDecoding, EveryTruncationOfAValidMessageFails) {
  ReadResponse resp;
  DataValue dv;
  dv.value = Variant(LocalizedText{"en", "x"});
  dv.sourceTimestamp = DateTime{5};
  resp.results = {dv, dv};
  resp.header.stringTable = {"a", "b"};
  Bytes message;
  Encoder e(message);
  EncodeMessage(e, resp);
  // The complete message has to decode first; otherwise the failures below could have a cause
  // other than truncation.
  ASSERT_TRUE(DecodeResponse<ReadResponse>(message));
  // Runs from the empty message to one byte short. The last field of a ReadResponse is the
  // four-byte length of its diagnostic infos, so at n = size - 1 all results have been read and
  // the decoder must still fail.
  for (size_t n = 0; n < message.size(); ++n) {
    EXPECT_FALSE(DecodeResponse<ReadResponse>(std::span(message.data(), n))) << n;
  }
}

// ---- service messages

TEST(ServiceMessages, DecodesAReadResponseWrittenByHand) {
  // Written without the encoder, so a mistake shared by encoder and decoder cannot hide. In the
  // result, mask 05 is value (01) plus source timestamp (04), type 04 is Int16, and fe ff is -2.
  const Bytes message =
      Hex("01 00 7a 02"              // ReadResponse
          "08 07 06 05 04 03 02 01"  // timestamp
          "2a 00 00 00"              // request handle 42
          "00 00 00 00"              // service result Good
          "00"                       // no diagnostics
          "ff ff ff ff"              // no string table
          "00 00 00"                 // no additional header
          "01 00 00 00"              // one result
          "05 04 fe ff"              // value Int16 -2, source timestamp
          "00 00 00 00 00 00 00 00"
          "ff ff ff ff");  // no diagnostic infos
  auto resp = DecodeResponse<ReadResponse>(message);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp.value().header.requestHandle, 42u);
  EXPECT_EQ(resp.value().header.timestamp.ticks, 0x0102030405060708);
  ASSERT_EQ(resp.value().results.size(), 1u);
  const auto& v = resp.value().results[0];
  ASSERT_TRUE(v.value.has_value());
  // Get returns a pointer that is null when the held type differs. There is no conversion, so
  // asking for uint16_t fails even though the width is the same.
  ASSERT_NE(v.value->Get<int16_t>(), nullptr);
  EXPECT_EQ(*v.value->Get<int16_t>(), -2);
  EXPECT_EQ(v.value->Get<uint16_t>(), nullptr);
  // Presence comes from the mask and not from the content: a source timestamp of zero ticks was
  // sent and is kept, while the server timestamp was not sent and stays empty.
  EXPECT_EQ(v.sourceTimestamp, DateTime{0});
  EXPECT_FALSE(v.serverTimestamp.has_value());
}

TEST(ServiceMessages, FaultsAndBadServiceResultsBecomeErrorsWithTheirStatus) {
  ServiceFault fault;
  fault.header.serviceResult = status::BadSessionIdInvalid;
  Bytes faultMessage;
  Encoder fe(faultMessage);
  EncodeMessage(fe, fault);
  // A fault may arrive in place of any expected response. It is recognised by its own type id, and
  // the service result in its header becomes the status of the error.
  auto r = DecodeResponse<ReadResponse>(faultMessage);
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), status::BadSessionIdInvalid);
  EXPECT_NE(r.error().Text().find("BadSessionIdInvalid"), std::string::npos);

  // This response has the expected type, but a bad service result in its header still makes
  // decoding return an error. When the same bytes are read as a ReadResponse, the type mismatch is
  // reported and not this status, so the type is checked before the result.
  WriteResponse bad;
  bad.header.serviceResult = status::BadTooManyOperations;
  Bytes badMessage;
  Encoder be(badMessage);
  EncodeMessage(be, bad);
  EXPECT_EQ(StatusOf(DecodeResponse<WriteResponse>(badMessage).error()),
            status::BadTooManyOperations);

  // A response of another type is not taken for the one expected.
  EXPECT_EQ(StatusOf(DecodeResponse<ReadResponse>(badMessage).error()), status::BadUnknownResponse);
}

TEST(ServiceMessages, PublishResponseWithDataChangesRoundTrips) {
  DataChangeNotification dcn;
  MonitoredItemNotification n;
  n.clientHandle = 101;
  n.value.value = Variant(uint16_t{10});
  dcn.monitoredItems = {n, n};
  PublishResponse p;
  p.subscriptionId = 9;
  p.availableSequenceNumbers = {3, 4};
  p.notificationMessage.sequenceNumber = 4;
  // Notifications travel as extension objects, so the payload is encoded twice: first into the
  // object's body, then with the response. Reading mirrors this, and FromExtensionObject yields
  // nothing when the requested type is not the one the object names.
  p.notificationMessage.notificationData = {ToExtensionObject(dcn)};
  Bytes message;
  Encoder e(message);
  EncodeMessage(e, p);
  auto back = DecodeResponse<PublishResponse>(message);
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value().availableSequenceNumbers, (std::vector<uint32_t>{3, 4}));
  ASSERT_EQ(back.value().notificationMessage.notificationData.size(), 1u);
  auto d = FromExtensionObject<DataChangeNotification>(
      back.value().notificationMessage.notificationData[0]);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->monitoredItems.size(), 2u);
  EXPECT_EQ(d->monitoredItems[1].clientHandle, 101u);
  EXPECT_EQ(d->monitoredItems[1].value, n.value);
  EXPECT_FALSE(FromExtensionObject<StatusChangeNotification>(
      back.value().notificationMessage.notificationData[0]));
}

TEST(ServiceMessages, RepublishRequestAndResponse) {
  RepublishRequest req;
  req.header.requestHandle = 7;
  req.subscriptionId = 0x01020304;
  req.retransmitSequenceNumber = 42;
  Bytes message;
  Encoder e(message);
  EncodeMessage(e, req);
  // The encoding id 832 in its four-byte form; the two numbers last, little-endian.
  ASSERT_GE(message.size(), 12u);
  // The size check above keeps these iterators inside the buffer: 4 bytes are taken from the front
  // and 8 from the back. 832 is 0x0340, written 40 03.
  EXPECT_EQ(Bytes(message.begin(), message.begin() + 4), Hex("01 00 40 03"));
  EXPECT_EQ(Bytes(message.end() - 8, message.end()), Hex("04 03 02 01  2a 00 00 00"));
  auto back = DecodeRequest<RepublishRequest>(message);
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value().header.requestHandle, 7u);
  EXPECT_EQ(back.value().subscriptionId, 0x01020304u);
  EXPECT_EQ(back.value().retransmitSequenceNumber, 42u);

  DataChangeNotification dcn;
  dcn.monitoredItems = {{101, DataValue{}}};
  RepublishResponse resp;
  resp.notificationMessage.sequenceNumber = 42;
  resp.notificationMessage.notificationData = {ToExtensionObject(dcn)};
  Bytes respMessage;
  Encoder re(respMessage);
  EncodeMessage(re, resp);
  // The response id 835 is 0x0343, again in the four-byte form.
  EXPECT_EQ(Bytes(respMessage.begin(), respMessage.begin() + 4), Hex("01 00 43 03"));
  auto decoded = DecodeResponse<RepublishResponse>(respMessage);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded.value().notificationMessage.sequenceNumber, 42u);
  ASSERT_EQ(decoded.value().notificationMessage.notificationData.size(), 1u);

  // The server no longer has the message: the status the client skips it by.
  resp.header.serviceResult = status::BadMessageNotAvailable;
  resp.notificationMessage = {};
  Bytes gone;
  Encoder ge(gone);
  EncodeMessage(ge, resp);
  EXPECT_EQ(StatusOf(DecodeResponse<RepublishResponse>(gone).error()),
            status::BadMessageNotAvailable);
}

// ---- whole frames, byte for byte

TEST(Frames, Hello) {
  // The protocol version is left at its default and is sent as the zeros after the size. Size 2d
  // is 45: 8 bytes of header, five 32-bit numbers (20), the URL's length (4) and its 13
  // characters.
  HelloMessage hello;
  hello.receiveBufferSize = 65536;
  hello.sendBufferSize = 65536;
  hello.maxMessageSize = 4194304;
  hello.maxChunkCount = 128;
  hello.endpointUrl = "opc.tcp://h:1";
  EXPECT_EQ(EncodeHello(hello), Cat({Hex("48 45 4c 46  2d 00 00 00  00 00 00 00"
                                         "00 00 01 00  00 00 01 00  00 00 40 00  80 00 00 00"
                                         "0d 00 00 00"),
                                     Ascii("opc.tcp://h:1")}));
}

TEST(Frames, OpenSecureChannelRequestWithPolicyNone) {
  OpenSecureChannelRequest req;
  req.header.timestamp = DateTime{0x0102030405060708};
  req.header.requestHandle = 1;
  req.header.timeoutHint = 10000;
  req.requestType = SecurityTokenRequestType::Issue;
  req.securityMode = MessageSecurityMode::None;
  req.requestedLifetime = 3600000;
  Bytes body;
  Encoder e(body);
  EncodeMessage(e, req);

  // An Open chunk can be encoded right after Init, before there is a channel id or token, so it
  // carries channel 0 and names the security policy in its header instead.
  ChannelCodec codec(MakeSecurityPolicyNone(), ChunkLimits{});
  ASSERT_TRUE(codec.Init());
  Bytes chunk;
  ASSERT_TRUE(codec.Encode(MessageType::Open, 1, body, chunk));
  // The size 84 is 132: 12 bytes up to the channel id, 4 + 47 for the policy URI, 8 for the two
  // null fields, 8 for sequence number and request id, and 53 of body. With policy None no padding
  // or signature follows the body.
  const Bytes expected = Cat({
      Hex("4f 50 4e 46  84 00 00 00  00 00 00 00"  // OPN F, 132 bytes, channel 0
          "2f 00 00 00"),
      Ascii("http://opcfoundation.org/UA/SecurityPolicy#None"),
      Hex("ff ff ff ff  ff ff ff ff"        // no certificate, no thumbprint
          "01 00 00 00  01 00 00 00"        // sequence number 1, request id 1
          "01 00 be 01"                     // OpenSecureChannelRequest
          "00 00  08 07 06 05 04 03 02 01"  // no token, timestamp
          "01 00 00 00  00 00 00 00  ff ff ff ff  10 27 00 00  00 00 00"
          "00 00 00 00  00 00 00 00  01 00 00 00"  // version, Issue, mode None
          "ff ff ff ff  80 ee 36 00"),             // no nonce, one hour
  });
  EXPECT_EQ(chunk, expected);
}

TEST(Frames, ReadRequestMessageChunk) {
  ReadRequest req;
  req.header.authenticationToken = NodeId(1, 1000u);
  req.header.timestamp = DateTime{0x0102030405060708};
  req.header.requestHandle = 2;
  req.header.timeoutHint = 10000;
  req.timestampsToReturn = TimestampsToReturn::Both;
  req.nodesToRead = {ReadValueId{NodeId::Parse("ns=3;s=a\"b").value(), kAttributeValue, {}, {}}};
  Bytes body;
  Encoder e(body);
  EncodeMessage(e, req);

  ChannelCodec codec(MakeSecurityPolicyNone(), ChunkLimits{});
  ASSERT_TRUE(codec.Init());
  // Channel id and token must be set before encoding a Message chunk, because its header carries
  // both: 5 and 7 in the bytes below. The token id takes the place of the policy URI and
  // certificate fields of an Open chunk.
  codec.SetChannelId(5);
  codec.InstallToken(7, MakeSecurityPolicyNone()->SymmetricKeys("", "").value());
  Bytes chunk;
  ASSERT_TRUE(codec.Encode(MessageType::Message, 2, body, chunk));
  EXPECT_EQ(chunk, Hex("4d 53 47 46  63 00 00 00  05 00 00 00  07 00 00 00"  // MSG F, 99 bytes
                       "01 00 00 00  02 00 00 00"  // sequence 1, request 2
                       "01 00 77 02"               // ReadRequest
                       "01 01 e8 03  08 07 06 05 04 03 02 01  02 00 00 00  00 00 00 00"
                       "ff ff ff ff  10 27 00 00  00 00 00"
                       "00 00 00 00 00 00 00 00  02 00 00 00"  // max age 0, both timestamps
                       "01 00 00 00  03 03 00 03 00 00 00 61 22 62"
                       "0d 00 00 00  ff ff ff ff  00 00 ff ff ff ff"));
}

TEST(Frames, AcknowledgeNegotiation) {
  TransportLimits offered;
  // The fields are version, receive size, send size, message size and chunk count, seen from the
  // peer. Its receive size therefore limits what we send, min(65536, 131072) = 65536, and its send
  // size of 8192 becomes our receive size. A message size of 0 means no limit and is passed on as
  // 0.
  AcknowledgeMessage ack{0, 131072, 8192, 0, 0};
  auto n = Negotiate(offered, ack);
  ASSERT_TRUE(n);
  EXPECT_EQ(n.value().sendChunkSize, 65536u);  // never above what we offered to send
  EXPECT_EQ(n.value().receiveChunkSize, 8192u);
  EXPECT_EQ(n.value().maxSendMessageSize, 0u);

  // Refused because the protocol requires buffers of at least 8192 bytes, and the peer's receive
  // size here is 4096. The next case fails on the other side, with a peer that would send chunks
  // of 131072 bytes.
  EXPECT_FALSE(Negotiate(offered, AcknowledgeMessage{0, 4096, 8192, 0, 0}));
  EXPECT_FALSE(Negotiate(offered, AcknowledgeMessage{0, 65536, 131072, 0, 0}));

  // The receive and send sizes in this message differ, so a decoder that swapped them would return
  // 8192 here.
  auto decoded = DecodeAcknowledge(EncodeAcknowledge(ack));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded.value().receiveBufferSize, 131072u);
}

}  // namespace
}  // namespace opcua
