#include "tarvo/ws/backoff.hpp"

#include <algorithm>
#include <random>

#include "common/concurrency/mutex.hpp"

namespace tarvo::ws {

namespace {

// The jitter source every back-off without its own shares; any thread may draw from it.
struct SharedEngine {
  common::concurrency::Mutex mu;
  std::mt19937_64 engine GW_GUARDED_BY(mu){std::random_device{}()};
};

}  // namespace

RandomSource DefaultRandomSource() {
  return [](std::int64_t lo, std::int64_t hi) {
    static SharedEngine shared;
    common::concurrency::MutexLock lock(shared.mu);
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(shared.engine);
  };
}

BackOff::BackOff(const ClientTimeoutConfig& config, RandomSource random)
    : config_(config), random_(random ? std::move(random) : DefaultRandomSource()) {
  wait_ = config_.RetryBackOffWaitMinimum + jitter();
}

void BackOff::Failed() {
  if (attempt_ < config_.RetryBackOffRepeatTimes) {
    // A wait this long is never reached with sane settings; keep doubling from overflowing.
    if (wait_ < Duration::max() / 4) wait_ = 2 * wait_ + jitter();
  }
  ++attempt_;
}

Duration BackOff::jitter() {
  int range = std::max(config_.RetryBackOffRandomRange, 0);
  if (range == 0) return Duration::zero();
  return std::chrono::seconds(random_(0, range));
}

}  // namespace tarvo::ws
