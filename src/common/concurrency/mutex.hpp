#pragma once
// A mutex that clang's thread-safety analysis knows, and the locks to hold it with.
// Thread-safety: Mutex may be used from any thread; a MutexLock or UniqueLock belongs to the
// thread that made it.
//
// Use MutexLock for a plain critical section and UniqueLock where a condition variable waits
// (std::condition_variable_any takes it, with or without a std::stop_token). std::lock_guard and
// std::unique_lock work with Mutex too, but the analysis cannot see through them.

#include <mutex>

#include "common/concurrency/thread_annotations.hpp"

namespace common::concurrency {

class CondVar;

class GW_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Lower-case names: Mutex meets the standard Lockable requirements.
  void lock() GW_ACQUIRE() { mu_.lock(); }
  void unlock() GW_RELEASE() { mu_.unlock(); }
  bool try_lock() GW_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the calling thread holds the mutex, where it cannot see it (a callback
  // that is only ever called under the lock). No check at run time.
  void AssertHeld() const GW_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a mutex for its scope.
class GW_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) GW_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() GW_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a mutex for its scope, and may give it up and take it again in between. A condition
// variable's wait does so through lock() and unlock().
class GW_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) GW_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~UniqueLock() GW_RELEASE() {
    if (held_) mu_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() GW_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() GW_RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace common::concurrency
