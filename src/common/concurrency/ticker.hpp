#pragma once
// A periodic timer on the steady clock for tasks that wait for their next turn.
// Thread-safety: every method may be called from any thread.

#include <chrono>
#include <condition_variable>

#include "common/clock.hpp"
#include "common/concurrency/deadline.hpp"
#include "common/concurrency/mutex.hpp"

namespace common::concurrency {

// Ticks come at start + k * period. A waiter that falls behind gets one tick at once and then the
// next one on the grid, never a burst of the ones it missed. The period may change while a task
// waits: the wait then ends one new period after the change.
class Ticker {
 public:
  // The first tick comes one period from now. Throws std::invalid_argument for a period <= 0.
  explicit Ticker(SteadyClock::duration period);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Waits for the next tick; false once the ticker is stopped.
  bool Wait();
  // Sets the period; the next tick comes one new period from now. Throws std::invalid_argument
  // for a period <= 0.
  void Reset(SteadyClock::duration period);
  SteadyClock::duration Period() const;
  // Ends every wait, now and later. Idempotent.
  void Stop();

 private:
  mutable Mutex mu_;
  std::condition_variable_any changed_;
  SteadyClock::duration period_ GW_GUARDED_BY(mu_);
  SteadyClock::time_point next_ GW_GUARDED_BY(mu_);
  bool stopped_ GW_GUARDED_BY(mu_) = false;
};

// The tick after `due` for a waiter that wakes at `now` (>= due): the first point of the grid
// due + k * period that lies after now.
SteadyClock::time_point NextTick(SteadyClock::time_point due, SteadyClock::duration period,
                                 SteadyClock::time_point now);

}  // namespace common::concurrency
