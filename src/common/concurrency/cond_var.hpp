#pragma once
// A condition variable for Mutex, waited on through a UniqueLock.
// Thread-safety: every method may be called from any thread; a wait holds the lock.
//
// std::condition_variable_any works with Mutex too, but it guards itself with a mutex of its own
// that a notify holds while it wakes the waiter, which then often sleeps again on that mutex at
// once: on a loaded machine two more context switches per wake-up. CondVar has no such mutex, so
// a notify given after the caller has released its Mutex lets the woken thread run straight on.
// It has no waits with a std::stop_token; use std::condition_variable_any where those are needed.

#include <condition_variable>
#include <mutex>

#include "common/clock.hpp"
#include "common/concurrency/deadline.hpp"
#include "common/concurrency/mutex.hpp"

namespace common::concurrency {

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  // Until notified (or woken spuriously).
  void wait(UniqueLock& lock) {
    std::unique_lock<std::mutex> held(lock.mu_.mu_, std::adopt_lock);
    cv_.wait(held);
    held.release();
  }
  // Until notified, woken spuriously or `deadline` has passed; SteadyClock::time_point::max() waits
  // without a deadline.
  void wait_until(UniqueLock& lock, SteadyClock::time_point deadline) {
    if (deadline == SteadyClock::time_point::max()) return wait(lock);
    std::unique_lock<std::mutex> held(lock.mu_.mu_, std::adopt_lock);
    cv_.wait_until(held, deadline);
    held.release();
  }

  // Until `ready()` holds. `ready` reads what the lock guards; the analysis cannot see that the
  // lock is held while it runs here.
  template <class Pred>
  void wait(UniqueLock& lock, Pred ready) GW_NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) wait(lock);
  }
  // Until `ready()` holds or `deadline` passes; returns ready().
  template <class Pred>
  bool wait_until(UniqueLock& lock, SteadyClock::time_point deadline,
                  Pred ready) GW_NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) {
      if (SteadyClock::now() >= deadline) return false;
      wait_until(lock, deadline);
    }
    return true;
  }

 private:
  std::condition_variable cv_;
};

}  // namespace common::concurrency
