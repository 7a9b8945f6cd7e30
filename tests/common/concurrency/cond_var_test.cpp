#include "common/concurrency/cond_var.hpp"

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "support/blocking_call.hpp"

namespace common::concurrency {
namespace {

using namespace std::chrono_literals;
using testsupport::BlockingCall;

struct Shared {
  Mutex mu;
  CondVar changed;
  int state GW_GUARDED_BY(mu) = 0;
  bool Ready() const GW_REQUIRES(mu) { return state == 1; }
};

// A notify given after the lock is released reaches every kind of waiter asleep on the variable;
// each holds the lock again when it sees the state.
TEST(CondVarTest, ANotifyAfterTheUnlockWakesEveryWaiter) {
  Shared s;
  auto ready = [&]() GW_REQUIRES(s.mu) { return s.Ready(); };
  bool waited = false, waitedUntil = false, waitedForever = false;
  BlockingCall wait([&] {
    UniqueLock lock(s.mu);
    s.changed.wait(lock, ready);
    waited = ready();
  });
  BlockingCall waitUntil([&] {
    UniqueLock lock(s.mu);
    waitedUntil = s.changed.wait_until(lock, SteadyClock::now() + 1h, ready) && ready();
  });
  BlockingCall waitForever([&] {
    UniqueLock lock(s.mu);
    waitedForever = s.changed.wait_until(lock, SteadyClock::time_point::max(), ready) && ready();
  });
  ASSERT_TRUE(wait.Blocked());
  ASSERT_TRUE(waitUntil.Blocked());
  ASSERT_TRUE(waitForever.Blocked());
  {
    MutexLock lock(s.mu);
    s.state = 1;
  }
  s.changed.notify_all();
  wait.Join();
  waitUntil.Join();
  waitForever.Join();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(waitedUntil);
  EXPECT_TRUE(waitedForever);
}

// Without a notify the deadline ends the wait, not before it; a state that holds already ends it
// at once whatever the deadline.
TEST(CondVarTest, TheDeadlineEndsAWaitThatNothingAnswers) {
  Shared s;
  UniqueLock lock(s.mu);
  auto ready = [&]() GW_REQUIRES(s.mu) { return s.Ready(); };
  const SteadyClock::time_point deadline = SteadyClock::now() + 20ms;
  EXPECT_FALSE(s.changed.wait_until(lock, deadline, ready));
  EXPECT_GE(SteadyClock::now(), deadline);
  EXPECT_FALSE(s.changed.wait_until(lock, SteadyClock::now() - 1s, ready));
  s.state = 1;
  EXPECT_TRUE(s.changed.wait_until(lock, SteadyClock::now() - 1s, ready));
  EXPECT_TRUE(s.changed.wait_until(lock, SteadyClock::time_point::max(), ready));
}

}  // namespace
}  // namespace common::concurrency
