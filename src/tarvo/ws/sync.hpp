#pragma once
// A one-shot signal that tasks can wait on with a time limit. Internal to the transport.
// Thread-safety: all methods may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarvo::ws::detail {

class Signal {
 public:
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Waits until the signal is closed or `wait` has passed; returns whether it is closed.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, std::chrono::steady_clock::now() + wait,
                               [&] { return closed_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
};

}  // namespace tarvo::ws::detail
