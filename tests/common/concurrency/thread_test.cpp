/*
 * Checks a NamedThread at both ends of its life: naming before the body, stop and join on
 * destruction.
 */
#include "common/concurrency/thread.hpp"

#include <gtest/gtest.h>

#include "common/concurrency/blocking_queue.hpp"

namespace common::concurrency {
namespace {

TEST(NamedThreadTest, NamesItselfBeforeItsBodyRunsCutToWhatTheKernelKeeps) {
  std::string shortName, longName;
  {
    NamedThread a("ws-loop", [&] { shortName = ThreadName(); });
    NamedThread b("opcua-publish-delivery", [&] { longName = ThreadName(); });
  }
  EXPECT_EQ(shortName, "ws-loop");
  // The 22 characters are cut to the first 15.
  EXPECT_EQ(longName, "opcua-publish-d");
  EXPECT_EQ(longName.size(), kMaxThreadName);
}

TEST(NamedThreadTest, GoingOutOfScopeStopsAndJoinsTheBody) {
  BlockingQueue<int> queue(1);
  bool ended = false;
  {
    NamedThread consumer("consumer", [&](std::stop_token stop) {
      // Nothing is pushed, so only the stop requested on destruction can end Pop and this loop.
      while (queue.Pop(stop)) {
      }
      ended = true;
    });
    ASSERT_TRUE(consumer.Joinable());
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace common::concurrency
