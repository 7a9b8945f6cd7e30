#pragma once
// Deadlines on the steady clock, and the one wait that every piece of this folder uses.
// Thread-safety: free functions without state.

#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <utility>

#include "common/clock.hpp"
#include "common/concurrency/mutex.hpp"

namespace common::concurrency {

// A time-out that never ends.
inline constexpr SteadyClock::duration kForever = SteadyClock::duration::max();

// now + timeout, rounded up to the clock's tick, or SteadyClock::time_point::max() when that is out
// of the clock's range (kForever, hours::max()).
template <class Rep, class Period>
SteadyClock::time_point DeadlineAfter(std::chrono::duration<Rep, Period> timeout) {
  const SteadyClock::time_point now = SteadyClock::now();
  if (timeout <= timeout.zero()) return now;
  const auto room = SteadyClock::time_point::max() - now;
  if (timeout >= std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(room)) {
    return SteadyClock::time_point::max();
  }
  return now + std::chrono::ceil<SteadyClock::duration>(timeout);
}

// Waits on `cv` until `ready()` holds, `deadline` passes or `stop` is requested, and returns
// ready(); `lock` holds the mutex that guards what ready() reads. SteadyClock::time_point::max()
// waits without a deadline.
template <class Pred>
bool WaitUntil(std::condition_variable_any& cv, UniqueLock& lock, SteadyClock::time_point deadline,
               std::stop_token stop, Pred ready) {
  if (deadline == SteadyClock::time_point::max())
    return cv.wait(lock, std::move(stop), std::move(ready));
  return cv.wait_until(lock, std::move(stop), deadline, std::move(ready));
}

}  // namespace common::concurrency
