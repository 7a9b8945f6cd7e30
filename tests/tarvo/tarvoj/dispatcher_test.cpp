// The request queue, the pending-request state and the dispatcher, over a transport stand-in and
// with shrunk time-outs.

#include "tarvo/tarvoj/dispatcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "tarvo/tarvoj/fake_transport.hpp"
#include "tarvo/tarvoj/queue.hpp"
#include "tarvo/tarvoj/state.hpp"
#include "tarvo/v10/core/messages.hpp"

namespace tarvo::tarvoj {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using testing::FakeTransport;

// Pins down that one request is in flight at a time and ends once, through an answer, a time-out
// or a failed write, while Stop drops requests without a report. Each bundle carries its id as its
// data, so the transport's record can be compared with ids directly. SendRequest queues a bundle,
// the pump on the loop writes it while the shared state holds its id, and CompleteRequest or a
// cancellation lets the next one out. The tests run on another thread than the pump and the
// time-outs, so they wait for writes and cancellations through condition variables.
RequestBundle Bundle(const std::string& id) {
  RequestBundle b;
  b.Call = Call{CALL, id, "Heartbeat", std::make_shared<v10::core::HeartbeatRequest>()};
  b.Data = id;  // the stand-in transport only records it
  return b;
}

TEST(FIFOClientQueueTest, CapacityCountsEveryQueuedRequest) {
  struct Case {
    int capacity;
    int accepted;  // pushes that succeed out of 20
  };
  // A capacity of zero or less means no limit, so all 20 pushes succeed. With capacity 10, pushes
  // 0 to 9 succeed and the other ten are refused with the queue-full text.
  for (const auto& c : {Case{10, 10}, Case{1, 1}, Case{0, 20}, Case{-1, 20}}) {
    SCOPED_TRACE(c.capacity);
    FIFOClientQueue queue(c.capacity);
    int accepted = 0;
    for (int i = 0; i < 20; ++i) {
      auto pushed = queue.Push(Bundle(std::to_string(i)));
      if (pushed) {
        ++accepted;
      } else {
        EXPECT_EQ(pushed.error().Text(), kQueueFullText);
      }
    }
    EXPECT_EQ(accepted, c.accepted);
    // An unlimited queue never reports itself full, even with 20 requests in it.
    EXPECT_EQ(queue.IsFull(), c.capacity > 0);
    // Peek leaves the request in place, so the Pop after it returns the same one, the oldest.
    EXPECT_EQ(queue.Peek()->Call.UniqueId, "0");
    EXPECT_EQ(queue.Pop()->Call.UniqueId, "0");
    EXPECT_EQ(queue.Size(), static_cast<std::size_t>(accepted - 1));
    // Init empties the queue for reuse. The push at the end of the loop body would fail for a
    // queue that still counted its old requests.
    queue.Init();
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(queue.Peek(), nullptr);
    EXPECT_EQ(queue.Pop(), nullptr);
    EXPECT_TRUE(queue.Push(Bundle("again")));
  }
}

TEST(ClientStateTest, HoldsOneRequestUnderItsId) {
  auto state = NewClientState();
  auto first = std::make_shared<v10::core::HeartbeatRequest>();
  // An empty id is ignored, so it can never occupy the single slot.
  state->AddPendingRequest("", first);
  EXPECT_FALSE(state->HasPendingRequest());
  state->AddPendingRequest("1", first);
  // The slot is taken, so this add is dropped instead of replacing "1". The lookups below confirm
  // both halves of that.
  state->AddPendingRequest("2", std::make_shared<v10::core::HeartbeatRequest>());
  EXPECT_EQ(state->GetPendingRequest("1"), first);
  EXPECT_EQ(state->GetPendingRequest("2"), nullptr);
  EXPECT_EQ(state->GetPendingRequest(""), nullptr);
  // Deleting an id that is not the pending one changes nothing, so a stale id cannot free the slot
  // of the current request.
  state->DeletePendingRequest("2");
  EXPECT_TRUE(state->HasPendingRequest());
  state->DeletePendingRequest("1");
  EXPECT_FALSE(state->HasPendingRequest());
  state->AddPendingRequest("3", first);
  state->ClearPendingRequests();
  EXPECT_EQ(state->GetPendingRequest("3"), nullptr);
}

// One call of the cancellation handler together with the moment it came, which the tests use as a
// lower bound for time-outs.
struct Cancel {
  std::string id;
  tarvo::Error error;
  Clock::time_point at;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // Wires the dispatcher but leaves Start to the test, since some tests act on it before it runs.
  // The state is shared with the fixture, so tests can see from outside which request is pending.
  void Make(Duration timeout) {
    dispatcher_ =
        NewDefaultClientDispatcher(NewFIFOClientQueue(0), loop_, DispatcherTimings{timeout});
    dispatcher_->SetNetworkClient(net_);
    dispatcher_->SetPendingRequestState(state_);
    dispatcher_->SetOnRequestCanceled([this](const std::string& id,
                                             const std::shared_ptr<tarvo::Request>& request,
                                             const tarvo::Error& error) {
      EXPECT_NE(request, nullptr);
      std::lock_guard lock(mutex_);
      cancels_.push_back({id, error, Clock::now()});
      changed_.notify_all();
    });
  }
  // ASSERT_TRUE returns only from this helper, so a refused request marks the test as failed
  // without ending it.
  void Send(const std::string& id) { ASSERT_TRUE(dispatcher_->SendRequest(Bundle(id))); }
  bool WaitCancels(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return cancels_.size() >= n; });
  }
  std::vector<Cancel> Cancels() {
    std::lock_guard lock(mutex_);
    return cancels_;
  }
  std::vector<std::string> Written() {
    auto w = net_->Writes();
    return {w.begin(), w.end()};
  }

  // The dispatcher's pump and time-outs run on it; it outlives the dispatcher.
  common::concurrency::Loop loop_{"test-loop"};
  std::shared_ptr<FakeTransport> net_ = std::make_shared<FakeTransport>(loop_);
  std::shared_ptr<ClientState> state_ = NewClientState();
  std::shared_ptr<DefaultClientDispatcher> dispatcher_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Cancel> cancels_;
};

