#include "common/concurrency/loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/concurrency/signal.hpp"
#include "support/blocking_call.hpp"

namespace common::concurrency {
namespace {

using namespace std::chrono_literals;
using testsupport::BlockingCall;

LoopCallError::Reason ReasonOf(const common::Error& e) {
  const auto* detail = e.As<LoopCallError>();
  if (detail == nullptr) throw std::runtime_error("not a loop call error: " + e.Text());
  return detail->reason;
}

// Keeps the loop busy in one handler until released.
void Occupy(Loop& loop, Signal& release) {
  Signal busy;
  boost::asio::post(loop.Context(), [&busy, &release] {
    busy.Close();
    release.Wait();
  });
  busy.Wait();
}

// The threads of this process by name.
int threadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    n += comm == name ? 1 : 0;
  }
  return n;
}

TEST(LoopTest, NameLookupsRunOnAThreadNamedForTheLoop) {
  Loop loop("named-loop");
  ASSERT_TRUE(RunOnLoop(loop, [] {}));
  EXPECT_EQ(threadsNamed("named-loop"), 1);
  EXPECT_EQ(threadsNamed("named-loop-dns"), 1);
}

TEST(LoopTest, RunOnLoopRunsOnTheLoopsNamedThreadAndPassesResultsThrough) {
  Loop loop("test-loop");
  auto where =
      RunOnLoop(loop, [&] { return ThreadName() + (loop.RunningInThisThread() ? "+" : "-"); });
  ASSERT_TRUE(where);
  EXPECT_EQ(where.value(), "test-loop+");

  Result<int> failed = RunOnLoop(loop, []() -> Result<int> { return Errorf("no {}", "answer"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "no answer");
  EXPECT_EQ(failed.error().As<LoopCallError>(), nullptr);

  int runs = 0;
  Result<void> done = RunOnLoop(loop, [&] { ++runs; });
  EXPECT_TRUE(done);
  EXPECT_EQ(runs, 1);
}

TEST(LoopTest, OnTheLoopsOwnThreadRunOnLoopRunsAtOnceAndAwaitRefuses) {
  Loop loop("test-loop");
  auto nested = RunOnLoop(loop, [&] {
    auto inner = RunOnLoop(loop, [] { return 5; });
    auto awaited = AwaitOnLoop<int>(loop, [](Completion<int> done) { done(6); });
    return std::make_pair(inner ? inner.value() : -1,
                          awaited ? LoopCallError::Reason::kTimedOut : ReasonOf(awaited.error()));
  });
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested.value().first, 5);
  EXPECT_EQ(nested.value().second, LoopCallError::Reason::kOnLoopThread);
}

TEST(LoopTest, AnExceptionComesOutAtTheCallerAndTheLoopGoesOn) {
  Loop loop("test-loop");
  EXPECT_THROW((void)RunOnLoop(loop, []() -> int { throw std::out_of_range("boom"); }),
               std::out_of_range);
  EXPECT_EQ(RunOnLoop(loop, [] { return 1; }).value(), 1);
}

TEST(LoopTest, ACallThatTimesOutBeforeItStartedNeverRuns) {
  Loop loop("test-loop");
  Signal release;
  Occupy(loop, release);
  bool ran = false;
  auto late = RunOnLoop(
      loop, [&] { ran = true; }, 1ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(ReasonOf(late.error()), LoopCallError::Reason::kTimedOut);
  EXPECT_EQ(late.error().Text(), "timed out waiting for loop test-loop");
  release.Close();
  // The abandoned handler ran before this one; it must not have called the function.
  ASSERT_TRUE(RunOnLoop(loop, [] {}));
  EXPECT_FALSE(ran);
}

TEST(LoopTest, CompletionsFromLaterHandlersAnErrorOrNoneAtAll) {
  Loop loop("test-loop");
  auto timed = AwaitOnLoop<int>(loop, [&](Completion<int> done) {
    auto timer = std::make_shared<boost::asio::steady_timer>(loop.Context(), 1ms);
    timer->async_wait([timer, done](boost::system::error_code) { done(42); });
  });
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed.value(), 42);

  auto failed = AwaitOnLoop<void>(loop, [](Completion<void> done) { done(Error("refused")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "refused");

  auto dropped = AwaitOnLoop<int>(loop, [&](Completion<int> done) {
    boost::asio::post(loop.Context(), [done] {});  // the only copy goes once this handler has run
  });
  ASSERT_FALSE(dropped);
  EXPECT_EQ(ReasonOf(dropped.error()), LoopCallError::Reason::kAbandoned);
}

TEST(LoopTest, ALateCompletionAfterATimeOutIsDropped) {
  Loop loop("test-loop");
  std::vector<Completion<int>> kept;  // on the loop only
  Result<int> late = 0;
  // The caller's deadline passes while the start runs: the caller waits for the start to end, then
  // gives up. On a busy machine the deadline may pass before the start began (then it never runs);
  // a longer time-out is tried then.
  for (SteadyClock::duration timeout = 1ms; kept.empty(); timeout *= 2) {
    late = AwaitOnLoop<int>(
        loop,
        [&](Completion<int> done) {
          kept.push_back(done);
          std::this_thread::sleep_for(2 * timeout);
        },
        timeout);
    ASSERT_FALSE(late);
    EXPECT_EQ(ReasonOf(late.error()), LoopCallError::Reason::kTimedOut);
  }
  ASSERT_TRUE(RunOnLoop(loop, [&] {
    kept.front()(7);
    kept.clear();
  }));
}

TEST(LoopTest, WhenTheLoopStopsEveryWaitingCallFailsAndLaterOnesFailAtOnce) {
  Loop loop("test-loop");
  std::vector<Completion<int>> kept;  // on the loop, then read after it stopped
  Result<int> started = 0, queued = 0;
  bool queuedRan = false;
  // One call whose operation started and never completes, one queued behind a busy handler.
  BlockingCall startedCall([&] {
    started = AwaitOnLoop<int>(loop, [&](Completion<int> done) { kept.push_back(done); });
  });
  ASSERT_TRUE(startedCall.Blocked());
  // The busy handler stops the loop from its own thread once released; the queued call's handler
  // never runs.
  Signal busy, release;
  boost::asio::post(loop.Context(), [&] {
    busy.Close();
    release.Wait();
    loop.Stop();
  });
  busy.Wait();
  BlockingCall queuedCall([&] {
    queued = RunOnLoop(loop, [&] {
      queuedRan = true;
      return 1;
    });
  });
  ASSERT_TRUE(queuedCall.Blocked());
  release.Close();

  startedCall.Join();
  queuedCall.Join();
  ASSERT_FALSE(started);
  EXPECT_EQ(ReasonOf(started.error()), LoopCallError::Reason::kStopped);
  ASSERT_FALSE(queued);
  EXPECT_EQ(ReasonOf(queued.error()), LoopCallError::Reason::kStopped);
  EXPECT_EQ(queued.error().Text(), "loop test-loop stopped");
  EXPECT_FALSE(queuedRan);

  loop.Stop();
  EXPECT_TRUE(loop.Stopped());
  auto after = RunOnLoop(loop, [] { return 1; });
  ASSERT_FALSE(after);
  EXPECT_EQ(ReasonOf(after.error()), LoopCallError::Reason::kStopped);
  ASSERT_EQ(kept.size(), 1u);
  kept.front()(3);  // a completion after the stop goes nowhere
}

// A caller that started its operation itself waits for the loop's signal; what the loop wrote
// before signalling is there when the wait returns. The loop's stop ends a wait instead, also one
// that begins after it.
TEST(LoopTest, LoopWaitEndsWithTheSignalOrTheLoopsStop) {
  Loop loop("test-loop");
  for (int i = 0; i < 100; ++i) {
    LoopWait wait(loop);
    ASSERT_TRUE(wait.Entered());
    int answer = 0;  // written on the loop, read here
    boost::asio::post(loop.Context(), [&wait, &answer, i] {
      answer = i;
      wait.Signal();
    });
    ASSERT_TRUE(wait.Wait());
    EXPECT_EQ(answer, i);
  }

  // Waits leave in any order (here the newest, the oldest and one between); the stop reaches
  // every one still entered.
  std::vector<std::unique_ptr<LoopWait>> others;
  for (int i = 0; i < 5; ++i) others.push_back(std::make_unique<LoopWait>(loop));
  for (size_t i : {4u, 0u, 2u}) others[i].reset();
  bool stopped = true;
  LoopWait waiting(loop);
  BlockingCall waiter([&] { stopped = !waiting.Wait(); });
  ASSERT_TRUE(waiter.Blocked());
  loop.Stop();
  waiter.Join();
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(others[1]->Wait());
  EXPECT_FALSE(others[3]->Wait());
  waiting.Signal();  // too late: the stop counted first
  EXPECT_FALSE(waiting.Wait());

  LoopWait late(loop);
  EXPECT_FALSE(late.Entered());
  EXPECT_FALSE(late.Wait());
}

// With a deadline: the signal, even one given before the wait began, wins over a deadline that
// has passed; without one the deadline ends the wait, not before it; the loop's stop ends it too.
TEST(LoopTest, LoopWaitUntilEndsWithTheSignalTheDeadlineOrTheLoopsStop) {
  using Outcome = LoopWait::Outcome;
  Loop loop("test-loop");
  {
    LoopWait wait(loop);
    int answer = 0;
    boost::asio::post(loop.Context(), [&wait, &answer] {
      answer = 7;
      wait.Signal();
    });
    EXPECT_EQ(wait.WaitUntil(SteadyClock::now() + 1h), Outcome::kSignalled);
    EXPECT_EQ(answer, 7);
    EXPECT_EQ(wait.WaitUntil(SteadyClock::now() - 1s), Outcome::kSignalled);
  }
  for (const auto timeout : {SteadyClock::duration::zero(), SteadyClock::duration(20ms)}) {
    LoopWait wait(loop);
    const SteadyClock::time_point deadline = SteadyClock::now() + timeout;
    EXPECT_EQ(wait.WaitUntil(deadline), Outcome::kTimedOut);
    EXPECT_GE(SteadyClock::now(), deadline);
    // Nobody is left to signal: the wait may go.
  }
  {
    LoopWait wait(loop);
    Outcome outcome = Outcome::kSignalled;
    BlockingCall waiter([&] { outcome = wait.WaitUntil(SteadyClock::now() + 1h); });
    ASSERT_TRUE(waiter.Blocked());
    loop.Stop();
    waiter.Join();
    EXPECT_EQ(outcome, Outcome::kStopped);
  }
  LoopWait late(loop);
  EXPECT_EQ(late.WaitUntil(SteadyClock::time_point::max()), Outcome::kStopped);
}

}  // namespace
}  // namespace common::concurrency
