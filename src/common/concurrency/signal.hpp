#pragma once
// A one-shot signal: closed once, it stays closed and releases every waiter, present and future.
// Thread-safety: every method may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <utility>

#include "common/clock.hpp"
#include "common/concurrency/deadline.hpp"
#include "common/concurrency/mutex.hpp"

namespace common::concurrency {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Closes the signal and wakes every waiter. True for the call that closed it, false for any
  // later one, so that of several racing closers exactly one learns it came first.
  bool Close();
  bool Closed() const;

  // Wait until the signal is closed, the deadline passes or `stop` is requested; true when it is
  // closed. A closed signal answers true at once, whatever the deadline or stop.
  bool Wait(std::stop_token stop = {}) const {
    return WaitUntil(SteadyClock::time_point::max(), stop);
  }
  bool WaitUntil(SteadyClock::time_point deadline, std::stop_token stop = {}) const;
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) const {
    return WaitUntil(DeadlineAfter(timeout), std::move(stop));
  }

 private:
  mutable Mutex mu_;
  mutable std::condition_variable_any changed_;
  bool closed_ GW_GUARDED_BY(mu_) = false;
};

}  // namespace common::concurrency
