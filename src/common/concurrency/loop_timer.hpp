#pragma once
// Timers on the network loop, for tasks that only wait for their next tick or for a time-out: the
// callback runs on the loop's thread (it must not block; work that blocks goes to its owner's
// thread). LoopTimer ticks periodically, LoopAlarm once.
// Thread-safety: every method may be called from any thread, also from the tick itself; destroy
// the timer before its loop.

#include <chrono>
#include <functional>
#include <memory>

#include "common/clock.hpp"
#include "common/concurrency/deadline.hpp"
#include "common/concurrency/loop.hpp"

namespace common::concurrency {

// Ticks come at start + k * period, as a Ticker's do: a tick that comes late (the loop was busy)
// is followed by the next one on the grid, never by a burst of the ones missed. Reset changes the
// period; the next tick comes one new period from then.
class LoopTimer {
 public:
  // Not ticking until Start. Throws std::invalid_argument for a period <= 0.
  LoopTimer(Loop& loop, SteadyClock::duration period, std::function<void()> tick);
  // Stop().
  ~LoopTimer();
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  // The first tick comes one period from now. Once only; nothing after Stop.
  void Start();
  // Throws std::invalid_argument for a period <= 0.
  void Reset(SteadyClock::duration period);
  SteadyClock::duration Period() const;
  // No tick starts once this has returned, and one in progress has ended (unless Stop is called
  // from it). Idempotent.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// `fire` runs on the loop once the time of the last Set has passed, unless Cancel or a later Set
// came first.
class LoopAlarm {
 public:
  LoopAlarm(Loop& loop, std::function<void()> fire);
  // Stop().
  ~LoopAlarm();
  LoopAlarm(const LoopAlarm&) = delete;
  LoopAlarm& operator=(const LoopAlarm&) = delete;

  // Fires `after` from now, in place of an earlier Set; nothing after Stop.
  void Set(SteadyClock::duration after);
  void Cancel();
  // No fire starts once this has returned, and one in progress has ended (unless Stop is called
  // from it). Idempotent.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace common::concurrency
