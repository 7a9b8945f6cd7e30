#include "tarvo/callbackqueue/callbackqueue.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tarvo::callbackqueue {
namespace {

// A callback that records `n` into `out` when called.
Callback Mark(std::vector<int>& out, int n) {
  return [&out, n](common::Result<std::shared_ptr<tarvo::Response>>) { out.push_back(n); };
}

common::Result<void> Succeeds() {
  return common::Ok();
}

TEST(CallbackQueueTest, DequeuesPerKeyInQueuedOrder) {
  CallbackQueue queue;
  std::vector<int> called;
  ASSERT_TRUE(queue.TryQueue("main", Succeeds, Mark(called, 1)));
  ASSERT_TRUE(queue.TryQueue("other", Succeeds, Mark(called, 2)));
  ASSERT_TRUE(queue.TryQueue("main", Succeeds, Mark(called, 3)));
  EXPECT_EQ(queue.Size("main"), 2u);

  for (const char* key : {"main", "main", "other"}) {
    auto callback = queue.Dequeue(key);
    ASSERT_TRUE(callback);
    (*callback)(std::shared_ptr<tarvo::Response>());
  }
  EXPECT_EQ(called, (std::vector<int>{1, 3, 2}));
  EXPECT_FALSE(queue.Dequeue("main"));
  EXPECT_FALSE(queue.Dequeue("other"));
}

TEST(CallbackQueueTest, FailedSendTakesItsCallbackBackOut) {
  CallbackQueue queue;
  std::vector<int> called;
  auto refused = queue.TryQueue(
      "main", [] { return common::Result<void>(common::Error("refused")); }, Mark(called, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "refused");
  EXPECT_EQ(queue.Size("main"), 0u);
  EXPECT_FALSE(queue.Dequeue("main"));

  // Only the callback just added goes; the ones before it stay in order.
  ASSERT_TRUE(queue.TryQueue("main", Succeeds, Mark(called, 2)));
  EXPECT_FALSE(queue.TryQueue(
      "main", [] { return common::Result<void>(common::Error("refused")); }, Mark(called, 3)));
  ASSERT_TRUE(queue.TryQueue("main", Succeeds, Mark(called, 4)));
  while (auto callback = queue.Dequeue("main")) (*callback)(std::shared_ptr<tarvo::Response>());
  EXPECT_EQ(called, (std::vector<int>{2, 4}));
}

// Senders on several threads: the callbacks stand in the order in which the sends ran.
TEST(CallbackQueueTest, ConcurrentSendersKeepCallbacksInSendOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  CallbackQueue queue;
  std::vector<int> sendOrder;  // guarded by the queue's lock while `send` runs
  std::vector<int> called;
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const int n = t * kPerThread + i;
          ASSERT_TRUE(queue.TryQueue(
              "main",
              [&] {
                sendOrder.push_back(n);
                return common::Result<void>(common::Ok());
              },
              Mark(called, n)));
        }
      });
    }
  }
  while (auto callback = queue.Dequeue("main")) (*callback)(std::shared_ptr<tarvo::Response>());
  ASSERT_EQ(called.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(called, sendOrder);
}

}  // namespace
}  // namespace tarvo::callbackqueue
