/*
 * Checks how the wait between connection attempts grows and when random jitter is drawn. A helper
 * plays a run of failed attempts against one BackOff and collects its waits, with the random
 * source replaced by a function so that the results are exact. The cases cover both ends of the
 * jitter range, the number of draws and a range of zero.
 */
#include "tarvo/ws/backoff.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarvo::ws {
namespace {

using std::chrono::seconds;

// Plays the given number of failed attempts and returns the wait seen before each. Wait is read
// before Failed, since Failed moves on to the next attempt; attempts count from 1.
std::vector<seconds> waits(const ClientTimeoutConfig& config, RandomSource random, int attempts) {
  BackOff backOff(config, std::move(random));
  std::vector<seconds> out;
  for (int i = 1; i <= attempts; ++i) {
    EXPECT_EQ(backOff.Attempt(), i);
    out.push_back(std::chrono::duration_cast<seconds>(backOff.Wait()));
    backOff.Failed();
  }
  return out;
}

TEST(BackOffTest, GrowsFourTimesThenStaysAtTheFifthWait) {
  struct Case {
    const char* name;
    RandomSource random;
    std::vector<seconds> want;
  };
  // Each growth doubles the previous wait, jitter included, and adds a new draw. With the largest
  // jitter of 15 that gives 10 + 15 = 25, then 2 * 25 + 15 = 65, 145, 305 and 625, where it stays.
  const std::vector<Case> cases = {
      {"smallest jitter",
       [](std::int64_t lo, std::int64_t) { return lo; },
       {seconds(10), seconds(20), seconds(40), seconds(80), seconds(160), seconds(160),
        seconds(160)}},
      {"largest jitter",
       [](std::int64_t, std::int64_t hi) { return hi; },
       {seconds(25), seconds(65), seconds(145), seconds(305), seconds(625), seconds(625),
        seconds(625)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(waits(NewClientTimeoutConfig(), c.random, 7), c.want);
  }
}

TEST(BackOffTest, JitterIsDrawnFromTheConfiguredRange) {
  std::vector<std::pair<std::int64_t, std::int64_t>> asked;
  auto config = NewClientTimeoutConfig();
  waits(
      config,
      [&](std::int64_t lo, std::int64_t hi) {
        asked.emplace_back(lo, hi);
        return 7;
      },
      7);
  // One draw for the first wait and one per growth; none once the wait stays.
  EXPECT_EQ(asked, (std::vector<std::pair<std::int64_t, std::int64_t>>(5, {0, 15})));

  // With a range of zero the random source is not asked at all, and the waits are the bare 10 and
  // its double.
  config.RetryBackOffRandomRange = 0;
  bool called = false;
  auto fixed = waits(
      config,
      [&](std::int64_t, std::int64_t) {
        called = true;
        return 0;
      },
      2);
  EXPECT_FALSE(called);
  EXPECT_EQ(fixed, (std::vector<seconds>{seconds(10), seconds(20)}));
}

}  // namespace
}  // namespace tarvo::ws
