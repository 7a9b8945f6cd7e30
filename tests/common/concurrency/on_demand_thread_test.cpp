#include "common/concurrency/on_demand_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/concurrency/blocking_queue.hpp"
#include "common/concurrency/signal.hpp"

namespace common::concurrency {
namespace {

using namespace std::chrono_literals;

// The threads of this process, as the kernel counts them.
int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Polls until `done` holds or two seconds pass.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

TEST(OnDemandThreadTest, RunsPostedJobsInOrderOnANamedThreadThatExistsOnlyWhileThereIsWork) {
  const int idle = threadCount();
  OnDemandThread worker("worker");
  EXPECT_EQ(threadCount(), idle);
  EXPECT_FALSE(worker.Busy());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Signal release;
    BlockingQueue<std::string> ran(8);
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
    sawStop = !never.Wait(stop);
  }));
  ASSERT_TRUE(worker.Post([&](std::stop_token) { secondRan = true; }));
  ASSERT_TRUE(started.WaitFor(5s));
  worker.Stop();
  EXPECT_TRUE(sawStop);
  EXPECT_FALSE(secondRan);
  EXPECT_FALSE(worker.Busy());
  EXPECT_FALSE(worker.Post([&](std::stop_token) { secondRan = true; }));
  worker.Stop();  // again: nothing happens
  EXPECT_FALSE(secondRan);
}

}  // namespace
}  // namespace common::concurrency
