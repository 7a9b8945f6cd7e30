#pragma once
// Reconnection back-off and the random source behind its jitter.
// Thread-safety: DefaultRandomSource() may be called from any thread; a BackOff belongs to one
// task.

#include <cstdint>
#include <functional>

#include "tarvo/ws/timeout_config.hpp"

namespace tarvo::ws {

// Returns a whole number drawn uniformly from lo to hi inclusive.
using RandomSource = std::function<std::int64_t(std::int64_t lo, std::int64_t hi)>;

// The process-wide random source.
RandomSource DefaultRandomSource();

// The waits of the reconnection loop. The first is RetryBackOffWaitMinimum plus r whole seconds,
// r drawn from 0 to RetryBackOffRandomRange; after each failed attempt below
// RetryBackOffRepeatTimes the wait doubles and gets a fresh r; from then on it stays as it is.
class BackOff {
 public:
  BackOff(const ClientTimeoutConfig& config, RandomSource random);

  // The wait before the current attempt.
  Duration Wait() const { return wait_; }
  // The current attempt's number, from 1.
  int Attempt() const { return attempt_; }
  // Moves on to the next attempt after a failed one.
  void Failed();

 private:
  Duration jitter();

  ClientTimeoutConfig config_;
  RandomSource random_;
  Duration wait_;
  int attempt_ = 1;
};

}  // namespace tarvo::ws
