#pragma once
// Waiting in tests for what another thread or process brings about, where nothing can notify the
// test: the condition is polled every few milliseconds until it holds or the limit passes.
// Thread-safety: a plain function; the condition must be safe to call from the test's thread.

#include <chrono>
#include <thread>

namespace testsupport {

// True as soon as `condition()` holds; false when it still does not after `limit` (checked once
// more at the end, so a condition met just at the limit counts).
template <class Condition>
bool WaitFor(Condition&& condition,
             std::chrono::steady_clock::duration limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return static_cast<bool>(condition());
}

}  // namespace testsupport
