/*
 * Keeps one process-wide logger behind a mutex. Log hands out a shared_ptr copy, so a logger
 * replaced meanwhile lives on until its last user drops it.
 */
#include "tarvo/ws/log.hpp"

#include "common/concurrency/mutex.hpp"

namespace tarvo::ws {
namespace {

// The module's logger, replaceable from any thread.
struct LoggerSlot {
  common::concurrency::Mutex mu;
  std::shared_ptr<logging::Logger> logger GW_GUARDED_BY(mu) =
      std::make_shared<logging::VoidLogger>();
};

LoggerSlot& slot() {
  // Built on first use, so logging during static initialisation works too.
  static LoggerSlot s;
  return s;
}

}  // namespace

std::shared_ptr<logging::Logger> Log() {
  LoggerSlot& s = slot();
  common::concurrency::MutexLock lock(s.mu);
  return s.logger;
}

void SetLogger(std::shared_ptr<logging::Logger> logger) {
  LoggerSlot& s = slot();
  common::concurrency::MutexLock lock(s.mu);
  s.logger = logger ? std::move(logger) : std::make_shared<logging::VoidLogger>();
}

}  // namespace tarvo::ws