TEST_F(DispatcherTest, WritesOneRequestAtATimeInOrder) {
  Make(10s);
  dispatcher_->Start();
  Send("a");
  Send("b");
  Send("c");
  ASSERT_TRUE(net_->WaitWrites(1, 5s));
  // A check that nothing happens has to wait out its whole period, so it is kept to 100 ms. "b"
  // must stay queued as long as "a" is unanswered.
  EXPECT_FALSE(net_->WaitWrites(2, 100ms));
  EXPECT_NE(state_->GetPendingRequest("a"), nullptr);

  // Only the request in flight can be completed.
  EXPECT_FALSE(dispatcher_->CompleteRequest("b"));
  bool delivered = false;
  // The callback runs before CompleteRequest returns, which is why the flag can be read on the
  // next line without waiting.
  EXPECT_TRUE(dispatcher_->CompleteRequest("a", [&] { delivered = true; }));
  EXPECT_TRUE(delivered);
  // "a" is no longer pending, so completing it again is refused and cannot end "b" by mistake.
  EXPECT_FALSE(dispatcher_->CompleteRequest("a"));
  ASSERT_TRUE(net_->WaitWrites(2, 5s));
  EXPECT_EQ(state_->GetPendingRequest("a"), nullptr);
  EXPECT_NE(state_->GetPendingRequest("b"), nullptr);
  EXPECT_TRUE(dispatcher_->CompleteRequest("b"));
  ASSERT_TRUE(net_->WaitWrites(3, 5s));
  EXPECT_TRUE(dispatcher_->CompleteRequest("c"));
  EXPECT_FALSE(dispatcher_->CompleteRequest("c"));
  EXPECT_THAT(Written(), ElementsAre("a", "b", "c"));
  EXPECT_TRUE(Cancels().empty());
}

TEST_F(DispatcherTest, UnansweredRequestTimesOutAndTheNextGoesOut) {
  Make(100ms);
  dispatcher_->Start();
  // The time-out runs from the dispatch, which comes after this moment. (The moment this thread
  // sees the write may come later than the dispatch on a busy or emulated machine.)
  const auto sent = Clock::now();
  Send("a");
  Send("b");
  ASSERT_TRUE(net_->WaitWrites(1, 5s));
  ASSERT_TRUE(WaitCancels(1));
  auto cancel = Cancels()[0];
  EXPECT_EQ(cancel.id, "a");
  // The error carries the id of the request, so the handler's id and the error's id agree.
  EXPECT_EQ(cancel.error, tarvo::NewError(GenericError, "Request timed out", "a"));
  EXPECT_GE(cancel.at - sent, 100ms);
  ASSERT_TRUE(net_->WaitWrites(2, 5s));
  // A late answer completes nothing, least of all the request behind.
  EXPECT_FALSE(dispatcher_->CompleteRequest("a"));
  EXPECT_NE(state_->GetPendingRequest("b"), nullptr);
  EXPECT_TRUE(dispatcher_->CompleteRequest("b"));
  // Still one: the late answer to "a" caused no second report, and "b" ended by its answer.
  EXPECT_EQ(Cancels().size(), 1u);
}

