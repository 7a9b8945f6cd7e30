// PLC access against the simulated PLC, in one run: sequential ReadValue round trips of our client
// and sequential reads of node-opcua's own client (tests/peers/plc/bench_client.js) on the same
// server, their ratio, and the private memory (RssAnon) of a process that holds a connected client
// with three watched nodes (bench_plc_rss_helper).
//
//   build/bench/plc/bench_plc_read

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "peers/plc_sim.hpp"
#include "plc/client_setup.hpp"
#include "read_rate.hpp"

namespace {

const std::string kNode = R"(ns=3;s="GetStorageLevelData"."level")";

peers::PlcSim& Sim() {
  static peers::PlcSim sim([] {
    peers::PlcSimOptions o;
    o.log.quiet = true;
    return o;
  }());
  // The server's read path warmed up (JIT-compiled) before anything is measured.
  static bool warm = [] {
    opcua::Client client;
    opcua::ConnectOptions o;
    o.endpointUrl = sim.EndpointUrl();
    if (!client.Connect(o)) return false;
    const opcua::NodeId node = opcua::NodeId::Parse(kNode).value();
    for (int i = 0; i < 2000; ++i) (void)client.Read(node);
    return true;
  }();
  (void)warm;
  return sim;
}

double g_ourRate = 0;
double g_nodeRate = 0;
double g_rssKiB = 0;
double g_ratio = 0;

utils::Logger& QuietLog() {
  static utils::Logger log(utils::LoggerOptions{
      utils::Level::Warning, utils::TimeLayout::Rfc3339, nullptr, nullptr, nullptr, {}});
  return log;
}

// Our client on the simulator, without security; none when it cannot connect.
std::shared_ptr<plc::OpcuaClient> OurClient() {
  // The clients' network loop; it outlives them.
  static common::concurrency::Loop loop("plc-loop");
  plc::OpcuaSetup setup;
  setup.log = &QuietLog();
  setup.loop = &loop;
  return plc::NewOpcuaClient(Sim().EndpointUrl(), setup);
}

void BM_OurClientRead(benchmark::State& state) {
  auto client = OurClient();
  if (!client) {
    state.SkipWithError("cannot connect");
    return;
  }
  g_ourRate = bench::MeasureReadRate(state, [&] { return client->ReadValue(kNode); });
  client->Stop();
}
BENCHMARK(BM_OurClientRead)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// The OPC UA stack alone, without the PLC layer's parsing, conversion and records.
void BM_StackRead(benchmark::State& state) {
  opcua::Client client;
  opcua::ConnectOptions o;
  o.endpointUrl = Sim().EndpointUrl();
  if (auto r = client.Connect(o); !r) {
    state.SkipWithError(r.error().Text().c_str());
    return;
  }
  const opcua::NodeId node = opcua::NodeId::Parse(kNode).value();
  for (int i = 0; i < 50; ++i) (void)client.Read(node);
  for (auto _ : state) {
    auto r = client.Read(node);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["reads_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  client.Close();
}
BENCHMARK(BM_StackRead)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// Runs node-opcua's client for `count` reads; its JSON line, or none.
std::optional<nlohmann::json> RunNodeClient(int count) {
  const std::string cmd = std::string("node ") + GW_BENCH_CLIENT_JS + " --endpoint " +
                          Sim().EndpointUrl() + " --count " + std::to_string(count) +
                          " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  auto json = nlohmann::json::parse(out, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

void BM_NodeOpcuaClientRead(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto result = RunNodeClient(count);
    if (!result) {
      state.SkipWithError("node-opcua's client failed");
      return;
    }
    g_nodeRate = (*result)["readsPerSecond"].get<double>();
    state.SetIterationTime((*result)["seconds"].get<double>() / count);
  }
  state.counters["reads_per_second"] = g_nodeRate;
}
// One run of `count` reads; the time shown is per read.
BENCHMARK(BM_NodeOpcuaClientRead)
    ->Arg(2000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Sequential reads per second of our client over `count` reads.
double OurRate(plc::OpcuaClient& client, int count) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (!client.ReadValue(kNode)) return 0;
  }
  return count / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The machine's load changes from second to second: the ratio is the median of rounds in which
// the two clients take turns.
void BM_Ratio(benchmark::State& state) {
  constexpr int kRounds = 3;
  const int count = static_cast<int>(state.range(0));
  auto client = OurClient();
  if (!client) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::vector<double> ratios;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const double ours = OurRate(*client, count);
      auto node = RunNodeClient(count);
      if (ours <= 0 || !node) {
        state.SkipWithError("a client failed");
        return;
      }
      ratios.push_back(ours / (*node)["readsPerSecond"].get<double>());
    }
  }
  std::sort(ratios.begin(), ratios.end());
  g_ratio = ratios[ratios.size() / 2];
  state.counters["ours_to_node_opcua"] = g_ratio;
  state.counters["lowest"] = ratios.front();
  state.counters["highest"] = ratios.back();
  client->Stop();
}
BENCHMARK(BM_Ratio)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond);

// "RssAnon:	1234 kB" of /proc/<pid>/status, in KiB; negative when absent.
double RssAnonKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stod(line.substr(8));
  }
  return -1;
}

void BM_RssAnonWithThreeSubscriptions(benchmark::State& state) {
  for (auto _ : state) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const std::string url = Sim().EndpointUrl();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      ::execl(GW_RSS_HELPER, GW_RSS_HELPER, url.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    std::string out;
    char c;
    while (out.find('\n') == std::string::npos && ::read(fromChild[0], &c, 1) == 1) out += c;
    if (out == "ready\n") g_rssKiB = RssAnonKiB(pid);
    ::close(toChild[1]);  // the helper ends when its input closes
    ::close(fromChild[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out != "ready\n" || g_rssKiB < 0) {
      state.SkipWithError("the helper did not get ready");
      return;
    }
  }
  state.counters["RssAnon_KiB"] = g_rssKiB;
}
BENCHMARK(BM_RssAnonWithThreeSubscriptions)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf(
      "\nsequential reads/s: ours %.0f, node-opcua's client %.0f; ratio %.1f (median of "
      "alternating rounds; target >= 5)\n",
      g_ourRate, g_nodeRate, g_ratio);
  std::printf("RssAnon with a connected client and three subscriptions: %.0f KiB (target < 4096)\n",
              g_rssKiB);
  return 0;
}
