// Round trip of one request through the gateway endpoint, the dispatcher and the WebSocket
// transport to a peer on loopback and back; beside it the bare transport's round trip, the floor
// under it. The peer is an in-process Beast server that answers on its own thread.
// Reports the median and the 99th percentile of single round trips (p50_us, p99_us).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/concurrency/loop.hpp"
#include "percentiles.hpp"
#include "support/ws_server.hpp"
#include "tarvo/v10/endpoint/velto_gateway.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::WsTestServer;

// [2,"<id>","Heartbeat",{}] -> [3,"<id>",{"currentTime":...}]
std::optional<std::string> AnswerHeartbeat(const std::string& frame) {
  const auto start = frame.find('"') + 1;
  const auto end = frame.find('"', start);
  return "[3,\"" + frame.substr(start, end - start) +
         "\",{\"currentTime\":\"2024-05-01T10:00:00Z\"}]";
}

double MicrosSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void BM_HeartbeatRoundTrip(benchmark::State& state) {
  WsTestServer server(WsTestServer::Options{.answer = AnswerHeartbeat});
  common::concurrency::Loop loop("ws-loop");
  auto transport = tarvo::ws::NewClient(loop);
  auto gateway = tarvo::v10::endpoint::NewVeltoGateway("GW-1", nullptr, transport);
  if (auto started = gateway->Start(server.Url("")); !started) {
    state.SkipWithError(started.error().Text().c_str());
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto confirmation = gateway->Heartbeat();
    micros.push_back(MicrosSince(t0));
    if (!confirmation) {
      state.SkipWithError(confirmation.error().Text().c_str());
      break;
    }
  }
  gateway->Stop();
  bench::ReportPercentiles(state, micros);
}
BENCHMARK(BM_HeartbeatRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TransportRoundTrip(benchmark::State& state) {
  WsTestServer server(WsTestServer::Options{.answer = AnswerHeartbeat});
  common::concurrency::Loop loop("ws-loop");
  auto transport = tarvo::ws::NewClient(loop);
  std::mutex mutex;
  std::condition_variable changed;
  int received = 0;
  transport->SetMessageHandler([&](std::string_view) -> common::Result<void> {
    std::lock_guard lock(mutex);
    ++received;
    changed.notify_all();
    return common::Ok();
  });
  if (auto started = transport->Start(server.Url("/GW-1")); !started) {
    state.SkipWithError(started.error().Text().c_str());
    return;
  }
  const std::string frame = R"([2,"12345678","Heartbeat",{}])";
  std::vector<double> micros;
  int sent = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!transport->Write(frame)) {
      state.SkipWithError("write failed");
      break;
    }
    ++sent;
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return received == sent; });
    micros.push_back(MicrosSince(t0));
  }
  transport->Stop();
  bench::ReportPercentiles(state, micros);
}
BENCHMARK(BM_TransportRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