// The answer's time starts when the transport has taken the request: a write that waits for the
// transport's queue does not eat into it.
TEST_F(DispatcherTest, TimeOutStartsWhenTheWriteReturns) {
  Make(1s);
  net_->HoldWrites(true);
  dispatcher_->Start();
  Send("a");
  // Counts calls that have entered Write, not messages recorded. WaitWrites would fail here,
  // because a held call records nothing until it is released.
  ASSERT_TRUE(net_->WaitWriteCalls(1, 5s));
  // Held for longer than the time-out: nothing can time out while the write has not returned.
  EXPECT_FALSE(WaitCancels(1, 1100ms));
  net_->HoldWrites(false);
  ASSERT_TRUE(net_->WaitWrites(1, 5s));
  // A time-out counted from before the write would strike at once now.
  EXPECT_FALSE(WaitCancels(1, 200ms)) << "timed out counting the wait for the transport";
  // The full second runs from the release, so about 800 ms are left after the check above, well
  // within the 5 s default.
  ASSERT_TRUE(WaitCancels(1));
  EXPECT_EQ(Cancels()[0].error, tarvo::NewError(GenericError, "Request timed out", "a"));
}

TEST_F(DispatcherTest, FailedWriteCancelsWithInternalErrorAndMovesOn) {
  Make(10s);
  net_->RefuseWrites(true);
  dispatcher_->Start();
  Send("a");
  Send("b");
  // Nobody answers in this test, so the second cancellation shows that a failed write frees the
  // way for the next request by itself.
  ASSERT_TRUE(WaitCancels(2));
  auto cancels = Cancels();
  // The transport's own error text becomes the description, and the code InternalError sets this
  // apart from a time-out.
  EXPECT_EQ(cancels[0].error, tarvo::NewError(InternalError, "write refused", "a"));
  EXPECT_EQ(cancels[1].error, tarvo::NewError(InternalError, "write refused", "b"));
  EXPECT_FALSE(state_->HasPendingRequest());
  net_->RefuseWrites(false);
  Send("c");
  ASSERT_TRUE(net_->WaitWrites(1, 5s));
  // Refused messages are not recorded by the transport, so only "c" appears.
  EXPECT_THAT(Written(), ElementsAre("c"));
}

TEST_F(DispatcherTest, NothingTimesOutWhilePausedAndResumeGivesAFullPeriod) {
  Make(150ms);
  dispatcher_->Start();
  Send("a");
  ASSERT_TRUE(net_->WaitWrites(1, 5s));
  // Pausing stops the clock of "a", which is already in flight. "b" is still accepted below but
  // not written.
  dispatcher_->Pause();
  Send("b");
  // Three times the time-out, so a timer that kept running would have fired.
  EXPECT_FALSE(WaitCancels(1, 450ms));
  // Taken before Resume, so the measured time cannot come out shorter than the real one. If "a"
  // got only the rest of its first period, it would end before 150 ms.
  const auto resumed = Clock::now();
  dispatcher_->Resume();
  ASSERT_TRUE(WaitCancels(1));
  EXPECT_EQ(Cancels()[0].id, "a");
  EXPECT_GE(Cancels()[0].at - resumed, 150ms);
  // The request in flight was not written again; the one queued while paused follows it.
  ASSERT_TRUE(net_->WaitWrites(2, 5s));
  EXPECT_THAT(Written(), ElementsAre("a", "b"));
}

TEST_F(DispatcherTest, ResumeWithNothingInFlightWritesTheFirstQueuedRequest) {
  Make(10s);
  dispatcher_->Start();
  dispatcher_->Pause();
  Send("a");
  EXPECT_FALSE(net_->WaitWrites(1, 100ms));
  // No answer or new request will come to wake the pump, so Resume itself has to get the queue
  // moving.
  dispatcher_->Resume();
  EXPECT_TRUE(net_->WaitWrites(1, 5s));
}

TEST_F(DispatcherTest, PauseAndResumeBeforeStartOnlySetTheFlag) {
  Make(10s);
  dispatcher_->Resume();
  EXPECT_FALSE(dispatcher_->IsPaused());
  dispatcher_->Pause();
  EXPECT_TRUE(dispatcher_->IsPaused());
  EXPECT_FALSE(dispatcher_->IsRunning());
  // Start keeps a pause that was set earlier, so "a" waits until Resume.
  dispatcher_->Start();
  Send("a");
  EXPECT_FALSE(net_->WaitWrites(1, 100ms));
  dispatcher_->Resume();
  EXPECT_TRUE(net_->WaitWrites(1, 5s));
}

