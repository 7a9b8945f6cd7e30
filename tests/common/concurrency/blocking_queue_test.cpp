/*
 * Checks a bounded queue shared between threads: what its pushes and pops do when it is full,
 * empty, closed or stopped. TryPush and TryPop answer at once, while Push and Pop wait for room or
 * for an item. Where waiting matters, a test first sees that the call is blocked, then makes the
 * one change that should end it, joins the thread and only then reads the result. The last test
 * runs producers and consumers together and accounts for every item.
 */
#include "common/concurrency/blocking_queue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "support/blocking_call.hpp"

namespace common::concurrency {
namespace {

using namespace std::chrono_literals;
using testsupport::BlockingCall;

// A unique_ptr cannot be copied, so the tests that use it also show that the queue moves its items
// in and out.
std::unique_ptr<int> Boxed(int v) {
  return std::make_unique<int>(v);
}

// Gives -1 both for no item and for a null pointer, a value that no test boxes.
int Unboxed(const std::optional<std::unique_ptr<int>>& item) {
  return item && *item ? **item : -1;
}

TEST(BlockingQueueTest, TryPushDropsAndCountsOnlyWhenFullAndOrderHolds) {
  BlockingQueue<std::unique_ptr<int>> q(2);
  EXPECT_EQ(q.TryPush(Boxed(1)), PushResult::kPushed);
  EXPECT_EQ(q.TryPush(Boxed(2)), PushResult::kPushed);
  // The refused 3 is gone for good: after one pop makes room for 4, the queue yields 2 and then 4.
  EXPECT_EQ(q.TryPush(Boxed(3)), PushResult::kFull);
  EXPECT_EQ(q.Dropped(), 1u);
  EXPECT_EQ(Unboxed(q.TryPop()), 1);
  EXPECT_EQ(q.TryPush(Boxed(4)), PushResult::kPushed);
  EXPECT_EQ(Unboxed(q.TryPop()), 2);
  EXPECT_EQ(Unboxed(q.TryPop()), 4);
  EXPECT_FALSE(q.TryPop().has_value());

  q.Close();
  EXPECT_EQ(q.TryPush(Boxed(5)), PushResult::kClosed);
  EXPECT_EQ(q.Push(Boxed(6)), PushResult::kClosed);
  EXPECT_EQ(q.Dropped(), 1u) << "a closed queue refuses; it does not count a drop";
}

TEST(BlockingQueueTest, PushWaitsForRoomThatAPopMakes) {
  BlockingQueue<int> q(1);
  ASSERT_EQ(q.TryPush(1), PushResult::kPushed);
  // Starts at a value other than the expected one, so a Push that never reported back would be
  // noticed.
  PushResult pushed = PushResult::kClosed;
  BlockingCall pusher([&] { pushed = q.Push(2); });
  // Without this check the Pop could run before the Push began, and the test would pass without
  // any waiting.
  ASSERT_TRUE(pusher.Blocked());
  EXPECT_EQ(q.Pop(), 1);
  pusher.Join();
  EXPECT_EQ(pushed, PushResult::kPushed);
  EXPECT_EQ(q.Pop(), 2);
}

TEST(BlockingQueueTest, CloseWakesWaitingPushersAndPoppersAndLeavesTheRestToDrain) {
  BlockingQueue<int> full(2);
  ASSERT_EQ(full.TryPush(1), PushResult::kPushed);
  ASSERT_EQ(full.TryPush(2), PushResult::kPushed);
  BlockingQueue<int> empty(1);
  PushResult pushed = PushResult::kPushed;
  // Both start out holding a value, so finding them empty later proves that the pops returned
  // without an item.
  std::optional<int> popped = 0, poppedWithDeadline = 0;
  BlockingCall pusher([&] { pushed = full.Push(3); });
  BlockingCall popper([&] { popped = empty.Pop(); });
  BlockingCall deadlinePopper([&] { poppedWithDeadline = empty.PopFor(1h); });
  ASSERT_TRUE(pusher.Blocked());
  ASSERT_TRUE(popper.Blocked());
  ASSERT_TRUE(deadlinePopper.Blocked());

  full.Close();
  empty.Close();
  pusher.Join();
  popper.Join();
  deadlinePopper.Join();
  EXPECT_EQ(pushed, PushResult::kClosed);
  EXPECT_FALSE(popped.has_value());
  EXPECT_FALSE(poppedWithDeadline.has_value());
  // The refused 3 never got in. Once 1 and 2 are drained, Pop on the closed queue returns empty
  // instead of waiting.
  EXPECT_EQ(full.Pop(), 1);
  EXPECT_EQ(full.Pop(), 2);
  EXPECT_FALSE(full.Pop().has_value());
}

TEST(BlockingQueueTest, StopEndsAPopAtOnceEvenWithItemsLeft) {
  BlockingQueue<int> q(4);
  std::stop_source stop;
  std::optional<int> popped = 0;
  BlockingCall popper([&] { popped = q.Pop(stop.get_token()); });
  ASSERT_TRUE(popper.Blocked());
  stop.request_stop();
  popper.Join();
  EXPECT_FALSE(popped.has_value());

  ASSERT_EQ(q.TryPush(7), PushResult::kPushed);
  // The stop was requested before this call, and it wins over the item already queued.
  EXPECT_FALSE(q.Pop(stop.get_token()).has_value());
  EXPECT_FALSE(q.PopFor(1h, stop.get_token()).has_value());
  EXPECT_EQ(q.Size(), 1u) << "a stopped consumer leaves the item queued";
}

TEST(BlockingQueueTest, PopWithADeadlineGivesUpOnAnEmptyQueueOnly) {
  BlockingQueue<int> q(2);
  EXPECT_FALSE(q.PopFor(1ms).has_value());
  EXPECT_FALSE(q.PopUntil(SteadyClock::now() - 1s).has_value());
  ASSERT_EQ(q.TryPush(5), PushResult::kPushed);
  EXPECT_EQ(q.PopUntil(SteadyClock::now() - 1s), 5)
      << "a queued item is taken even past the deadline";
}

TEST(BlockingQueueTest, ClearHandsBackTheItemsInOrderAndMakesRoomForAWaitingPusher) {
  BlockingQueue<int> q(2);
  ASSERT_EQ(q.TryPush(1), PushResult::kPushed);
  ASSERT_EQ(q.TryPush(2), PushResult::kPushed);
  PushResult pushed = PushResult::kClosed;
  BlockingCall pusher([&] { pushed = q.Push(3); });
  ASSERT_TRUE(pusher.Blocked());
  // The result holds 1 and 2 but not 3, because the waiting pusher could not enter before the
  // queue was emptied.
  EXPECT_EQ(q.Clear(), (std::deque<int>{1, 2}));
  pusher.Join();
  EXPECT_EQ(pushed, PushResult::kPushed);
  EXPECT_EQ(q.TryPop(), 3);
}

TEST(BlockingQueueTest, ManyProducersAndConsumersLoseNothingAndKeepEachProducersOrder) {
  // Producers 0 and 1 wait for room, 2 and 3 drop when full; every item is taken once or counted.
  constexpr int kProducers = 4, kItems = 2000, kConsumers = 3;
  // Eight places for 8000 items make it likely that producers meet a full queue, so both waits and
  // drops get exercised.
  BlockingQueue<std::pair<int, int>> q(8);
  std::vector<std::vector<std::pair<int, int>>> taken(kConsumers);
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      // Each consumer writes to its own vector, bound when the thread is created. The outer vector
      // is never resized, so these references stay valid without a lock.
      consumers.emplace_back([&q, &mine = taken[c]] {
        while (auto item = q.Pop()) mine.push_back(*item);
      });
    }
    {
      // Leaving this scope joins the producers before Close; otherwise a Push still waiting would
      // get kClosed and fail its check.
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&q, p] {
          for (int i = 0; i < kItems; ++i) {
            if (p < 2) {
              EXPECT_EQ(q.Push({p, i}), PushResult::kPushed);
            } else {
              q.TryPush({p, i});
            }
          }
        });
      }
    }
    // Lets the consumers drain what is left and then leave their loops. It must come before their
    // joins at the end of the scope, which would otherwise wait forever.
    q.Close();
  }

  std::vector<std::vector<bool>> seen(kProducers, std::vector<bool>(kItems, false));
  std::uint64_t total = 0;
  for (const auto& mine : taken) {
    // Order is checked within one consumer, since different consumers may take a producer's items
    // side by side. Starting at -1 lets item 0 pass.
    std::vector<int> last(kProducers, -1);
    for (auto [p, i] : mine) {
      EXPECT_GT(i, last[p]) << "a consumer got producer " << p << "'s items out of order";
      last[p] = i;
      EXPECT_FALSE(seen[p][i]) << "item " << p << "/" << i << " taken twice";
      seen[p][i] = true;
      ++total;
    }
  }
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kItems; ++i) EXPECT_TRUE(seen[p][i]) << "lost " << p << "/" << i;
  }
  // 4 producers times 2000 items makes 8000, each either taken or counted as dropped.
  EXPECT_EQ(total + q.Dropped(), std::uint64_t{kProducers} * kItems);
}

}  // namespace
}  // namespace common::concurrency
