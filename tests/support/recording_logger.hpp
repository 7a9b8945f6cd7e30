#pragma once
// A logger for the PLC tests that keeps every record (level and message as logged) and records
// fatal exits instead of ending the process. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/logger.hpp"

namespace plctest {

struct LogRecord {
  utils::Level level;
  std::string message;
};

class RecordingLogger {
 public:
  explicit RecordingLogger(utils::Level level = utils::Level::Debug)
      : hook_(std::make_shared<Hook>(*this)),
        log_(utils::LoggerOptions{
            level, utils::TimeLayout::Rfc3339,
            [](std::string_view) -> common::Result<void> { return common::Ok(); },
            [](std::string_view) {},
            [this](int status) {
              std::lock_guard lock(mu_);
              exits_.push_back(status);
              changed_.notify_all();
            },
            nullptr}) {
    log_.AddHook(hook_);
  }

  utils::Logger& Log() { return log_; }

  std::vector<LogRecord> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : Records()) out.push_back(r.message);
    return out;
  }
  // Messages of records at `level`.
  std::vector<std::string> Messages(utils::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : Records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }
  std::vector<int> Exits() const {
    std::lock_guard lock(mu_);
    return exits_;
  }
  // Waits until a record's message starts with `prefix`; false on time-out.
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& r : records_) {
        if (r.message.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

 private:
  class Hook : public utils::Hook {
   public:
    explicit Hook(RecordingLogger& owner) : owner_(owner) {}
    bool Fires(utils::Level) const override { return true; }
    common::Result<void> Fire(const utils::Record& record) override {
      std::lock_guard lock(owner_.mu_);
      owner_.records_.push_back({record.level, record.message});
      owner_.changed_.notify_all();
      return common::Ok();
    }

   private:
    RecordingLogger& owner_;
  };

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<LogRecord> records_;
  std::vector<int> exits_;
  std::shared_ptr<Hook> hook_;
  utils::Logger log_;
};

}  // namespace plctest
