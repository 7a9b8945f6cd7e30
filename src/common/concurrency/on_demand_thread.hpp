#pragma once
// Work that comes now and then, run on a thread that exists only while there is some: Post starts
// the thread when none runs, the thread runs the posted jobs one after another and ends once none
// is left. An idle owner thus holds no thread at all.
// Thread-safety: every method may be called from any thread, except Stop and the destructor from
// one of the jobs.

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

  // The thread, when there is one, is named `name`.
  explicit OnDemandThread(std::string name);
  // Stop().
  ~OnDemandThread();
  OnDemandThread(const OnDemandThread&) = delete;
  OnDemandThread& operator=(const OnDemandThread&) = delete;

  // Queues `job` behind the others, starting the thread when none runs. False, and the job is
  // dropped, once stopped.
  bool Post(Job job);
  // Whether a job runs or waits.
  bool Busy() const;
  // Drops the jobs that wait, asks the running one to end through its stop token and joins the
  // thread. Later posts are refused. Idempotent.
  void Stop();

 private:
  void run(std::stop_token stop);

  const std::string name_;
  mutable Mutex mu_;
  std::deque<Job> jobs_ GW_GUARDED_BY(mu_);
  bool running_ GW_GUARDED_BY(mu_) = false;
  bool stopped_ GW_GUARDED_BY(mu_) = false;
  // The current thread, or the last one (finished, joined by the next Post or Stop).
  NamedThread thread_ GW_GUARDED_BY(mu_);
};

}  // namespace common::concurrency
