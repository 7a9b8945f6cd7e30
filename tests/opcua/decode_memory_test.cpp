// Decoding hostile messages: an array length that its elements do not live up to costs no more
// memory than a small multiple of the message's size, however many elements it claims.

#include <gtest/gtest.h>

#include <functional>

#include "opcua/services.hpp"
#include "support/alloc/peak_alloc.hpp"

namespace opcua {
namespace {

constexpr size_t kFiller = 64 * 1024;
constexpr int32_t kClaimed = 1 << 16;  // as many elements as one message may hold
// What arrays may reserve ahead of their elements (eight bytes per byte and a few KiB), and
// room for the elements that did decode.
constexpr size_t kMaxBytesPerByte = 9;

// A response's encoding id and header, then `fields`, then 64 KiB of `fill`.
Bytes Response(uint32_t typeId, const std::function<void(Encoder&)>& fields, uint8_t fill) {
  Bytes out;
  Encoder e(out);
  Encode(e, NodeId(0, typeId));
  Encode(e, ResponseHeader{});
  fields(e);
  out.resize(out.size() + kFiller, fill);
  return out;
}

Bytes Body(const std::function<void(Encoder&)>& fields, uint8_t fill) {
  Bytes out;
  Encoder e(out);
  fields(e);
  out.resize(out.size() + kFiller, fill);
  return out;
}

ExtensionObject Packed(uint32_t typeId, const Bytes& body) {
  ExtensionObject eo;
  eo.typeId = NodeId(0, typeId);
  eo.encoding = ExtensionObject::Encoding::Binary;
  eo.body.assign(body.begin(), body.end());
  return eo;
}

TEST(DecodeMemory, ArraysLongerThanTheirElementsCostLittle) {
  const auto claim = [](int32_t n) { return [n](Encoder& e) { e.I32(n); }; };
  const Bytes changes = Body(claim(kFiller / 5), 0xff);
  struct Case {
    std::string name;
    Bytes input;
    std::function<bool(std::span<const uint8_t>)> decode;
  };
  // 0xff bytes break the first element of every kind below; zero bytes make empty ones. Each
  // array claims the most elements that the budget of the message allows, or as many as the
  // rest of it could hold at their smallest.
  const Case cases[] = {
      {"endpoints over empty ones that run out",
       Response(ids::GetEndpointsResponse, claim(kClaimed), 0),
       [](auto in) { return bool(DecodeResponse<GetEndpointsResponse>(in)); }},
      {"read results, the first broken", Response(ids::ReadResponse, claim(kClaimed), 0xff),
       [](auto in) { return bool(DecodeResponse<ReadResponse>(in)); }},
      {"notifications of a publish response, the first broken",
       Response(
           ids::PublishResponse,
           [](Encoder& e) {
             e.U32(1);            // subscription
             e.I32(-1);           // no available sequence numbers
             e.Boolean(false);    // no more notifications
             e.U32(1);            // sequence number
             e.I64(0);            // publish time
             e.I32(kFiller / 3);  // extension objects of three bytes at least
           },
           0xff),
       [](auto in) { return bool(DecodeResponse<PublishResponse>(in)); }},
      {"monitored items of a data change, the first broken", changes,
       [eo = Packed(ids::DataChangeNotification, changes)](auto) {
         return FromExtensionObject<DataChangeNotification>(eo).has_value();
       }},
      {"variant array of variants, the first broken",
       Body(
           [](Encoder& e) {
             e.U8(0x80 | 24);
             e.I32(kClaimed);
           },
           0xff),
       [](auto in) { return bool(DecodeFromBytes<Variant>(in)); }},
      {"variant arrays nested 30 deep, each claiming 2000 variants",
       Body(
           [](Encoder& e) {
             for (int i = 0; i < 30; ++i) {
               e.U8(0x80 | 24);
               e.I32(2000);
             }
           },
           0xff),
       [](auto in) { return bool(DecodeFromBytes<Variant>(in)); }},
  };
  for (const auto& c : cases) {
    bool decoded = true;
    size_t peak = 0;
    {
      testsupport::PeakAllocation measure;
      decoded = c.decode(c.input);
      peak = measure.Bytes();
    }
    EXPECT_FALSE(decoded) << c.name;
    EXPECT_LE(peak, kMaxBytesPerByte * c.input.size())
        << c.name << ": " << peak << " bytes for a message of " << c.input.size();
  }
}

}  // namespace
}  // namespace opcua
