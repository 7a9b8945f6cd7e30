#pragma once
// Background work handed to a named thread that exists only while there is work: Post starts the
// thread when none runs, and the thread ends once it has run everything posted. For work that
// comes now and then (a rotated log file to compress, a report to send, a read every 25 s) and is
// not worth a thread that waits for it the rest of the time. Work runs one piece at a time, in the
// order posted.
// Thread-safety: every method may be called from any thread, Post also from the work; Stop and the
// destructor not from the work.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "common/concurrency/mutex.hpp"
#include "common/concurrency/thread.hpp"

namespace common::concurrency {

class OnDemandThread {
 public:
  using Work = std::function<void()>;

  // At most `capacity` pieces wait at a time (0: no limit).
  explicit OnDemandThread(std::string name, std::size_t capacity = 0);
  // Stop().
  ~OnDemandThread();
  OnDemandThread(const OnDemandThread&) = delete;
  OnDemandThread& operator=(const OnDemandThread&) = delete;

  // Queues `work`; false (nothing queued) when `capacity` pieces wait already or after Stop.
  bool Post(Work work) GW_EXCLUDES(mu_);
  // Waits for the work under way, drops what still waits and refuses later work. Idempotent.
  void Stop() GW_EXCLUDES(mu_);

  // Whether the thread runs now.
  bool Running() const GW_EXCLUDES(mu_);
  // How many threads Post has started so far.
  std::uint64_t Starts() const GW_EXCLUDES(mu_);

 private:
  void run() GW_EXCLUDES(mu_);

  const std::string name_;
  const std::size_t capacity_;
  mutable Mutex mu_;
  std::deque<Work> queue_ GW_GUARDED_BY(mu_);
  bool running_ GW_GUARDED_BY(mu_) = false;
  bool stopped_ GW_GUARDED_BY(mu_) = false;
  std::uint64_t starts_ GW_GUARDED_BY(mu_) = 0;
  // The thread of the last start; finished once running_ is false.
  NamedThread thread_ GW_GUARDED_BY(mu_);
};

}  // namespace common::concurrency
