#pragma once
// Counts work in progress (running tasks, handlers inside a call, items not yet handled) so that
// an owner can wait until all of it has finished.
// Thread-safety: every method may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "common/clock.hpp"
#include "common/concurrency/deadline.hpp"
#include "common/concurrency/mutex.hpp"

namespace common::concurrency {

// Add before the work starts, Done when it ends, Wait for the count to reach zero. An owner that
// goes away Closes the group first: TryAdd then refuses new work, so that nothing starts behind
// its Wait.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Counts `n` more, also after Close.
  void Add(int n = 1);
  // Counts `n` more unless the group is closed; false (nothing counted) when it is.
  bool TryAdd(int n = 1);
  // Counts one less. Throws std::logic_error when the count would go below zero.
  void Done();
  // Refuses later TryAdd calls; what is counted stays. Idempotent.
  void Close();

  // Waits until the count is zero.
  void Wait() const;
  // As Wait, up to `deadline`; true when the count is zero.
  bool WaitUntil(SteadyClock::time_point deadline) const;
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    return WaitUntil(DeadlineAfter(timeout));
  }

  std::int64_t Count() const;

 private:
  void addLocked(int n) GW_REQUIRES(mu_);

  mutable Mutex mu_;
  mutable std::condition_variable_any zero_;
  std::int64_t count_ GW_GUARDED_BY(mu_) = 0;
  bool closed_ GW_GUARDED_BY(mu_) = false;
};

}  // namespace common::concurrency
