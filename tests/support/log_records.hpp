#pragma once
// The records a test logger keeps: level and message of each, in order, with look-ups and a wait
// for a record that another thread writes. Thread-safety: every method may be called from any
// thread.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

template <class Level>
struct LogRecord {
  Level level;
  std::string message;
};

template <class Level>
class LogRecords {
 public:
  void Add(Level level, std::string_view message) {
    std::lock_guard lock(mutex_);
    records_.push_back({std::move(level), std::string(message)});
    changed_.notify_all();
  }

  std::vector<LogRecord<Level>> Records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : Records()) out.push_back(r.message);
    return out;
  }
  // Messages of records at `level`.
  std::vector<std::string> Messages(const Level& level) const { return Find(level, ""); }
  // Messages of records at `level` that start with `prefix`.
  std::vector<std::string> Find(const Level& level, std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& r : Records()) {
      if (r.level == level && startsWith(r.message, prefix)) out.push_back(r.message);
    }
    return out;
  }

  // Waits until a record's message starts with `prefix`; false on time-out.
  bool WaitFor(std::string_view prefix,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return wait(timeout, [&](const LogRecord<Level>& r) { return startsWith(r.message, prefix); });
  }
  // The same for a record at `level`.
  bool WaitFor(const Level& level, std::string_view prefix,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return wait(timeout, [&](const LogRecord<Level>& r) {
      return r.level == level && startsWith(r.message, prefix);
    });
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  static bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
  }
  template <class Match>
  bool wait(std::chrono::milliseconds timeout, Match match) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return std::any_of(records_.begin(), records_.end(), match); });
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LogRecord<Level>> records_;
};

}  // namespace testsupport
