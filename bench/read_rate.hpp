#pragma once
// The timed loop of the sequential-read benchmarks that set our client beside node-opcua's.

#include <benchmark/benchmark.h>

#include <chrono>

namespace bench {

// Calls `read` (returning a Result) `warmUp` times untimed, as node-opcua's client warms up in its
// own run, then once per iteration; a failed read ends the run with its error. Returns the reads
// per second, also set as the counter "reads_per_second".
template <class Read>
double MeasureReadRate(benchmark::State& state, const Read& read, int warmUp = 50) {
  for (int i = 0; i < warmUp; ++i) (void)read();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = read();
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(state.iterations()) / seconds;
  state.counters["reads_per_second"] = rate;
  return rate;
}

}  // namespace bench
