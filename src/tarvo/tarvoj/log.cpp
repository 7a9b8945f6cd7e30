/*
 * Keeps the current logger in an atomic pointer that is never null, so Log can dereference it
 * without a check.
 */
#include "tarvo/tarvoj/log.hpp"

#include <atomic>

namespace tarvo::tarvoj {

namespace {
logging::VoidLogger voidLogger;
std::atomic<logging::Logger*> current{&voidLogger};
}  // namespace

logging::Logger& Log() {
  return *current.load(std::memory_order_acquire);
}

void SetLogger(logging::Logger* logger) {
  current.store(logger != nullptr ? logger : &voidLogger, std::memory_order_release);
}

}  // namespace tarvo::tarvoj
