// Sequential Read round trips over Basic256Sha256/SignAndEncrypt with a user-name session: our
// client, then node-opcua's own client (tests/peers/plc/bench_client.js) against the same
// simulated PLC in the same run. The figure is the ratio of the two rates.
//
//   build/bench/opcua/bench_opcua_secure_read_bench

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "opcua/client.hpp"
#include "opcua/endpoints.hpp"
#include "peers/plc_sim.hpp"
#include "read_rate.hpp"
#include "support/opcua_certificate.hpp"
#include "support/opcua_secure.hpp"

namespace {

using namespace opcua;

// Times one client reading a node of a simulated PLC, then runs a second client as a child process
// against the same PLC and relates the two rates. Sim() starts the PLC on its first call and hands
// out that one instance afterwards, so both benchmarks share its address and credentials. The
// first benchmark leaves its rate in ourRate and the second divides it by the rate in the child's
// JSON output. The ratio therefore depends on the order in which the two are registered.
const std::string kNode = R"(ns=3;s="GetStorageLevelData"."level")";
const std::string kUser = "operator";
const std::string kPassword = "bench-Pa55";

peers::PlcSim& Sim() {
  static peers::PlcSim sim([] {
    peers::PlcSimOptions o;
    o.secure = true;
    o.user = kUser;
    o.password = kPassword;
    o.log.quiet = true;
    return o;
  }());
  return sim;
}

// Stays 0 when our client's benchmark was filtered out or could not connect, and the ratio is then
// left out. The library may call that benchmark several times to settle the iteration count; the
// last call's rate stands.
double ourRate = 0;

void BM_SecureRead_OurClient(benchmark::State& state) {
  auto& sim = Sim();
  sim.Set(kNode, peers::PlcValue::Int16(5));
  Client client;
  auto o = testsupport::SecureConnectOptions(
      client, sim.EndpointUrl(), UserNameIdentity{"", kUser, kPassword, ""},
      testsupport::MakeTestCertificate("urn:velto:gateway:bench").pair);
  if (!o) {
    state.SkipWithError(o.error().Text().c_str());
    return;
  }
  if (auto r = client.Connect(o.value()); !r) {
    state.SkipWithError(r.error().Text().c_str());
    return;
  }
  const NodeId node = NodeId::Parse(kNode).value();
  ourRate = bench::MeasureReadRate(state, [&] { return client.Read(node); });
  client.Close();
}
BENCHMARK(BM_SecureRead_OurClient)->UseRealTime()->MinTime(3.0);

void BM_SecureRead_NodeOpcuaClient(benchmark::State& state) {
  auto& sim = Sim();
  const std::string command = fmt::format(
      "node '{}/tests/peers/plc/bench_client.js' --endpoint '{}' --secure --user '{}' "
      "--password '{}' --count {} 2>/dev/null",
      GW_SOURCE_DIR, sim.EndpointUrl(), kUser, kPassword, state.range(0));
  for (auto _ : state) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buf[512];
    while (pipe && fgets(buf, sizeof buf, pipe.get()) != nullptr) out += buf;
    // With exceptions turned off, empty or malformed output gives a discarded value, so a failed
    // popen also ends in the error below.
    auto result = nlohmann::json::parse(out, nullptr, false);
    if (result.is_discarded() || !result.contains("readsPerSecond")) {
      state.SkipWithError("node-opcua's client gave no result");
      return;
    }
    const double rate = result["readsPerSecond"].get<double>();
    // Taken from the child's own report, since a clock around popen would also count the start of
    // the process.
    state.SetIterationTime(result["seconds"].get<double>());
    state.counters["reads_per_second"] = rate;
    // For example, 6000 reads per second here against 2000 there gives 3.
    if (ourRate > 0) state.counters["ours_over_node_opcua"] = ourRate / rate;
  }
}
BENCHMARK(BM_SecureRead_NodeOpcuaClient)->Arg(2000)->Iterations(1)->UseManualTime();

}  // namespace
