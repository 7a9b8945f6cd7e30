/*
 * Passes reports between threads through one mutex-guarded deque; once closed it refuses new
 * reports but still hands out those it holds, oldest first.
 */
#include "tarvo/v10/endpoint/error_reports.hpp"

namespace tarvo::v10::endpoint {

bool ErrorReports::TryPush(common::Error report) {
  std::lock_guard lock(mutex_);
  if (closed_ || reports_.size() >= capacity_) return false;
  reports_.push_back(std::move(report));
  changed_.notify_all();
  return true;
}

std::optional<common::Error> ErrorReports::Pop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The second test is needed because Close also ends the wait: with nothing queued, front() would
  // be undefined behaviour.
  if (!changed_.wait_for(lock, timeout, [&] { return closed_ || !reports_.empty(); }) ||
      reports_.empty()) {
    return std::nullopt;
  }
  auto report = std::move(reports_.front());
  reports_.pop_front();
  return report;
}

void ErrorReports::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

bool ErrorReports::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t ErrorReports::Size() const {
  std::lock_guard lock(mutex_);
  return reports_.size();
}

}  // namespace tarvo::v10::endpoint
