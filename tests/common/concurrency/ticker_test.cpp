/*
 * Checks the tick arithmetic of NextTick with fixed times, and then Ticker itself with real waits.
 * Periods of an hour make sure that a waiter returns only because of Stop or Reset, while 1 ms
 * periods let ticks come quickly.
 */
#include "common/concurrency/ticker.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/clock.hpp"
#include "support/blocking_call.hpp"

namespace common::concurrency {
namespace {

using namespace std::chrono_literals;
using testsupport::BlockingCall;

TEST(TickerTest, ALateWaiterGetsOneTickAndThenTheGrid) {
  const SteadyClock::time_point t0{1000s};
  struct Case {
    const char* what;
    SteadyClock::duration wokeAfter;  // past the tick that was due at t0
    SteadyClock::duration next;       // the next tick, from t0
  };
  const Case cases[] = {
      {"on time", 0s, 10s},
      {"a little late", 3s, 10s},
      {"just before the next", 9s, 10s},
      {"exactly on the next", 10s, 20s},
      {"several missed", 47s, 50s},
      {"earlier than due", -2s, 10s},
  };
  for (const auto& c : cases) {
    // Ticks stay on multiples of the period from t0: waking 47 s late skips those at 10 to 40 s
    // and gives 50 s, and waking at exactly 10 s gives 20 s, never the present moment.
    EXPECT_EQ(NextTick(t0, 10s, t0 + c.wokeAfter), t0 + c.next) << c.what;
  }
  // The due tick lies 5 s before the end of the range, so adding 10 s would overflow.
  EXPECT_EQ(NextTick(SteadyClock::time_point::max() - 5s, 10s, SteadyClock::time_point::max() - 1s),
            SteadyClock::time_point::max())
      << "the end of the clock's range saturates instead of wrapping";
}

TEST(TickerTest, Ticks) {
  Ticker ticker(1ms);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ticker.Wait());
}

TEST(TickerTest, StopEndsEveryWaitNowAndLater) {
  Ticker ticker(1h);
  bool first = true, second = true;
  BlockingCall a([&] { first = ticker.Wait(); });
  BlockingCall b([&] { second = ticker.Wait(); });
  ASSERT_TRUE(a.Blocked());
  ASSERT_TRUE(b.Blocked());
  ticker.Stop();
  a.Join();
  b.Join();
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_FALSE(ticker.Wait());
}

TEST(TickerTest, ANewPeriodTakesEffectForAWaiterAlreadyWaiting) {
  Ticker ticker(1h);
  bool ticked = false;
  BlockingCall waiter([&] { ticked = ticker.Wait(); });
  ASSERT_TRUE(waiter.Blocked());
  // The waiter began with an hour to go, so Join returns soon only if Reset reaches it.
  ticker.Reset(1ms);
  waiter.Join();
  EXPECT_TRUE(ticked);
  EXPECT_EQ(ticker.Period(), 1ms);
}

TEST(TickerTest, RefusesAPeriodThatIsNotPositive) {
  EXPECT_THROW(Ticker(0s), std::invalid_argument);
  Ticker ticker(1s);
  EXPECT_THROW(ticker.Reset(-1s), std::invalid_argument);
  // The refused Reset must leave the earlier period in force.
  EXPECT_EQ(ticker.Period(), 1s);
}

}  // namespace
}  // namespace common::concurrency
