#pragma once
// Median and 99th percentile of per-request latencies as counters of a benchmark.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace bench {

inline void ReportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

}  // namespace bench