TEST_F(DispatcherTest, StopDropsQueuedRequestsSilentlyAndARestartBeginsAfresh) {
  Make(10s);
  EXPECT_EQ(dispatcher_->SendRequest(Bundle("early")).error().Text(), kNotStartedText);
  dispatcher_->Start();
  dispatcher_->Start();  // no second pump
  Send("a");
  Send("b");
  ASSERT_TRUE(net_->WaitWrites(1, 5s));
  // At this point "a" is in flight and "b" is queued. Both are dropped, and the check on Cancels()
  // at the end shows that neither was reported.
  dispatcher_->Stop();
  EXPECT_FALSE(dispatcher_->IsRunning());
  EXPECT_EQ(dispatcher_->SendRequest(Bundle("late")).error().Text(), kNotStartedText);
  EXPECT_FALSE(state_->HasPendingRequest());

  dispatcher_->Start();
  Send("c");
  // The transport counts writes over the whole test, so two means "a" from before the stop and "c"
  // from after it; "b" was never written.
  ASSERT_TRUE(net_->WaitWrites(2, 5s));
  EXPECT_NE(state_->GetPendingRequest("c"), nullptr);
  EXPECT_TRUE(dispatcher_->CompleteRequest("c"));
  EXPECT_TRUE(Cancels().empty());
  EXPECT_THAT(Written(), ElementsAre("a", "c"));
}

TEST_F(DispatcherTest, RefusesWithoutNetworkClient) {
  // Built without the fixture's Make, so no network client is set. Start is accepted all the same,
  // and the lack shows up in SendRequest.
  auto d = NewDefaultClientDispatcher(NewFIFOClientQueue(0), loop_);
  d->Start();
  EXPECT_EQ(d->SendRequest(Bundle("a")).error().Text(), kNoNetworkClientText);
}

// Answers that arrive just as their time-out expires: each request ends exactly once, and the
// results are handed on in the order of the requests.
TEST_F(DispatcherTest, TimeOutRacingAnAnswerEndsTheRequestOnce) {
  constexpr int kRequests = 200;
  std::mutex resultsMutex;
  std::condition_variable resultsChanged;
  std::vector<std::string> results;
  int answered = 0;
  // Answers and time-outs go into one list. Comparing it with the ids sent then catches a request
  // that is lost, ended twice or reported out of order.
  auto record = [&](const std::string& id, bool answer) {
    std::lock_guard lock(resultsMutex);
    results.push_back(id);
    answered += answer ? 1 : 0;
    resultsChanged.notify_all();
  };
  Make(2ms);
  // Replaces the handler set by Make, so cancellations go into the same list as the answers.
  dispatcher_->SetOnRequestCanceled([&](const std::string& id,
                                        const std::shared_ptr<tarvo::Request>&,
                                        const tarvo::Error&) { record(id, false); });
  dispatcher_->Start();
  std::jthread answerer([&](std::stop_token stop) {
    // The fixed seed repeats the same latencies on each run, although thread timing still varies.
    // They range from 0 to 2999 microseconds around the 2 ms time-out, so both sides get to win.
    std::mt19937 random(7);
    while (!stop.stop_requested()) {
      // The short wait lets the loop notice a stop request when there is nothing left to answer.
      auto id = net_->NextWrite(50ms);
      if (!id) continue;
      // The answer's latency, around the time-out.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
      // The result is ignored because losing to the time-out is expected here. In that case the
      // callback does not run, and the cancellation has recorded the id instead.
      dispatcher_->CompleteRequest(*id, [&] { record(*id, true); });
    }
  });
  std::vector<std::string> sent;
  for (int i = 0; i < kRequests; ++i) {
    sent.push_back(std::to_string(i));
    Send(sent.back());
  }
  {
    std::unique_lock lock(resultsMutex);
    resultsChanged.wait_for(lock, 20s, [&] { return results.size() >= sent.size(); });
  }
  answerer.request_stop();
  // The thread uses the list, its mutex and the lambda by reference, so it has to finish before
  // they go out of scope.
  answerer.join();
  std::lock_guard lock(resultsMutex);
  EXPECT_EQ(results, sent);
  // Both endings occurred, or the race was not run.
  EXPECT_GT(answered, 0);
  EXPECT_LT(answered, kRequests);
}

}  // namespace
}  // namespace tarvo::tarvoj
