#include "tarvo/ws/log.hpp"

#include <mutex>

namespace tarvo::ws {
namespace {

std::mutex& loggerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<logging::Logger>& loggerSlot() {
  static std::shared_ptr<logging::Logger> logger = std::make_shared<logging::VoidLogger>();
  return logger;
}

}  // namespace

std::shared_ptr<logging::Logger> Log() {
  std::lock_guard lock(loggerMutex());
  return loggerSlot();
}

void SetLogger(std::shared_ptr<logging::Logger> logger) {
  std::lock_guard lock(loggerMutex());
  loggerSlot() = logger ? std::move(logger) : std::make_shared<logging::VoidLogger>();
}

}  // namespace tarvo::ws
