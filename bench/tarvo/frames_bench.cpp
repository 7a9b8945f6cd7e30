// Frame handling on the gateway's hot paths: an incoming CaptureProcess Call read and checked,
// and the CaptureProcess confirmation written.

#include <benchmark/benchmark.h>

#include <map>

#include "support/tarvo_endpoint.hpp"
#include "tarvo/tarvoj/endpoint.hpp"
#include "tarvo/tarvoj/validator.hpp"
#include "tarvo/v10/core/messages.hpp"

namespace {

using namespace tarvo;

// Measures CaptureProcess frames in both directions, each as a pair of benchmarks in which one
// does part of the other's work. Incoming, the raw text is decoded alone, then decoded and passed
// through the endpoint; outgoing, a ready CallResult is written, then one is created by the
// endpoint and written. The difference within a pair shows what the endpoint's share costs. This
// state stores nothing and finds no pending request, so no request bookkeeping builds up between
// iterations.
class NoPendingState : public tarvoj::ClientState {
 public:
  void AddPendingRequest(std::string_view, std::shared_ptr<Request>) override {}
  void ClearPendingRequests() override {}
  void DeletePendingRequest(std::string_view) override {}
  std::shared_ptr<Request> GetPendingRequest(std::string_view) override { return nullptr; }
  bool HasPendingRequest() override { return false; }
};

// 300 bytes, as the control centre sends it.
constexpr std::string_view kCaptureProcessCall =
    R"([2,"2873649102","CaptureProcess",{"serviceId":"substrate-delivery",)"
    R"("datapointIds":["storage-location","storage-level","manure-station","gate",)"
    R"("process-status"],"params":[{"key":"storageTypeId","value":"3"},)"
    R"({"key":"manureStationId","value":"12"},{"key":"gateId","value":"2"},)"
    R"({"key":"truckId","value":"AB-1234"}]}])";

void BM_ParseAndValidateCaptureProcessCall(benchmark::State& state) {
  const tarvoj::Endpoint endpoint = testsupport::NewGatewayEndpoint();
  NoPendingState pending;
  for (auto _ : state) {
    // Decoded anew in each iteration, so the time includes the work that
    // BM_DecodeCaptureProcessCall measures alone.
    auto values = tarvoj::ParseRawJsonMessage(kCaptureProcessCall);
    auto message = endpoint.ParseMessage(values.value(), pending);
    // A result can succeed and still hold a null message; both cases count as a refusal, so a
    // rejected frame is not reported as a fast parse.
    if (!message || !message.value()) state.SkipWithError("frame refused");
    benchmark::DoNotOptimize(message);
  }
  // Lets the library report throughput in bytes per second: 1000 iterations of a 300-byte frame
  // count as 300000 bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCaptureProcessCall.size()));
}
BENCHMARK(BM_ParseAndValidateCaptureProcessCall);

// The JSON decoding share of the above.
void BM_DecodeCaptureProcessCall(benchmark::State& state) {
  for (auto _ : state) {
    auto values = tarvoj::ParseRawJsonMessage(kCaptureProcessCall);
    benchmark::DoNotOptimize(values);
  }
}
BENCHMARK(BM_DecodeCaptureProcessCall);

// Builds a fixed payload of two process values with the same timestamp, each holding one sample:
// 73.5 with a unit and 3 with an empty one. Callers build it before their loop, so neither parsing
// the date nor allocating the values is timed.
std::shared_ptr<v10::core::CaptureProcessConfirmation> confirmation() {
  const auto now = v10::types::ParseDateTime("2024-05-17T06:30:05Z").value();
  std::vector<v10::types::ProcessValue> values{
      {now, std::vector<v10::types::SampledValue>{{"73.5", "", "", "storageLevel", "Percent"}}},
      {now, std::vector<v10::types::SampledValue>{{"3", "", "", "storageLocation", ""}}}};
  return v10::core::NewCaptureProcessConfirmation("Accepted", std::move(values));
}

void BM_MarshalCaptureProcessConfirmation(benchmark::State& state) {
  // Filled in directly instead of through Endpoint::CreateCallResult, which keeps that call's cost
  // out of this figure.
  const tarvoj::CallResult result{tarvoj::CALL_RESULT, "2873649102", confirmation()};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = result.MarshalJSON();
    // Overwritten each time, so the counter shows the length of one frame and not a sum.
    bytes = text.value().size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MarshalCaptureProcessConfirmation);

// What answering costs in full: building (with validation) and writing the CallResult.
void BM_CreateAndMarshalCaptureProcessResult(benchmark::State& state) {
  const tarvoj::Endpoint endpoint = testsupport::NewGatewayEndpoint();
  const auto conf = confirmation();
  for (auto _ : state) {
    // The same confirmation is passed each time; only the CallResult around it and its text are
    // made anew.
    auto result = endpoint.CreateCallResult(conf, "2873649102");
    auto text = result.value().MarshalJSON();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_CreateAndMarshalCaptureProcessResult);

}  // namespace
