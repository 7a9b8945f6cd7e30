#pragma once
// Work that comes now and then, run on a thread that exists only while there is some: Post starts
// the thread when none runs, the thread runs the posted jobs one after another and ends once none
// is left. An idle owner thus holds no thread at all (a rotated log file to compress, a report to
// send, a read every 25 s, an upload the control centre asked for).
// Thread-safety: every method may be called from any thread, Post also from a job; Stop and the
// destructor not from one of the jobs.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <stop_token>
#include <string>

#include "common/concurrency/mutex.hpp"
#include "common/concurrency/thread.hpp"

namespace common::concurrency {

class OnDemandThread {
 public:
  // A job; its stop token is requested by Stop.
  using Job = std::function<void(std::stop_token)>;

  // The thread, when there is one, is named `name`. At most `capacity` jobs wait at a time (0:
  // no limit); the one running does not count.
  explicit OnDemandThread(std::string name, std::size_t capacity = 0);
  // Stop().
  ~OnDemandThread();
  OnDemandThread(const OnDemandThread&) = delete;
  OnDemandThread& operator=(const OnDemandThread&) = delete;

  // Queues `job` behind the others, starting the thread when none runs. False, and the job is
  // dropped, when `capacity` jobs wait already or once stopped.
  bool Post(Job job) GW_EXCLUDES(mu_);
  // The same for a job that needs no stop token.
  bool Post(std::function<void()> job) GW_EXCLUDES(mu_);
  // Whether a job runs or waits.
  bool Busy() const GW_EXCLUDES(mu_);
  // How many threads Post has started so far.
  std::uint64_t Starts() const GW_EXCLUDES(mu_);
  // Drops the jobs that wait, asks the running one to end through its stop token and joins the
  // thread. Later posts are refused. Idempotent.
  void Stop() GW_EXCLUDES(mu_);

 private:
  void run(std::stop_token stop) GW_EXCLUDES(mu_);

  const std::string name_;
  const std::size_t capacity_;
  mutable Mutex mu_;
  std::deque<Job> jobs_ GW_GUARDED_BY(mu_);
  bool running_ GW_GUARDED_BY(mu_) = false;
  bool stopped_ GW_GUARDED_BY(mu_) = false;
  std::uint64_t starts_ GW_GUARDED_BY(mu_) = 0;
  // The current thread, or the last one (finished, joined by the next Post or Stop).
  NamedThread thread_ GW_GUARDED_BY(mu_);
};

}  // namespace common::concurrency
