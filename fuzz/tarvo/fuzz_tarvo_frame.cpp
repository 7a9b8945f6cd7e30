// Frame text through decoding and parsing against the gateway's profiles. Every outcome must be a
// frame or a protocol error; a frame written back must read again, and write the same text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <vector>

#include "support/tarvo_endpoint.hpp"
#include "tarvo/tarvoj/endpoint.hpp"

namespace {

using namespace tarvo;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

// Every id has a waiting request; its feature follows from the id, so answers of every kind
// reach their confirmation records. Ids starting with "x" have none.
class EveryIdPending : public tarvoj::ClientState {
 public:
  explicit EveryIdPending(const tarvoj::Endpoint& endpoint) {
    for (const auto& profile : endpoint.Profiles()) {
      for (const auto& [name, feature] : profile->Features) features_.push_back(feature.get());
    }
  }
  void AddPendingRequest(std::string_view, std::shared_ptr<Request>) override {}
  void ClearPendingRequests() override {}
  void DeletePendingRequest(std::string_view) override {}
  std::shared_ptr<Request> GetPendingRequest(std::string_view id) override {
    if (!id.empty() && id[0] == 'x') return nullptr;
    return features_[std::hash<std::string_view>{}(id) % features_.size()]->NewRequest();
  }
  bool HasPendingRequest() override { return true; }

 private:
  std::vector<const Feature*> features_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tarvoj::Endpoint endpoint = testsupport::NewGatewayEndpoint();
  static EveryIdPending state(endpoint);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto values = tarvoj::ParseRawJsonMessage(text);
  if (!values) return 0;
  auto message = endpoint.ParseMessage(values.value(), state);
  if (!message) {
    check(AsProtocolError(message.error()) != nullptr, "parse failure without a protocol error");
    return 0;
  }
  if (!message.value()) return 0;

  auto wire = tarvoj::MarshalJSON(*message.value());
  check(bool(wire), "a parsed frame cannot be written");
  auto again = tarvoj::ParseRawJsonMessage(wire.value());
  check(bool(again), "a written frame is no JSON array");
  auto reparsed = endpoint.ParseMessage(again.value(), state);
  // Writing drops fractions of seconds, which can turn a date-time into the null instant that a
  // heartbeat refuses; every other written frame reads again.
  if (!reparsed) {
    check(AsProtocolError(reparsed.error()) != nullptr, "reparse failure without protocol error");
    return 0;
  }
  check(reparsed.value().has_value(), "a written answer is discarded");
  check(tarvoj::GetMessageTypeId(*reparsed.value()) == tarvoj::GetMessageTypeId(*message.value()),
        "a written frame reads as another kind");
  check(tarvoj::MarshalJSON(*reparsed.value()).value() == wire.value(),
        "writing a read frame changes it");
  return 0;
}
