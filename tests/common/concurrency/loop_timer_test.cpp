/*
 * Checks two helpers that run a callback on a loop's thread: LoopTimer ticks repeatedly once
 * started, LoopAlarm fires once after the last Set. Callbacks count in atomics because the test
 * thread reads them meanwhile. Things that should happen are awaited with WaitFor; things that
 * should not are given a sleep several periods long. Callbacks use locals by reference, which are
 * therefore declared before the timer or alarm and outlive it.
 */
#include "common/concurrency/loop_timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/concurrency/signal.hpp"
#include "support/wait.hpp"

namespace common::concurrency {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitFor;

TEST(LoopTimerTest, TicksOnTheLoopOnlyOnceStarted) {
  Loop loop("timer-loop");
  std::atomic<int> ticks{0};
  std::atomic<bool> offLoop{false};
  LoopTimer timer(loop, 1ms, [&] {
    if (!loop.RunningInThisThread()) offLoop = true;
    ++ticks;
  });
  // Twenty periods pass, so a timer that ran from construction would have ticked by now.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks, 0);
  timer.Start();
  ASSERT_TRUE(WaitFor([&] { return ticks >= 3; }));
  timer.Stop();
  EXPECT_FALSE(offLoop);
}

TEST(LoopTimerTest, StopWaitsForATickUnderWayAndNoneFollows) {
  Loop loop("timer-loop");
  Signal inTick, release;
  std::atomic<int> ticks{0};
  LoopTimer timer(loop, 1ms, [&] {
    ++ticks;
    inTick.Close();
    release.Wait();
  });
  timer.Start();
  // The tick is now held inside the callback, so the Stop below is sure to meet one under way.
  ASSERT_TRUE(inTick.WaitFor(5s));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    timer.Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stopped) << "Stop returned while a tick was running";
  release.Close();
  stopper.join();
  // Read once Stop has returned; from here on even one more tick would be an error.
  const int after = ticks;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks, after);
}

TEST(LoopTimerTest, ResetMovesTheNextTickAlsoFromTheTickItself) {
  Loop loop("timer-loop");
  std::atomic<int> ticks{0};
  // The callback needs the timer it belongs to, which is not built yet. The pointer must be set
  // before Start, or the first tick would follow a null pointer.
  LoopTimer* self = nullptr;
  LoopTimer timer(loop, 1ms, [&] {
    // The first tick makes the timer slow: no second tick comes within the test.
    if (++ticks == 1) self->Reset(1h);
  });
  self = &timer;
  timer.Start();
  ASSERT_TRUE(WaitFor([&] { return ticks >= 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(timer.Period(), 1h);
  // Pulls the next tick forward from an hour away. If the new period applied only after the
  // pending tick, the wait below would fail.
  timer.Reset(1ms);
  EXPECT_TRUE(WaitFor([&] { return ticks >= 3; }));
  EXPECT_THROW(timer.Reset(0s), std::invalid_argument);
}

TEST(LoopTimerTest, ABusyLoopGetsOneLateTickNotABurst) {
  Loop loop("timer-loop");
  std::atomic<int> ticks{0};
  LoopTimer timer(loop, 10ms, [&] { ++ticks; });
  timer.Start();
  // The loop is held for ten periods.
  Signal held;
  boost::asio::post(loop.Context(), [&] {
    std::this_thread::sleep_for(100ms);
    held.Close();
  });
  ASSERT_TRUE(held.WaitFor(5s));
  // Taken after the hold of 100 ms, in which ten periods of 10 ms went by. Making up for the
  // missed ticks would add several at once; at most one may come.
  const int before = ticks;
  std::this_thread::sleep_for(5ms);
  EXPECT_LE(ticks - before, 1);
  timer.Stop();
}

TEST(LoopTimerTest, StopFromTheTickAndOnAStoppedLoop) {
  Loop loop("timer-loop");
  std::atomic<int> ticks{0};
  LoopTimer* self = nullptr;
  LoopTimer timer(loop, 1ms, [&] {
    ++ticks;
    // Here Stop runs inside the tick, so it must not wait for that tick to end, or the loop would
    // block on itself.
    self->Stop();
  });
  self = &timer;
  timer.Start();
  ASSERT_TRUE(WaitFor([&] { return ticks >= 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks, 1);

  LoopTimer other(loop, 1ms, [] {});
  other.Start();
  loop.Stop();
  other.Stop();  // returns: a stopped loop runs no tick
}

TEST(LoopAlarmTest, FiresOnceOnTheLoopAfterTheLastSet) {
  Loop loop("alarm-loop");
  std::atomic<int> fired{0};
  std::atomic<bool> offLoop{false};
  LoopAlarm alarm(loop, [&] {
    if (!loop.RunningInThisThread()) offLoop = true;
    ++fired;
  });
  // Taken before either Set, so the time measured later cannot come out shorter than the alarm's
  // own delay.
  const auto set = SteadyClock::now();
  alarm.Set(1h);
  alarm.Set(20ms);  // in place of the first
  ASSERT_TRUE(WaitFor([&] { return fired == 1; }));
  EXPECT_GE(SteadyClock::now() - set, 20ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(offLoop);
}

TEST(LoopAlarmTest, CancelAndStopPreventTheFire) {
  Loop loop("alarm-loop");
  std::atomic<int> fired{0};
  LoopAlarm alarm(loop, [&] { ++fired; });
  alarm.Set(10ms);
  alarm.Cancel();
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(fired, 0);
  alarm.Set(1ms);
  // A cancelled alarm can be set again, unlike a stopped one below. The count of 1 reached here
  // must still stand at the end.
  ASSERT_TRUE(WaitFor([&] { return fired == 1; }));
  alarm.Set(10ms);
  alarm.Stop();
  alarm.Set(1ms);  // nothing after Stop
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(fired, 1);
}

// Calls from several threads reach the loop in another order than they took their turn: the
// last Set still fires, once, whatever came before it.
TEST(LoopAlarmTest, ManySetsFromManyThreadsEndInOneFire) {
  // The second round puts a Cancel before each Set, so one thread's Cancel can fall between the
  // calls of another and must not swallow the final Set.
  for (const bool cancels : {false, true}) {
    SCOPED_TRACE(cancels ? "Cancel, Set" : "Set");
    Loop loop("alarm-loop");
    std::atomic<int> fired{0};
    LoopAlarm alarm(loop, [&] { ++fired; });
    std::vector<std::thread> setters;
    for (int t = 0; t < 4; ++t) {
      setters.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
          if (cancels) alarm.Cancel();
          alarm.Set(30ms);
        }
      });
    }
    for (auto& s : setters) s.join();
    ASSERT_TRUE(WaitFor([&] { return fired >= 1; }));
    // Twice the delay of 30 ms, enough for a wait left over from an earlier Set to show itself as
    // a second fire.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(fired, 1);
  }
}

}  // namespace
}  // namespace common::concurrency
