#include "common/concurrency/on_demand_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "common/concurrency/signal.hpp"
#include "support/wait.hpp"

namespace common::concurrency {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitFor;

TEST(OnDemandThreadTest, RunsWorkInOrderOnANamedThreadThatEndsWhenIdle) {
  OnDemandThread worker("od-test");
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::string> names;
  EXPECT_FALSE(worker.Running());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(worker.Post([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
      names.push_back(ThreadName());
    }));
  }
  ASSERT_TRUE(WaitFor([&] { return !worker.Running(); }));
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  for (const auto& n : names) EXPECT_EQ(n, "od-test");
}

TEST(OnDemandThreadTest, ANewPostAfterIdleStartsTheThreadAgain) {
  OnDemandThread worker("od-test");
  std::atomic<int> runs{0};
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(worker.Post([&] { ++runs; }));
    ASSERT_TRUE(WaitFor([&] { return runs == round && !worker.Running(); }));
  }
  EXPECT_EQ(worker.Starts(), 3u);
}

TEST(OnDemandThreadTest, WorkMayPostMoreWithoutANewThread) {
  OnDemandThread worker("od-test");
  std::atomic<int> runs{0};
  std::function<void()> again = [&] {
    if (++runs < 4) worker.Post(again);
  };
  ASSERT_TRUE(worker.Post(again));
  ASSERT_TRUE(WaitFor([&] { return runs == 4 && !worker.Running(); }));
  EXPECT_EQ(worker.Starts(), 1u);
}

TEST(OnDemandThreadTest, CapacityRefusesWhatDoesNotFit) {
  OnDemandThread worker("od-test", 2);
  Signal release, started;
  ASSERT_TRUE(worker.Post([&] {
    started.Close();
    release.Wait();
  }));
  ASSERT_TRUE(started.WaitFor(5s));
  // The one running counts no more; two may wait.
  EXPECT_TRUE(worker.Post([] {}));
  EXPECT_TRUE(worker.Post([] {}));
  EXPECT_FALSE(worker.Post([] {}));
  release.Close();
  ASSERT_TRUE(WaitFor([&] { return !worker.Running(); }));
  EXPECT_TRUE(worker.Post([] {}));
}

TEST(OnDemandThreadTest, StopWaitsForTheWorkUnderWayAndDropsTheRest) {
  OnDemandThread worker("od-test");
  Signal release, started;
  std::atomic<int> later{0};
  ASSERT_TRUE(worker.Post([&] {
    started.Close();
    release.Wait();
  }));
  ASSERT_TRUE(worker.Post([&] { ++later; }));
  ASSERT_TRUE(started.WaitFor(5s));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    worker.Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stopped);
  release.Close();
  stopper.join();
  EXPECT_EQ(later, 0);
  EXPECT_FALSE(worker.Post([&] { ++later; }));
  EXPECT_FALSE(worker.Running());
}

TEST(OnDemandThreadTest, PostsFromManyThreadsAllRun) {
  OnDemandThread worker("od-test");
  std::atomic<int> runs{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        worker.Post([&] { ++runs; });
        if (i % 50 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(WaitFor([&] { return runs == 800; }));
}

}  // namespace
}  // namespace common::concurrency
