/*
 * Runs posted jobs in order on a thread that lives only while there is work. The queue and
 * running_ share one mutex: run clears running_ in the same locked step that finds the queue
 * empty, so a Post either reaches the live thread or starts a new one, and no job is stranded
 * between the two.
 */
#include "common/concurrency/on_demand_thread.hpp"

#include <utility>

namespace common::concurrency {

OnDemandThread::OnDemandThread(std::string name, std::size_t capacity)
    : name_(std::move(name)), capacity_(capacity) {}

OnDemandThread::~OnDemandThread() {
  Stop();
}

bool OnDemandThread::Post(Job job) {
  NamedThread finished;
  {
    MutexLock lock(mu_);
    if (stopped_ || (capacity_ > 0 && jobs_.size() >= capacity_)) return false;
    jobs_.push_back(std::move(job));
    if (running_) return true;
    running_ = true;
    ++starts_;
    // The last thread has left its loop; it is joined below, outside the lock.
    finished = std::move(thread_);
    thread_ = NamedThread(name_, [this](std::stop_token stop) { run(std::move(stop)); });
  }
  if (finished.Joinable()) finished.Join();
  return true;
}

bool OnDemandThread::Post(std::function<void()> job) {
  return Post(Job([job = std::move(job)](std::stop_token) { job(); }));
}

bool OnDemandThread::Busy() const {
  MutexLock lock(mu_);
  return running_;
}

std::uint64_t OnDemandThread::Starts() const {
  MutexLock lock(mu_);
  return starts_;
}

void OnDemandThread::Stop() {
  NamedThread thread;
  // Declared before the locked block, so the dropped jobs and whatever they captured are destroyed
  // after mu_ is released.
  std::deque<Job> dropped;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    dropped.swap(jobs_);
    thread = std::move(thread_);
  }
  thread.RequestStop();
  if (thread.Joinable()) thread.Join();
}

void OnDemandThread::run(std::stop_token stop) {
  for (;;) {
    Job job;
    {
      MutexLock lock(mu_);
      if (jobs_.empty() || stop.stop_requested()) {
        running_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job(stop);
  }
}

}  // namespace common::concurrency
