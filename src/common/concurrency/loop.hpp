#pragma once
// The network loop (an io_context run by one named thread of its own) and the blocking calls that
// other threads make into it: RunOnLoop runs a function on the loop, AwaitOnLoop starts an
// asynchronous operation there and waits for its completion. Either fails, instead of waiting
// for ever, when its time-out passes or the loop stops.
// Thread-safety: Loop's methods and both calls may be used from any thread; destroy a Loop from
// its owner, after the components that use it.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/clock.hpp"
#include "common/concurrency/deadline.hpp"
#include "common/concurrency/mutex.hpp"
#include "common/concurrency/thread.hpp"
#include "common/result.hpp"

namespace common::concurrency {

// The detail of the errors of RunOnLoop and AwaitOnLoop.
struct LoopCallError {
  enum class Reason {
    kTimedOut,      // the time-out passed first; a function that had not started never runs
    kStopped,       // the loop stopped (or had stopped) first
    kOnLoopThread,  // AwaitOnLoop on the loop's own thread, where the wait could never end
    kAbandoned,     // the operation dropped its completion without calling it
  };
  Reason reason;
};

class Loop;

namespace detail {

// A call waiting on a loop; the loop fails every one still waiting when it stops. The loop keeps
// them in a list through their own links, so that entering allocates nothing.
class PendingCall {
 public:
  virtual void LoopStopped() = 0;

 protected:
  ~PendingCall() = default;

 private:
  friend class common::concurrency::Loop;
  // The loop's, under its lock.
  PendingCall* prev_ = nullptr;
  PendingCall* next_ = nullptr;
};

}  // namespace detail

class Loop {
 public:
  // Starts the loop's thread, named `name` (at most 15 characters are kept), and the thread on
  // which Asio resolves host names for it, named `name` with "-dns" (cut to fit). The loop runs
  // until Stop, also while it has nothing to do.
  explicit Loop(std::string name);
  // Stops the loop and joins its thread; handlers still queued are dropped with it. Not from the
  // loop's own thread.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& Context() { return context_; }
  const std::string& Name() const { return name_; }
  bool RunningInThisThread() const { return work_.get_executor().running_in_this_thread(); }

  // Stops the loop: the handler running now finishes, no other one runs, and every RunOnLoop and
  // AwaitOnLoop still waiting fails with kStopped, as do later ones. Waits for the loop's thread
  // to end unless called on it. Idempotent. A loop stopped through Context().stop() counts as
  // stopped too.
  void Stop() GW_EXCLUDES(mu_);
  bool Stopped() const GW_EXCLUDES(mu_);
  // A descriptor that turns readable (and stays so) once the loop has stopped, for a thread that
  // waits for something else and looks at this one with poll(); open as long as the Loop.
  int StopFd() const { return stopFd_; }

  // For RunOnLoop and AwaitOnLoop: a call registers before it posts and leaves when it returns.
  // False (not registered) once the loop has stopped.
  bool Enter(detail::PendingCall* call) GW_EXCLUDES(mu_);
  void Leave(detail::PendingCall* call) GW_EXCLUDES(mu_);

 private:
  // On the loop's thread once run() has returned.
  void stopped() GW_EXCLUDES(mu_);

  const std::string name_;
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  Mutex joinMu_;  // one Stop at a time joins
  mutable Mutex mu_ GW_ACQUIRED_AFTER(joinMu_);
  bool stopped_ GW_GUARDED_BY(mu_) = false;
  // The first of the waiting calls, linked through their own fields.
  detail::PendingCall* pending_ GW_GUARDED_BY(mu_) = nullptr;
  const int stopFd_;  // an eventfd
  // Last: the thread starts once everything it uses is built.
  NamedThread thread_;
};

namespace detail {

common::Error LoopCallFailure(const Loop& loop, LoopCallError::Reason reason);

// The shared state of one call: the waiting caller, the handler on the loop and the operation's
// completion each hold it.
template <class T>
class CallState final : public PendingCall {
 public:
  // On the loop. Runs `start` unless the caller has given up already. What the completion says
  // during the start counts once the start has returned, and an exception beats it.
  template <class Start>
  void Run(const std::shared_ptr<CallState>& self, Start& start) GW_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (phase_ != Phase::kQueued) return;
      phase_ = Phase::kStarting;
    }
    std::exception_ptr exception;
    try {
      start(self);
    } catch (...) {
      exception = std::current_exception();
    }
    MutexLock lock(mu_);
    exception_ = exception;
    phase_ = exception_ || completed_ ? Phase::kFinished : Phase::kStarted;
    changed_.notify_all();
  }

