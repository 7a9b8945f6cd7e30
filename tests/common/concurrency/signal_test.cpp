/*
 * Checks Signal as a one-time gate: Close opens it for good, and every form of wait then returns
 * true. BlockingCall runs a wait on the side, so a test can see it blocked, act, and join it
 * before reading the result.
 */
#include "common/concurrency/signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "support/blocking_call.hpp"

namespace common::concurrency {
namespace {

using namespace std::chrono_literals;
using testsupport::BlockingCall;

TEST(SignalTest, OneCloseReleasesEveryKindOfWaiter) {
  Signal signal;
  bool waited = false, waitedFor = false, waitedUntil = false;
  BlockingCall wait([&] {
    signal.Wait();
    waited = true;
  });
  // An hour here and the latest possible time point below: neither can run out during the test, so
  // a true result must come from Close.
  BlockingCall waitFor([&] { waitedFor = signal.WaitFor(1h); });
  BlockingCall waitUntil([&] { waitedUntil = signal.WaitUntil(SteadyClock::time_point::max()); });
  ASSERT_TRUE(wait.Blocked());
  ASSERT_TRUE(waitFor.Blocked());
  ASSERT_TRUE(waitUntil.Blocked());

  EXPECT_TRUE(signal.Close());
  wait.Join();
  waitFor.Join();
  waitUntil.Join();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(waitedFor);
  EXPECT_TRUE(waitedUntil);
  EXPECT_TRUE(signal.Closed());
}

TEST(SignalTest, AnOpenSignalTimesOutOrStopsAndAClosedOneAnswersAtOnce) {
  Signal signal;
  EXPECT_FALSE(signal.WaitFor(1ms));
  EXPECT_FALSE(signal.WaitUntil(SteadyClock::now() - 1s));
  std::stop_source stop;
  bool closed = true;
  BlockingCall stopped([&] { closed = signal.Wait(stop.get_token()); });
  ASSERT_TRUE(stopped.Blocked());
  stop.request_stop();
  stopped.Join();
  EXPECT_FALSE(closed);
  EXPECT_FALSE(signal.Closed());

  signal.Close();
  EXPECT_TRUE(signal.WaitFor(0s));
  EXPECT_TRUE(signal.WaitUntil(SteadyClock::now() - 1s));
  // The token has already been stopped here, so both conditions hold and the closed signal has to
  // win.
  EXPECT_TRUE(signal.Wait(stop.get_token())) << "closed beats stopped";
}

TEST(SignalTest, OfRacingClosersExactlyOneComesFirst) {
  Signal signal;
  std::atomic<int> first{0};
  {
    // The jthreads join when this block ends, so all eight have finished before the count is read.
    std::vector<std::jthread> closers;
    for (int i = 0; i < 8; ++i) {
      closers.emplace_back([&] {
        if (signal.Close()) ++first;
      });
    }
  }
  EXPECT_EQ(first.load(), 1);
}

}  // namespace
}  // namespace common::concurrency
