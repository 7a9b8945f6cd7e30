#pragma once
// A logger for tests: a real utils::Logger whose output (logfmt lines) is kept as text, whose
// records (level and message) are kept as the hooks see them, and whose fatal exits are recorded
// instead of ending the process. Thread-safety: every method may be called from any thread.
// A test that includes this header links the utils library.

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/log_records.hpp"
#include "utils/logger.hpp"

namespace testsupport {

// Collects what a logger writes.
class Sink {
 public:
  utils::Writer Writer() {
    return [this](std::string_view t) -> common::Result<void> {
      append(t);
      return common::Ok();
    };
  }
  utils::DiagnosticWriter Diagnostics() {
    return [this](std::string_view t) { append(t); };
  }
  std::string Text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
  }

 private:
  void append(std::string_view t) {
    std::lock_guard lock(mutex_);
    text_.append(t);
  }

  mutable std::mutex mutex_;
  std::string text_;
};

class RecordingLogger : public LogRecords<utils::Level> {
 public:
  explicit RecordingLogger(utils::Level level = utils::Level::Info,
                           utils::TimeLayout layout = utils::TimeLayout::Rfc1123Z)
      : hook_(std::make_shared<Hook>(*this)),
        log(utils::LoggerOptions{level,
                                 layout,
                                 out.Writer(),
                                 out.Diagnostics(),
                                 [this](int status) { recordExit(status); },
                                 {},
                                 [this] { ++halts_; }}) {
    log.AddHook(hook_);
  }
  RecordingLogger(const RecordingLogger&) = delete;
  RecordingLogger& operator=(const RecordingLogger&) = delete;

  // The lines written so far.
  std::vector<std::string> Lines() const { return out.Lines(); }
  // Fatal records after Close, which never return in the process.
  int Halts() const { return halts_; }
  // The statuses of the exits the logger asked for, in order.
  std::vector<int> Exits() const {
    std::lock_guard lock(exitsMutex_);
    return exits_;
  }

 private:
  class Hook : public utils::Hook {
   public:
    explicit Hook(RecordingLogger& owner) : owner_(owner) {}
    bool Fires(utils::Level) const override { return true; }
    common::Result<void> Fire(const utils::Record& record) override {
      owner_.Add(record.level, record.message);
      return common::Ok();
    }

   private:
    RecordingLogger& owner_;
  };

  void recordExit(int status) {
    std::lock_guard lock(exitsMutex_);
    exits_.push_back(status);
  }

  mutable std::mutex exitsMutex_;
  std::vector<int> exits_;
  std::atomic<int> halts_{0};
  std::shared_ptr<Hook> hook_;

 public:
  // Declared last: the logger writes into the members above.
  Sink out;
  utils::Logger log;
};

}  // namespace testsupport
