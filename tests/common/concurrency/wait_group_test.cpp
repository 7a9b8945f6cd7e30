/*
 * Runs real threads against a WaitGroup to check its count, its waits and the refusal of new
 * entries after Close. The order for an owner is Close, then Wait: closing makes TryAdd fail, so
 * workers that enter through it can only leave while the owner waits.
 */
#include "common/concurrency/wait_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/blocking_call.hpp"

namespace common::concurrency {
namespace {

using namespace std::chrono_literals;
using testsupport::BlockingCall;

TEST(WaitGroupTest, WaitEndsWhenTheLastWorkerIsDone) {
  WaitGroup group;
  group.Add(3);
  BlockingCall waiter([&] { group.Wait(); });
  ASSERT_TRUE(waiter.Blocked());
  EXPECT_FALSE(group.WaitFor(1ms));
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < 3; ++i) workers.emplace_back([&] { group.Done(); });
  }
  waiter.Join();
  EXPECT_TRUE(group.WaitFor(0s));
  EXPECT_EQ(group.Count(), 0);
}

TEST(WaitGroupTest, ClosedGroupStartsNothingBehindTheOwnersWait) {
  // Workers enter as a transport's handlers do; the owner closes and waits as it goes away.
  WaitGroup group;
  std::atomic<int> inside{0};
  std::atomic<bool> enteredAfterWait{false};
  std::atomic<bool> waited{false};
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&] {
        // Without Close this loop would have no end, as each worker keeps re-entering.
        while (group.TryAdd()) {
          ++inside;
          if (waited.load()) enteredAfterWait = true;
          --inside;
          group.Done();
        }
      });
    }
    std::this_thread::yield();
    group.Close();
    group.Wait();
    waited = true;
    // A worker lowers inside before it calls Done, so once Wait has returned no worker can still
    // be counted here.
    EXPECT_EQ(inside.load(), 0);
  }
  EXPECT_FALSE(enteredAfterWait.load());
  EXPECT_FALSE(group.TryAdd());
  group.Add();
  EXPECT_EQ(group.Count(), 1) << "Add still counts after Close";
}

TEST(WaitGroupTest, DoneWithoutAddIsAProgrammingError) {
  WaitGroup group;
  EXPECT_THROW(group.Done(), std::logic_error);
  group.Add();
  group.Done();
  EXPECT_THROW(group.Done(), std::logic_error);
  // The throwing calls did not push the count below zero.
  EXPECT_EQ(group.Count(), 0);
}

}  // namespace
}  // namespace common::concurrency
