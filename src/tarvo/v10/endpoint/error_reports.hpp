#pragma once
// A bounded queue of error reports: failures of the endpoint that have no caller to return to.
// Thread-safety: every operation may run on any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "common/error.hpp"

namespace tarvo::v10::endpoint {

class ErrorReports {
 public:
  explicit ErrorReports(std::size_t capacity) : capacity_(capacity) {}

  // Adds a report without waiting; false (the report is dropped) when full or closed.
  bool TryPush(common::Error report);
  // The oldest report, waiting up to `timeout`; nullopt on time-out, or when closed and empty.
  std::optional<common::Error> Pop(std::chrono::milliseconds timeout);
  // Ends the queue: no more reports; waiting readers return.
  void Close();
  bool Closed() const;
  std::size_t Size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<common::Error> reports_;
  bool closed_ = false;
};

}  // namespace tarvo::v10::endpoint
