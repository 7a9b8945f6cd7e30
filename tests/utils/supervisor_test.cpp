// The supervisor's looks at given moments: watchdog pings while every task shows life, one record
// and no more pings once one falls silent, the status line on change at most once a second, the
// hourly record.

#include "utils/supervisor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/clock.hpp"
#include "support/recording_logger.hpp"

namespace {

using namespace std::chrono_literals;
using common::SteadyClock;
using common::concurrency::LifeSigns;
using testing::ElementsAre;
using testing::HasSubstr;

struct Manager {
  std::vector<std::string> got;
  bool refuse = false;
  std::function<common::Result<bool>(std::string_view)> Notify() {
    return [this](std::string_view state) -> common::Result<bool> {
      if (refuse) return common::Error("notify /run/systemd/notify: connection refused");
      got.emplace_back(state);
      return true;
    };
  }
  std::size_t pings() const { return std::count(got.begin(), got.end(), "WATCHDOG=1"); }
};

TEST(SupervisorTest, PingsAtHalfThePeriodUntilATaskFallsSilentThenNeverAgain) {
  LifeSigns signs;
  auto loop = signs.Add("net-loop", LifeSigns::Kind::kPeriodic, 2h);
  auto link = signs.Add("cs-link", LifeSigns::Kind::kOnEvents, 5s);
  Manager manager;
  testsupport::RecordingLogger log;
  utils::Supervisor s(
      {.watchdog = 60s, .lifeSigns = &signs, .notify = manager.Notify(), .log = &log.log});
  EXPECT_LE(s.Period(), 1s);

  const auto t0 = SteadyClock::now();
  s.Look(t0);
  EXPECT_EQ(manager.pings(), 1u);
  s.Look(t0 + 29s);
  EXPECT_EQ(manager.pings(), 1u);
  s.Look(t0 + 30s);
  EXPECT_EQ(manager.pings(), 2u);

  // A piece of work of the link's thread that does not end.
  loop->Beat();
  auto stuck = link->Busy();
  s.Look(SteadyClock::now() + 6s);
  EXPECT_TRUE(s.PingsStopped());
  auto errors = log.Messages(utils::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("watchdog: task cs-link shows no sign of life"));
  EXPECT_THAT(log.Lines()[0], HasSubstr("thread=cs-link"));
  EXPECT_THAT(log.Lines()[0], HasSubstr("limit=5s"));

  // Even once it recovers: the service manager is to end the process.
  stuck = LifeSigns::Unit();
  loop->Beat();
  s.Look(SteadyClock::now() + 1h);
  EXPECT_EQ(manager.pings(), 2u);
  EXPECT_EQ(log.Messages(utils::Level::Error).size(), 1u);
}

TEST(SupervisorTest, WithoutAWatchdogPeriodNothingIsPingedOrLookedAt) {
  Manager manager;
  testsupport::RecordingLogger log;
  utils::Supervisor s({.notify = manager.Notify(), .log = &log.log});
  s.Look(SteadyClock::now());
  s.Look(SteadyClock::now() + 1h);
  EXPECT_TRUE(manager.got.empty());
  EXPECT_THROW(utils::Supervisor({.watchdog = 1s, .notify = manager.Notify(), .log = &log.log}),
               std::invalid_argument);
}

TEST(SupervisorTest, StatusOnEveryChangeAtMostOnceASecondAndTheHourlyRecord) {
  Manager manager;
  testsupport::RecordingLogger log;
  std::string line = "control centre: registering";
  int records = 0;
  utils::Supervisor s({.status = [&] { return line; },
                       .record = [&] { ++records; },
                       .notify = manager.Notify(),
                       .log = &log.log});
  const auto t0 = SteadyClock::now();
  s.Look(t0);
  s.Look(t0 + 100ms);  // unchanged
  line = "control centre: registered 1 s";
  s.Look(t0 + 500ms);  // changed, but within the second
  s.Look(t0 + 1s);
  manager.refuse = true;
  line = "control centre: registering";
  s.Look(t0 + 3s);  // refused: tried again at the next look
  manager.refuse = false;
  s.Look(t0 + 4s);
  EXPECT_THAT(manager.got, ElementsAre("STATUS=control centre: registering",
                                       "STATUS=control centre: registered 1 s",
                                       "STATUS=control centre: registering"));
  EXPECT_EQ(records, 0);
  s.Look(t0 + 1h);
  EXPECT_EQ(records, 1);
  s.Look(t0 + 1h + 59min);
  EXPECT_EQ(records, 1);
  s.Look(t0 + 2h);
  EXPECT_EQ(records, 2);
}

}  // namespace
