/*
 * Checks how a supervisor learns that a task hangs. Add registers a task with a limit and returns
 * a handle; the task shows life through it, by Beat if periodic or by holding a Busy unit while it
 * works on an event. Silent takes the moment to judge by, so most tests pass a future time instead
 * of sleeping.
 */
#include "common/concurrency/life_signs.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/clock.hpp"

namespace common::concurrency {
namespace {

using namespace std::chrono_literals;

TEST(LifeSignsTest, APeriodicTaskIsSilentOnceItsBeatsStop) {
  LifeSigns signs;
  auto loop = signs.Add("net-loop", LifeSigns::Kind::kPeriodic, 10s);
  // Read after Add, which counts as the first sign of life, so at t0 + 11s the silence has lasted
  // 11 s or slightly more.
  const auto t0 = SteadyClock::now();
  EXPECT_FALSE(signs.Silent(t0 + 9s));
  auto silent = signs.Silent(t0 + 11s);
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->name, "net-loop");
  EXPECT_EQ(silent->limit, 10s);
  EXPECT_GE(silent->since, 11s);
  loop->Beat();
  EXPECT_FALSE(signs.Silent(SteadyClock::now() + 9s));
}

// Waiting for the next event is no hang, however long; a piece of work that never ends is.
TEST(LifeSignsTest, ATaskOnEventsIsSilentOnlyWhileAPieceOfWorkOutlastsItsLimit) {
  LifeSigns signs;
  auto watcher = signs.Add("watch-auth", LifeSigns::Kind::kOnEvents, 5s);
  EXPECT_FALSE(signs.Silent(SteadyClock::now() + 24h)) << "idle";
  {
    // The work lasts as long as this object lives; leaving the scope ends it.
    auto unit = watcher->Busy();
    EXPECT_FALSE(signs.Silent(SteadyClock::now() + 4s));
    auto silent = signs.Silent(SteadyClock::now() + 6s);
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->name, "watch-auth");
  }
  EXPECT_FALSE(signs.Silent(SteadyClock::now() + 24h)) << "the piece of work ended";
}

TEST(LifeSignsTest, TheOldestOfOverlappingUnitsCountsAndTheLimitMayChange) {
  LifeSigns signs;
  auto reader = signs.Add("ws-read", LifeSigns::Kind::kOnEvents, 5s);
  auto first = reader->Busy();
  std::this_thread::sleep_for(20ms);
  auto second = reader->Busy();
  const auto now = SteadyClock::now();
  // The first unit began at least 20 ms before `now`.
  reader->SetLimit(10ms);
  ASSERT_TRUE(signs.Silent(now));
  first = LifeSigns::Unit();  // ended by being replaced
  reader->SetLimit(1s);
  // The second unit began just before `now`, well within 1 s. Had the first still counted, the
  // next check could not tell which one was overdue.
  EXPECT_FALSE(signs.Silent(now));
  reader->SetLimit(5ms);
  EXPECT_TRUE(signs.Silent(now + 10ms)) << "the second still runs";
}

TEST(LifeSignsTest, ATaskWhoseHandleIsGoneIsForgotten) {
  LifeSigns signs;
  // An event task without work is not silent, so it cannot hide the other one: with its 1 ms
  // limit, that one would be reported if still registered.
  auto kept = signs.Add("cs-link", LifeSigns::Kind::kOnEvents, 1s);
  { auto gone = signs.Add("old", LifeSigns::Kind::kPeriodic, 1ms); }
  EXPECT_FALSE(signs.Silent(SteadyClock::now() + 1h));
}

TEST(LifeSignsTest, MarksFromManyThreadsWhileASupervisorLooks) {
  LifeSigns signs;
  // With limits of an hour nothing may be reported. The point is marking and looking at the same
  // time, where a thread sanitizer would show a data race.
  auto task = signs.Add("many", LifeSigns::Kind::kOnEvents, 1h);
  auto beat = signs.Add("beat", LifeSigns::Kind::kPeriodic, 1h);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto unit = task->Busy();
        beat->Beat();
      }
    });
  }
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(signs.Silent(SteadyClock::now()));
  for (auto& w : workers) w.join();
}

}  // namespace
}  // namespace common::concurrency
