// Decoding of the responses on the client's hot paths (a read, a publish with data changes) and
// of larger ones (many values, endpoints with certificates, long arrays in a variant).

#include <benchmark/benchmark.h>

#include "opcua/services.hpp"

namespace {

using namespace opcua;

// Encodes the response once, before the timed loop starts, so the benchmarks pay only for
// decoding. The encoder appends to `out` by reference, so `out` has to outlive it.
template <class T>
Bytes Message(const T& response) {
  Bytes out;
  Encoder e(out);
  EncodeMessage(e, response);
  return out;
}

// Both timestamps are set so that the decoder has these optional fields to read for every value,
// not just the variant.
DataValue Value(double v) {
  DataValue dv;
  dv.value = Variant(v);
  dv.sourceTimestamp = DateTime{133500000000000000};
  dv.serverTimestamp = DateTime{133500000000000001};
  return dv;
}

ReadResponse Read(size_t values) {
  ReadResponse r;
  r.header.requestHandle = 7;
  for (size_t i = 0; i < values; ++i) r.results.push_back(Value(static_cast<double>(i)));
  return r;
}

// The result lives inside the loop body, so freeing what was decoded is timed along with decoding
// it.
template <class T>
void Decode(benchmark::State& state, const Bytes& message) {
  for (auto _ : state) {
    auto r = DecodeResponse<T>(message);
    if (!r) state.SkipWithError("decoding failed");
    // Without this the compiler could drop work whose result nothing else reads.
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}

void BM_DecodeReadResponse(benchmark::State& state) {
  Decode<ReadResponse>(state, Message(Read(static_cast<size_t>(state.range(0)))));
}
BENCHMARK(BM_DecodeReadResponse)->Arg(1)->Arg(20)->Arg(100)->Arg(3000);

// Does not go through Decode, because the data changes sit inside an extension object and need a
// second decoding step; both steps are timed.
void BM_DecodePublishResponseWithDataChanges(benchmark::State& state) {
  DataChangeNotification changes;
  for (uint32_t i = 0; i < 10; ++i) {
    // Ten items with client handles 101 to 110; the size check in the loop below relies on the
    // same ten.
    changes.monitoredItems.push_back(MonitoredItemNotification{101 + i, Value(i)});
  }
  PublishResponse p;
  p.subscriptionId = 500;
  p.availableSequenceNumbers = {41, 42};
  p.notificationMessage.sequenceNumber = 42;
  p.notificationMessage.notificationData = {ToExtensionObject(changes)};
  p.results = {StatusCode{}};
  const Bytes message = Message(p);
  for (auto _ : state) {
    auto r = DecodeResponse<PublishResponse>(message);
    if (!r) state.SkipWithError("decoding failed");
    auto dcn = FromExtensionObject<DataChangeNotification>(
        r.value().notificationMessage.notificationData.at(0));
    if (!dcn || dcn->monitoredItems.size() != 10) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(dcn);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}
BENCHMARK(BM_DecodePublishResponseWithDataChanges);

void BM_DecodeGetEndpointsResponse(benchmark::State& state) {
  GetEndpointsResponse g;
  for (int i = 0; i < 4; ++i) {
    EndpointDescription ep;
    ep.endpointUrl = "opc.tcp://plc.example:4840";
    ep.server.applicationUri = "urn:plc.example:server";
    ep.server.productUri = "urn:example:plc";
    ep.server.applicationName = LocalizedText{"en", "PLC"};
    ep.server.applicationType = ApplicationType::Server;
    ep.server.discoveryUrls = {"opc.tcp://plc.example:4840"};
    // Filler bytes: the decoder only has to carry them as a byte string. Four endpoints bring 4 ×
    // 1200 = 4800 certificate bytes into the message.
    ep.serverCertificate.data.assign(1200, 'c');
    // The mode and the policy URI below hang on the same test, so they agree: endpoint 0 is
    // unsecured, 1 to 3 sign and encrypt.
    ep.securityMode = i == 0 ? MessageSecurityMode::None : MessageSecurityMode::SignAndEncrypt;
    ep.securityPolicyUri =
        std::string(i == 0 ? kSecurityPolicyNoneUri : kSecurityPolicyBasic256Sha256Uri);
    ep.userIdentityTokens = {UserTokenPolicy{"anonymous", UserTokenType::Anonymous, {}, {}, {}},
                             UserTokenPolicy{"username", UserTokenType::UserName, {}, {}, {}}};
    ep.transportProfileUri = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
    ep.securityLevel = static_cast<uint8_t>(i);
    g.endpoints.push_back(ep);
  }
  Decode<GetEndpointsResponse>(state, Message(g));
}
BENCHMARK(BM_DecodeGetEndpointsResponse);

// One result holding a single array, unlike BM_DecodeReadResponse, where each double has its own
// DataValue. At 8 bytes a double, 1000 elements make 8000 bytes of payload.
void BM_DecodeArrayOfDoubles(benchmark::State& state) {
  std::vector<Scalar> elements;
  // The cast makes each scalar a double, matching the element type declared for the array below.
  for (int64_t i = 0; i < state.range(0); ++i) elements.emplace_back(static_cast<double>(i));
  ReadResponse r;
  DataValue dv;
  dv.value = Variant::Array(BuiltinType::Double, elements).value();
  r.results = {dv};
  Decode<ReadResponse>(state, Message(r));
}
BENCHMARK(BM_DecodeArrayOfDoubles)->Arg(16)->Arg(1000);

}  // namespace
