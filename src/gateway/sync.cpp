/*
 * Blocks task threads on condition variables: Ticker until a steady-clock deadline, WaitGroup
 * until its count is zero. Each object's mutex guards its state. Calls that end or move a wait
 * change that state under the lock, then notify.
 */
#include "gateway/sync.hpp"

#include <stdexcept>

namespace gateway {

Ticker::Ticker(Clock::duration period) : period_(period), next_(Clock::now() + period) {
  if (period <= Clock::duration::zero()) throw std::invalid_argument("ticker period must be > 0");
}

bool Ticker::Wait() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopped_) return false;
    // Re-read the deadline after every wake-up: Reset may have moved it.
    const Clock::time_point deadline = next_;
    // True means stopped or a moved deadline, which is no tick, so the loop looks again.
    if (cv_.wait_until(lock, deadline, [&] { return stopped_ || next_ != deadline; })) continue;
    const Clock::time_point now = Clock::now();
    // Period 5 s, deadline 10, woken at 22: next_ passes 15 and 20 and stops at 25.
    next_ = deadline + period_;
    while (next_ <= now) next_ += period_;
    return true;
  }
}

void Ticker::Reset(Clock::duration period) {
  if (period <= Clock::duration::zero()) throw std::invalid_argument("ticker period must be > 0");
  std::lock_guard lock(mu_);
  period_ = period;
  next_ = Clock::now() + period;
  cv_.notify_all();
}

Ticker::Clock::duration Ticker::Period() const {
  std::lock_guard lock(mu_);
  return period_;
}

void Ticker::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0; });
}

}  // namespace gateway
