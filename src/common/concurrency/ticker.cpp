#include "common/concurrency/ticker.hpp"

#include <stdexcept>

#include "common/clock.hpp"

namespace common::concurrency {

namespace {

SteadyClock::duration checked(SteadyClock::duration period) {
  if (period <= SteadyClock::duration::zero())
    throw std::invalid_argument("ticker period must be > 0");
  return period;
}

}  // namespace

SteadyClock::time_point NextTick(SteadyClock::time_point due, SteadyClock::duration period,
                                 SteadyClock::time_point now) {
  // Whole periods missed, in one step: a long sleep (a suspended box) must not loop for ages.
  const auto steps = now < due ? 1 : 1 + (now - due) / period;
  if (due == SteadyClock::time_point::max() ||
      steps > (SteadyClock::time_point::max() - due) / period) {
    return SteadyClock::time_point::max();
  }
  return due + steps * period;
}

Ticker::Ticker(SteadyClock::duration period)
    : period_(checked(period)), next_(DeadlineAfter(period)) {}

bool Ticker::Wait() {
  UniqueLock lock(mu_);
  for (;;) {
    if (stopped_) return false;
    // Reset may move the tick while we wait: wake up and look again.
    const SteadyClock::time_point due = next_;
    const bool moved = WaitUntil(changed_, lock, due, {},
                                 [&]() GW_REQUIRES(mu_) { return stopped_ || next_ != due; });
    if (moved) continue;
    next_ = NextTick(due, period_, SteadyClock::now());
    return true;
  }
}

void Ticker::Reset(SteadyClock::duration period) {
  checked(period);
  MutexLock lock(mu_);
  period_ = period;
  next_ = DeadlineAfter(period);
  changed_.notify_all();
}

SteadyClock::duration Ticker::Period() const {
  MutexLock lock(mu_);
  return period_;
}

void Ticker::Stop() {
  MutexLock lock(mu_);
  stopped_ = true;
  changed_.notify_all();
}

}  // namespace common::concurrency
