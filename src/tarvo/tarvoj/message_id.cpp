/*
 * Makes message ids as the decimal text of 32-bit random numbers, drawn from one engine that all
 * threads share.
 */
#include "tarvo/tarvoj/message_id.hpp"

#include <cstdint>
#include <random>

#include "common/concurrency/mutex.hpp"

namespace tarvo::tarvoj {

namespace {

std::mt19937 seededEngine() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device(),
                     device(), device(), device(), device()};
  return std::mt19937(seed);
}

// The process's one generator of message ids; any thread may draw from it.
struct Generator {
  common::concurrency::Mutex mu;
  std::mt19937 engine GW_GUARDED_BY(mu) = seededEngine();
};

std::uint32_t nextRandom() {
  // Built and seeded once, on the first draw; the lock is needed because each draw changes the
  // engine.
  static Generator generator;
  common::concurrency::MutexLock lock(generator.mu);
  return static_cast<std::uint32_t>(generator.engine());
}

}  // namespace

// At most ten digits, well within the 36 allowed for a unique id.
std::string RandomMessageId() {
  return std::to_string(nextRandom());
}

std::function<std::string()> messageIdGenerator = RandomMessageId;

}  // namespace tarvo::tarvoj
