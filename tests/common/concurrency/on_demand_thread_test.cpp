/*
 * Drives OnDemandThread through Post, Busy, Starts and Stop, and judges it by what the jobs leave
 * behind and by the process's thread count. Signals hold a job at a known point, so that a state
 * can be checked before it passes. Waits on the worker poll with a limit, since its thread ends at
 * a moment of its own choosing.
 */
#include "common/concurrency/on_demand_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/concurrency/blocking_queue.hpp"
#include "common/concurrency/signal.hpp"
#include "support/wait.hpp"

namespace common::concurrency {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitFor;

// The threads of this process, as the kernel counts them.
int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // substr(8) drops the eight characters of "Threads:", and stoi skips the blank space that
    // follows, so "Threads:\t5" gives 5.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Polls until `done` holds or two seconds pass.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(5ms);
  // Asks once more, so that a condition met during the last sleep still counts.
  return done();
}

TEST(OnDemandThreadTest, RunsPostedJobsInOrderOnANamedThreadThatExistsOnlyWhileThereIsWork) {
  // Taken before the worker exists, so a thread started by its constructor would show in the next
  // check.
  const int idle = threadCount();
  OnDemandThread worker("worker");
  EXPECT_EQ(threadCount(), idle);
  EXPECT_FALSE(worker.Busy());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Signal release;
    BlockingQueue<std::string> ran(8);
    // Held on `release`, this job keeps the thread alive while the second post, Busy and the
    // thread count are checked.
    ASSERT_TRUE(worker.Post([&](std::stop_token) {
      release.Wait();
      ran.Push("first on " + ThreadName());
    }));
    ASSERT_TRUE(worker.Post([&](std::stop_token) { ran.Push("second"); }));
    EXPECT_TRUE(worker.Busy());
    EXPECT_EQ(threadCount(), idle + 1);
    release.Close();
    EXPECT_EQ(ran.Pop(), "first on worker");
    EXPECT_EQ(ran.Pop(), "second");
    // Nothing left: the thread ends by itself; a later post starts a new one.
    EXPECT_TRUE(eventually([&] { return !worker.Busy() && threadCount() == idle; }));
  }
}

TEST(OnDemandThreadTest, StopEndsTheRunningJobDropsTheWaitingOnesAndRefusesMore) {
  OnDemandThread worker("worker");
  Signal started;
  bool sawStop = false;
  bool secondRan = false;
  ASSERT_TRUE(worker.Post([&](std::stop_token stop) {
    started.Close();
    Signal never;
    // Nobody closes `never`, so only the stop token can end this wait, and Wait then returns
    // false.
    sawStop = !never.Wait(stop);
  }));
  ASSERT_TRUE(worker.Post([&](std::stop_token) { secondRan = true; }));
  // Without this wait Stop could find the first job still queued and drop it, leaving sawStop
  // false.
  ASSERT_TRUE(started.WaitFor(5s));
  worker.Stop();
  EXPECT_TRUE(sawStop);
  EXPECT_FALSE(secondRan);
  EXPECT_FALSE(worker.Busy());
  EXPECT_FALSE(worker.Post([&](std::stop_token) { secondRan = true; }));
  worker.Stop();  // again: nothing happens
  EXPECT_FALSE(secondRan);
}

TEST(OnDemandThreadTest, ANewPostAfterIdleStartsTheThreadAgain) {
  OnDemandThread worker("od-test");
  std::atomic<int> runs{0};
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(worker.Post([&] { ++runs; }));
    // Busy must be false too: a post that reached a thread still winding down might not need a new
    // start.
    ASSERT_TRUE(WaitFor([&] { return runs == round && !worker.Busy(); }));
  }
  EXPECT_EQ(worker.Starts(), 3u);
}

TEST(OnDemandThreadTest, WorkMayPostMoreWithoutANewThread) {
  OnDemandThread worker("od-test");
  std::atomic<int> runs{0};
  std::function<void()> again = [&] {
    // Runs 1, 2 and 3 post again and run 4 does not, so the count ends at 4.
    if (++runs < 4) worker.Post(again);
  };
  ASSERT_TRUE(worker.Post(again));
  ASSERT_TRUE(WaitFor([&] { return runs == 4 && !worker.Busy(); }));
  EXPECT_EQ(worker.Starts(), 1u);
}

TEST(OnDemandThreadTest, CapacityRefusesWhatDoesNotFit) {
  OnDemandThread worker("od-test", 2);
  Signal release, started;
  ASSERT_TRUE(worker.Post([&] {
    started.Close();
    release.Wait();
  }));
  // The first job must have left the queue, or it would still take one of the two places.
  ASSERT_TRUE(started.WaitFor(5s));
  // The one running counts no more; two may wait.
  EXPECT_TRUE(worker.Post([] {}));
  EXPECT_TRUE(worker.Post([] {}));
  EXPECT_FALSE(worker.Post([] {}));
  release.Close();
  ASSERT_TRUE(WaitFor([&] { return !worker.Busy(); }));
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
  // Gives a Stop that returns too early time to show itself; the job takes no token and ends only
  // through `release`.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stopped);
  release.Close();
  stopper.join();
  EXPECT_EQ(later, 0);
  EXPECT_FALSE(worker.Post([&] { ++later; }));
  EXPECT_FALSE(worker.Busy());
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
  // 4 threads times 200 posts make 800; a refused or lost job would leave the count short.
  ASSERT_TRUE(WaitFor([&] { return runs == 800; }));
}

}  // namespace
}  // namespace common::concurrency
