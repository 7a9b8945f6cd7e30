// What the gateway itself adds to a CaptureProcess "storage-level" exchange: the control centre
// (an in-process WebSocket server on loopback) sends the request, the endpoint hands it to the
// Core handler, the service runs its handshake against a PLC that answers every operation at once
// with no prescribed waits, and the confirmation goes back. Timed at the control centre from
// sending the request to receiving the confirmation; beside it the bare WebSocket echo of the
// same link, the floor under it. Reports the median and the 99th percentile (p50_us, p99_us).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/concurrency/loop.hpp"
#include "gateway/forwarding_handler.hpp"
#include "percentiles.hpp"
#include "support/ws_server.hpp"
#include "tarvo/v10/endpoint/velto_gateway.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::WsTestServer;

// A PLC that takes every write and answers the storage-level handshake at once: the request
// status reads 30 and the level 57.
class InstantPlc final : public plc::NodeAccess {
 public:
  explicit InstantPlc(const configs::GetStorageLevel& nodes) : nodes_(nodes) {}
  common::Result<plc::Value> ReadValue(std::string_view nodeId) override {
    if (nodeId == nodes_.RequestStatus) return plc::Value(std::uint16_t{30});
    if (nodeId == nodes_.Level) return plc::Value(std::int16_t{57});
    return common::Errorf("unknown node {}", nodeId);
  }
  common::Result<plc::StatusCode> WriteValue(std::string_view, const plc::Value&) override {
    return plc::Good;
  }
  common::Result<plc::StatusCode> WriteAndCheckValue(std::string_view, const plc::Value&) override {
    return plc::Good;
  }
  common::Result<void> MonitorNode(std::string_view, plc::MonitorCallback) override {
    return common::Ok();
  }

 private:
  configs::GetStorageLevel nodes_;
};

std::string CaptureFrame(int id) {
  return "[2,\"" + std::to_string(id) +
         R"(","CaptureProcess",{"serviceId":"substrate-delivery","datapointIds":["storage-level"],)"
         R"("params":[{"key":"storageTypeId","value":"2"}]}])";
}

// Sends a CaptureProcess frame to the connected client `state.iterations()` times and times each
// exchange until the client's reply; `expect` must occur in every reply.
void TimeExchanges(benchmark::State& state, WsTestServer& server, std::string_view expect) {
  auto session = server.WaitSession(0);
  if (!session) {
    state.SkipWithError("no connection");
    return;
  }
  std::vector<double> micros;
  int id = 0;
  for (auto _ : state) {
    const std::string frame = CaptureFrame(++id);
    const auto t0 = Clock::now();
    session->Send(frame);
    auto reply = session->NextMessage();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!reply || reply->find(expect) == std::string::npos) {
      state.SkipWithError(("unexpected reply: " + reply.value_or("none")).c_str());
      break;
    }
  }
  bench::ReportPercentiles(state, micros);
}

void BM_CaptureStorageLevel(benchmark::State& state) {
  const auto nodes =
      std::make_shared<configs::SubstrateDeliveryServiceConfig>(configs::DefaultConfig());
  InstantPlc plcAccess(nodes->GetStorageLevel);
  // Records are formatted as in production (info level), then dropped.
  utils::Logger log(
      utils::LoggerOptions{utils::Level::Info,
                           utils::TimeLayout::Rfc3339,
                           [](std::string_view) -> common::Result<void> { return common::Ok(); },
                           [](std::string_view) {},
                           [](int) {},
                           {}});
  gateway::ControlCentreRequestsContext ctx;
  ctx.plc = &plcAccess;
  ctx.nodes = nodes;
  ctx.log = &log;
  ctx.serviceTimings.poll.interval = std::chrono::milliseconds(0);
  ctx.sleep = [](std::chrono::milliseconds) {};
  ctx.reportError = [](const common::Error&) {};

  WsTestServer server;
  common::concurrency::Loop loop("ws-loop");
  auto transport = tarvo::ws::NewClient(loop);
  auto endpoint = tarvo::v10::endpoint::NewVeltoGateway("GW-1", nullptr, transport);
  endpoint->SetCoreHandler(std::make_shared<gwtest::ForwardingHandler>(ctx));
  if (auto started = endpoint->Start(server.Url("")); !started) {
    state.SkipWithError(started.error().Text().c_str());
    return;
  }
  TimeExchanges(state, server, R"("status":"Accepted")");
  endpoint->Stop();
}
BENCHMARK(BM_CaptureStorageLevel)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same link without the gateway: the server sends a frame and the client writes it back.
void BM_WebSocketEcho(benchmark::State& state) {
  WsTestServer server;
  common::concurrency::Loop loop("ws-loop");
  auto transport = tarvo::ws::NewClient(loop);
  transport->SetMessageHandler([&](std::string_view text) -> common::Result<void> {
    return transport->Write(std::string(text));
  });
  if (auto started = transport->Start(server.Url("/GW-1")); !started) {
    state.SkipWithError(started.error().Text().c_str());
    return;
  }
  TimeExchanges(state, server, "CaptureProcess");
  transport->Stop();
}
BENCHMARK(BM_WebSocketEcho)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
