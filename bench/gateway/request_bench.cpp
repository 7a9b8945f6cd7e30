// The PLC's authorization request in normal operation, end to end against the simulators: the
// simulated PLC (node-opcua) sets the id tag and the status 10, the gateway's authorization
// watcher (real OPC UA client, real endpoint over WebSocket) sends Authorize to the simulated
// control centre, which accepts at once, and writes 20 and then 30. Timed from the command that
// sets 10 to the simulator's report of the write of 30 (both seen from this process, so the
// control channel's own few tens of microseconds are included). The server's sampling and the
// subscription's 100 ms publishing interval dominate. Reports the median and the 99th percentile
// (p50_us, p99_us).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/concurrency/loop.hpp"
#include "gateway/transactions.hpp"
#include "peers/cc_sim.hpp"
#include "peers/plc_sim.hpp"
#include "percentiles.hpp"
#include "plc/client_setup.hpp"
#include "support/files.hpp"
#include "tarvo/v10/endpoint/velto_gateway.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using peers::PlcValue;

void BM_AuthorizationTenToThirty(benchmark::State& state) {
  const configs::SubstrateDeliveryServiceConfig nodes = configs::DefaultConfig();
  const std::string& status = nodes.AuthorizationNode.RequestStatus;
  // Records are formatted as in production (info level), then dropped.
  utils::Logger log(
      utils::LoggerOptions{utils::Level::Info,
                           utils::TimeLayout::Rfc3339,
                           [](std::string_view) -> common::Result<void> { return common::Ok(); },
                           [](std::string_view) {},
                           [](int) {},
                           {}});
  peers::PlcSim sim(peers::PlcSimOptions{.log = {.quiet = true}});
  peers::CcSim cc(peers::CcSimOptions{.log = {.quiet = true}});
  sim.Set({{status, PlcValue::UInt16(0)},
           {nodes.AuthorizationNode.IdTag, PlcValue::String("04A2B3C4")}});

  testsupport::TempDir dir;
  // One network loop for both links, as in the gateway.
  common::concurrency::Loop loop("net-loop");
  plc::OpcuaSetup setup;
  setup.workDir = dir.path();
  setup.log = &log;
  setup.loop = &loop;
  auto client = plc::NewOpcuaClient(sim.EndpointUrl(), setup);
  if (!client) {
    state.SkipWithError("no OPC UA connection");
    return;
  }
  auto transport = tarvo::ws::NewClient(loop);
  auto endpoint = tarvo::v10::endpoint::NewVeltoGateway("GW-1", nullptr, transport);
  if (auto started = endpoint->Start(cc.Url()); !started) {
    state.SkipWithError(started.error().Text().c_str());
    return;
  }
  const gateway::Bridge bridge{*endpoint, *client, nodes, log};
  auto watcher = gateway::AuthorizationHandler(bridge);

  std::vector<double> micros;
  for (auto _ : state) {
    sim.ClearWrites();
    const auto t0 = Clock::now();
    sim.Set(status, PlcValue::UInt16(10));
    auto done = sim.WaitForWrite(status, PlcValue::UInt16(30), 10s);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!done) {
      state.SkipWithError("no 30 within 10 s");
      break;
    }
    sim.Set(status, PlcValue::UInt16(0));
    // The PLC's next request comes a little later, as at a station.
    std::this_thread::sleep_for(20ms);
  }
  bench::ReportPercentiles(state, micros);
  endpoint->Stop();
  client->Stop();
  watcher.reset();
}
BENCHMARK(BM_AuthorizationTenToThirty)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
