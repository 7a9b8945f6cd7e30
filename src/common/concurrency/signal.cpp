#include "common/concurrency/signal.hpp"

namespace common::concurrency {

bool Signal::Close() {
  MutexLock lock(mu_);
  if (closed_) return false;
  closed_ = true;
  changed_.notify_all();
  return true;
}

bool Signal::Closed() const {
  MutexLock lock(mu_);
  return closed_;
}

void Signal::Wait() const {
  WaitUntil(Clock::time_point::max());
}

bool Signal::WaitUntil(Clock::time_point deadline) const {
  UniqueLock lock(mu_);
  return concurrency::WaitUntil(changed_, lock, deadline, {},
                                [&]() GW_REQUIRES(mu_) { return closed_; });
}

}  // namespace common::concurrency