  // From the completion: the first result counts; later ones, and those that come after the
  // caller gave up, are dropped. nullopt: the completion was abandoned.
  void Finish(std::optional<common::Result<T>> result) GW_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (completed_ || (phase_ != Phase::kStarting && phase_ != Phase::kStarted)) return;
    completed_ = true;
    result_ = std::move(result);
    if (phase_ == Phase::kStarted) {
      phase_ = Phase::kFinished;
      changed_.notify_all();
    }
  }

  void LoopStopped() override GW_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    loopStopped_ = true;
    changed_.notify_all();
  }

  // The caller. A start that has begun is waited for whatever the deadline: it runs on the loop,
  // which never blocks, and may use what the caller lent it.
  common::Result<T> Wait(const Loop& loop, SteadyClock::time_point deadline) GW_EXCLUDES(mu_) {
    UniqueLock lock(mu_);
    WaitUntil(changed_, lock, deadline, {},
              [&]() GW_REQUIRES(mu_) { return phase_ == Phase::kFinished || loopStopped_; });
    changed_.wait(lock, [&]() GW_REQUIRES(mu_) { return phase_ != Phase::kStarting; });
    if (phase_ == Phase::kFinished) {
      if (exception_) std::rethrow_exception(exception_);
      if (!result_) return LoopCallFailure(loop, LoopCallError::Reason::kAbandoned);
      return std::move(*result_);
    }
    phase_ = Phase::kGivenUp;
    return LoopCallFailure(
        loop, loopStopped_ ? LoopCallError::Reason::kStopped : LoopCallError::Reason::kTimedOut);
  }

 private:
  enum class Phase { kQueued, kStarting, kStarted, kFinished, kGivenUp };

  Mutex mu_;
  std::condition_variable_any changed_;
  Phase phase_ GW_GUARDED_BY(mu_) = Phase::kQueued;
  bool loopStopped_ GW_GUARDED_BY(mu_) = false;
  bool completed_ GW_GUARDED_BY(mu_) = false;                   // a result or an abandonment came
  std::optional<common::Result<T>> result_ GW_GUARDED_BY(mu_);  // nullopt: abandoned
  std::exception_ptr exception_ GW_GUARDED_BY(mu_);
};

// What the copies of a completion share: when the last one goes without a result, the call is
// abandoned.
template <class T>
class Completer {
 public:
  explicit Completer(std::shared_ptr<CallState<T>> state) : state_(std::move(state)) {}
  ~Completer() { state_->Finish(std::nullopt); }
  Completer(const Completer&) = delete;
  Completer& operator=(const Completer&) = delete;

  void Complete(common::Result<T> result) { state_->Finish(std::move(result)); }

 private:
  std::shared_ptr<CallState<T>> state_;
};

template <class R>
struct CallValue {
  using type = R;
};
template <class X>
struct CallValue<common::Result<X>> {
  using type = X;
};

}  // namespace detail

// A wait of a thread other than the loop's for one signal, which a handler on the loop gives once
// the operation the caller started itself (a request it wrote, say) has its result; the wait ends
// instead when the loop stops. Lighter than AwaitOnLoop, for callers whose operation needs no
// start on the loop: no allocation, and the signal wakes the caller directly (a futex).
// Thread-safety: made, waited on and destroyed by one thread; Signal from any other.
class LoopWait final : private detail::PendingCall {
 public:
  // Registers with the loop; see Entered.
  explicit LoopWait(Loop& loop);
  ~LoopWait();
  LoopWait(const LoopWait&) = delete;
  LoopWait& operator=(const LoopWait&) = delete;

  // False if the loop had stopped already: then Wait returns false at once.
  bool Entered() const { return entered_; }
  // The first of Signal and the loop's stop counts. What the signalling thread wrote before
  // Signal is visible to the waiter once Wait returns true.
  void Signal();
  // Until Signal (true) or the loop's stop (false).
  bool Wait();

