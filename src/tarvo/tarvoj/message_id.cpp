#include "tarvo/tarvoj/message_id.hpp"

#include <cstdint>
#include <mutex>
#include <random>

namespace tarvo::tarvoj {

namespace {

std::mt19937 seededEngine() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device(),
                     device(), device(), device(), device()};
  return std::mt19937(seed);
}

std::uint32_t nextRandom() {
  static std::mutex mutex;
  static std::mt19937 engine = seededEngine();
  std::lock_guard lock(mutex);
  return static_cast<std::uint32_t>(engine());
}

}  // namespace

std::string RandomMessageId() {
  return std::to_string(nextRandom());
}

std::function<std::string()> messageIdGenerator = RandomMessageId;

}  // namespace tarvo::tarvoj
