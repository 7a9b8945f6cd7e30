#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(WallClockTest, WithoutASourceItReadsTheSystemClock) {
  for (const WallClock& clock : {WallClock(), WallClock(WallClock::Source())}) {
    const auto before = SystemClock::now();
    const auto read = clock.Now();
    EXPECT_LE(before, read);
    EXPECT_LE(read, SystemClock::now());
  }
}

// Components keep a copy of the clock they were given; a test that moves its time on afterwards
// is seen by every copy.
TEST(WallClockTest, CopiesReadTheSourceTheyWereGiven) {
  SystemClock::time_point now{1714557600s};
  const WallClock clock([&] { return now; });
  const WallClock copy = clock;
  EXPECT_EQ(copy.Now(), now);
  now += 90min;
  EXPECT_EQ(copy.Now(), SystemClock::time_point{1714557600s + 90min});

  const WallClock fixed = WallClock::Fixed(SystemClock::time_point{});
  EXPECT_EQ(fixed.Now(), SystemClock::time_point{});
  EXPECT_EQ(WallClock(fixed).Now(), SystemClock::time_point{});
}

}  // namespace
}  // namespace common