  enum class Outcome { kSignalled, kStopped, kTimedOut };
  // As Wait, but gives up at `deadline` (SteadyClock::time_point::max(): never) with kTimedOut. A
  // Signal may still come after that: the caller must rule it out (take the signaller's
  // reference away under a lock they share, say) before the object goes.
  Outcome WaitUntil(SteadyClock::time_point deadline);

 private:
  void LoopStopped() override;
  void settle(uint32_t outcome);

  static constexpr uint32_t kWaiting = 0;
  static constexpr uint32_t kSignalled = 1;
  static constexpr uint32_t kStopped = 2;

  Loop& loop_;
  bool entered_;
  std::atomic<uint32_t> state_{kWaiting};
};

// The completion handed to an AwaitOnLoop operation: call it once with the operation's result (a
// T, a common::Error or a common::Result<T>; nothing for T = void), from any thread. Copyable, so
// it fits any completion handler; later calls are ignored.
template <class T>
class Completion {
 public:
  explicit Completion(std::shared_ptr<detail::Completer<T>> completer)
      : completer_(std::move(completer)) {}

  void operator()(common::Result<T> result) const { completer_->Complete(std::move(result)); }
  void operator()() const requires std::is_void_v<T> { completer_->Complete(common::Ok()); }

 private:
  std::shared_ptr<detail::Completer<T>> completer_;
};

// Runs `start(Completion<T>)` on the loop and waits up to `timeout` for the completion's result.
// `start` runs to its end before this returns, or never (after a time-out or a stop that came
// first), so it may refer to the caller's locals; an exception it throws comes out here. The
// operation it starts may outlast the call (time-out, loop stop): what that operation uses must
// be its own, and its late result is dropped. Fails with LoopCallError on time-out, on a stopped
// loop, on an abandoned completion and at once on the loop's own thread.
template <class T, class Start, class Rep = SteadyClock::rep, class Period = SteadyClock::period>
common::Result<T> AwaitOnLoop(Loop& loop, Start&& start,
                              std::chrono::duration<Rep, Period> timeout = kForever) {
  static_assert(std::is_invocable_v<Start&, Completion<T>>,
                "start(Completion<T>) must be callable");
  using State = detail::CallState<T>;
  if (loop.RunningInThisThread()) {
    return detail::LoopCallFailure(loop, LoopCallError::Reason::kOnLoopThread);
  }
  auto state = std::make_shared<State>();
  if (!loop.Enter(state.get())) {
    return detail::LoopCallFailure(loop, LoopCallError::Reason::kStopped);
  }
  struct Leave {
    Loop& loop;
    State* call;
    ~Leave() { loop.Leave(call); }
  } leave{loop, state.get()};
  const SteadyClock::time_point deadline = DeadlineAfter(timeout);
  auto run = [&start](const std::shared_ptr<State>& self) {
    start(Completion<T>(std::make_shared<detail::Completer<T>>(self)));
  };
  boost::asio::post(loop.Context(), [state, &run] { state->Run(state, run); });
  return state->Wait(loop, deadline);
}

// Runs `f()` on the loop and returns its result: a common::Result that f returns passes through
// as it is, another value is wrapped in one, void gives common::Result<void>. On the loop's own
// thread f runs at once. Otherwise as AwaitOnLoop: f runs to its end before this returns, or
// never, and fails with LoopCallError on time-out or a stopped loop.
template <class F, class R = std::invoke_result_t<F&>, class Rep = SteadyClock::rep,
          class Period = SteadyClock::period>
common::Result<typename detail::CallValue<R>::type> RunOnLoop(
    Loop& loop, F&& f, std::chrono::duration<Rep, Period> timeout = kForever) {
  using V = typename detail::CallValue<R>::type;
  static_assert(!std::is_reference_v<V>, "RunOnLoop returns values, not references");
  auto call = [&f]() -> common::Result<V> {
    if constexpr (std::is_void_v<R>) {
      f();
      return common::Ok();
    } else {
      return f();
    }
  };
  if (loop.RunningInThisThread()) return call();
  return AwaitOnLoop<V>(
      loop, [&call](Completion<V> done) { done(call()); }, timeout);
}

}  // namespace common::concurrency
