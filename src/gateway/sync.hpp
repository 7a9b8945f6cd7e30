#pragma once
// Small blocking primitives of the gateway's tasks: a periodic timer whose period can change while
// a task waits on it, and a wait group that counts running tasks.
// Thread-safety: every method may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace gateway {

// A periodic timer on the steady clock. Ticks come at start + k * period; a waiter that falls
// behind gets one tick at once and then the next one on the grid, never a burst of missed ones.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Ticker(Clock::duration period);

  // Waits for the next tick; false once the timer is stopped.
  bool Wait();
  // The next tick comes one new period from now.
  void Reset(Clock::duration period);
  Clock::duration Period() const;
  // Ends every wait, now and later.
  void Stop();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Clock::duration period_;
  Clock::time_point next_;
  bool stopped_ = false;
};

// Counts tasks: Add before a task starts, Done when it ends; Wait blocks until the count is zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace gateway
