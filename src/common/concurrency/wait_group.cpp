/*
 * Keeps a count under a mutex and wakes the waiters when a change brings it to zero. Add, TryAdd
 * and Done all end in addLocked, so the range check and the wake-up have one place.
 */
#include "common/concurrency/wait_group.hpp"

#include <stdexcept>

#include "common/clock.hpp"

namespace common::concurrency {

void WaitGroup::Add(int n) {
  MutexLock lock(mu_);
  addLocked(n);
}

bool WaitGroup::TryAdd(int n) {
  MutexLock lock(mu_);
  if (closed_) return false;
  addLocked(n);
  return true;
}

void WaitGroup::addLocked(int n) {
  // Tested before the change, so a throw leaves the count as it was.
  if (count_ + n < 0) throw std::logic_error("wait group count below zero");
  count_ += n;
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::Done() {
  Add(-1);
}

void WaitGroup::Close() {
  MutexLock lock(mu_);
  closed_ = true;
}

void WaitGroup::Wait() const {
  WaitUntil(SteadyClock::time_point::max());
}

bool WaitGroup::WaitUntil(SteadyClock::time_point deadline) const {
  UniqueLock lock(mu_);
  return concurrency::WaitUntil(zero_, lock, deadline, {},
                                [&]() GW_REQUIRES(mu_) { return count_ == 0; });
}

std::int64_t WaitGroup::Count() const {
  MutexLock lock(mu_);
  return count_;
}

}  // namespace common::concurrency
