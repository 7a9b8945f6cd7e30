/*
 * Latches a flag under a mutex and wakes all waiters when it is first set; a wait passes that flag
 * as its predicate, so an earlier Close is not missed.
 */
#include "common/concurrency/signal.hpp"

#include "common/clock.hpp"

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

bool Signal::WaitUntil(SteadyClock::time_point deadline, std::stop_token stop) const {
  UniqueLock lock(mu_);
  return concurrency::WaitUntil(changed_, lock, deadline, std::move(stop),
                                [&]() GW_REQUIRES(mu_) { return closed_; });
}

}  // namespace common::concurrency
