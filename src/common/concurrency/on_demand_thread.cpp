#include "common/concurrency/on_demand_thread.hpp"

#include <utility>

namespace common::concurrency {

OnDemandThread::OnDemandThread(std::string name, std::size_t capacity)
    : name_(std::move(name)), capacity_(capacity) {}

OnDemandThread::~OnDemandThread() {
  Stop();
}

bool OnDemandThread::Post(Work work) {
  NamedThread finished;
  {
    MutexLock lock(mu_);
    if (stopped_ || (capacity_ > 0 && queue_.size() >= capacity_)) return false;
    queue_.push_back(std::move(work));
    if (running_) return true;
    running_ = true;
    ++starts_;
    // The thread of the last start has left its loop: joining it below takes no time.
    finished = std::move(thread_);
    thread_ = NamedThread(name_, [this] { run(); });
  }
  return true;
}

void OnDemandThread::run() {
  for (;;) {
    Work work;
    {
      MutexLock lock(mu_);
      if (stopped_ || queue_.empty()) {
        running_ = false;
        return;
      }
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

void OnDemandThread::Stop() {
  NamedThread last;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    queue_.clear();
    last = std::move(thread_);
  }
  // Joined by its destructor, after the work under way.
}

bool OnDemandThread::Running() const {
  MutexLock lock(mu_);
  return running_;
}

std::uint64_t OnDemandThread::Starts() const {
  MutexLock lock(mu_);
  return starts_;
}

}  // namespace common::concurrency
