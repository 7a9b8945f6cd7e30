#pragma once
// A bounded first-in first-out queue between threads, which can be closed.
// Thread-safety: every method may be called from any thread.
//
// Producers choose per call what a full queue means: Push waits for room, TryPush drops the item
// and counts it (Dropped). Close ends the queue for producers at once and for consumers once they
// have taken what is left; it wakes every waiter. A consumer that must end now, items or not,
// passes a std::stop_token (a std::jthread's) to Pop.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <utility>

#include "common/clock.hpp"
#include "common/concurrency/deadline.hpp"
#include "common/concurrency/mutex.hpp"

namespace common::concurrency {

enum class PushResult {
  kPushed,
  kFull,    // TryPush only: the item was dropped and counted
  kClosed,  // the item was not queued
};

template <class T>
class BlockingQueue {
 public:
  // A capacity without a practical bound: Push never waits and TryPush never drops.
  static constexpr std::size_t kUnbounded = SIZE_MAX;

  // A queue of at most `capacity` items; throws std::invalid_argument for 0.
  explicit BlockingQueue(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw std::invalid_argument("queue capacity must be > 0");
  }
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Appends `item`, waiting while the queue is full; kClosed once it is closed, also when it
  // closes during the wait.
  PushResult Push(T item) {
    UniqueLock lock(mu_);
    notFull_.wait(lock, [&]() GW_REQUIRES(mu_) { return closed_ || items_.size() < capacity_; });
    return pushLocked(std::move(item));
  }

  // Appends `item` without waiting. A full queue drops it and counts it in Dropped().
  PushResult TryPush(T item) {
    MutexLock lock(mu_);
    if (!closed_ && items_.size() >= capacity_) {
      ++dropped_;
      return PushResult::kFull;
    }
    return pushLocked(std::move(item));
  }

  // Takes the oldest item, waiting for one. nullopt once the queue is closed and empty, and as
  // soon as `stop` is requested, even with items left.
  std::optional<T> Pop(std::stop_token stop = {}) {
    return PopUntil(SteadyClock::time_point::max(), std::move(stop));
  }
  // As Pop, and nullopt when `deadline` passes first.
  std::optional<T> PopUntil(SteadyClock::time_point deadline, std::stop_token stop = {}) {
    UniqueLock lock(mu_);
    WaitUntil(notEmpty_, lock, deadline, stop,
              [&]() GW_REQUIRES(mu_) { return closed_ || !items_.empty(); });
    if (stop.stop_requested()) {
      // The wake-up may have been meant for an item: hand it on to another consumer.
      if (!items_.empty()) notEmpty_.notify_one();
      return std::nullopt;
    }
    return popLocked();
  }
  template <class Rep, class Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    return PopUntil(DeadlineAfter(timeout), std::move(stop));
  }
  // Takes the oldest item without waiting; nullopt when there is none.
  std::optional<T> TryPop() {
    MutexLock lock(mu_);
    return popLocked();
  }

  // Ends the queue: later pushes fail, waiting pushers return kClosed, consumers take what is left
  // and then get nullopt. Idempotent.
  void Close() {
    MutexLock lock(mu_);
    closed_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
  }
  bool Closed() const {
    MutexLock lock(mu_);
    return closed_;
  }

  // Removes and returns every queued item, oldest first (for an owner that discards them on
  // stop). Waiting pushers get the room.
  std::deque<T> Clear() {
    MutexLock lock(mu_);
    std::deque<T> items;
    items.swap(items_);
    notFull_.notify_all();
    return items;
  }

  std::size_t Size() const {
    MutexLock lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }
  // Items that TryPush dropped because the queue was full.
  std::uint64_t Dropped() const {
    MutexLock lock(mu_);
    return dropped_;
  }

 private:
  PushResult pushLocked(T&& item) GW_REQUIRES(mu_) {
    if (closed_) return PushResult::kClosed;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return PushResult::kPushed;
  }

  std::optional<T> popLocked() GW_REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable Mutex mu_;
  std::condition_variable_any notFull_;   // pushers wait here
  std::condition_variable_any notEmpty_;  // consumers wait here
  std::deque<T> items_ GW_GUARDED_BY(mu_);
  bool closed_ GW_GUARDED_BY(mu_) = false;
  std::uint64_t dropped_ GW_GUARDED_BY(mu_) = 0;
};

}  // namespace common::concurrency
