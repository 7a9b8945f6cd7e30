#include "common/concurrency/ticker.hpp"

#include <stdexcept>

namespace common::concurrency {

namespace {

Clock::duration checked(Clock::duration period) {
  if (period <= Clock::duration::zero()) throw std::invalid_argument("ticker period must be > 0");
  return period;
}

}  // namespace

Clock::time_point NextTick(Clock::time_point due, Clock::duration period, Clock::time_point now) {
  // Whole periods missed, in one step: a long sleep (a suspended box) must not loop for ages.
  const auto steps = now < due ? 1 : 1 + (now - due) / period;
  if (due == Clock::time_point::max() || steps > (Clock::time_point::max() - due) / period) {
    return Clock::time_point::max();
  }
  return due + steps * period;
}

Ticker::Ticker(Clock::duration period) : period_(checked(period)), next_(DeadlineAfter(period)) {}

bool Ticker::Wait() {
  UniqueLock lock(mu_);
  for (;;) {
    if (stopped_) return false;
    // Reset may move the tick while we wait: wake up and look again.
    const Clock::time_point due = next_;
    const bool moved = WaitUntil(changed_, lock, due, {},
                                 [&]() GW_REQUIRES(mu_) { return stopped_ || next_ != due; });
    if (moved) continue;
    next_ = NextTick(due, period_, Clock::now());
    return true;
  }
}

void Ticker::Reset(Clock::duration period) {
  checked(period);
  MutexLock lock(mu_);
  period_ = period;
  next_ = DeadlineAfter(period);
  changed_.notify_all();
}

Clock::duration Ticker::Period() const {
  MutexLock lock(mu_);
  return period_;
}

void Ticker::Stop() {
  MutexLock lock(mu_);
  stopped_ = true;
  changed_.notify_all();
}

}  // namespace common::concurrency
