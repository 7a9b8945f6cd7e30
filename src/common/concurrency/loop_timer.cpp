#include "common/concurrency/loop_timer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <stdexcept>

#include "common/clock.hpp"
#include "common/concurrency/mutex.hpp"
#include "common/concurrency/ticker.hpp"

namespace common::concurrency {

struct LoopTimer::State : std::enable_shared_from_this<State> {
  State(Loop& l, SteadyClock::duration p, std::function<void()> t)
      : loop(l), tick(std::move(t)), timer(l.Context()), period(p) {}

  // On the loop: waits for the tick that is due now, unless the timer stopped or moved.
  void arm() GW_EXCLUDES(mu) {
    SteadyClock::time_point due;
    std::uint64_t armed;
    {
      MutexLock lock(mu);
      if (stopped) return;
      due = next;
      armed = generation;
    }
    timer.expires_at(due);
    timer.async_wait([self = shared_from_this(), armed](const boost::system::error_code& ec) {
      if (!ec) self->fire(armed);
    });
  }

  void fire(std::uint64_t armed) GW_EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      // Moved by Reset or Stop since it was armed: their own arming counts.
      if (stopped || armed != generation) return;
      next = NextTick(next, period, SteadyClock::now());
    }
    tick();
    {
      MutexLock lock(mu);
      if (stopped || armed != generation) return;
    }
    arm();
  }

  // Replaces the wait on the loop by one for the tick now due.
  void rearm() {
    boost::asio::post(loop.Context(), [self = shared_from_this()] {
      self->timer.cancel();
      self->arm();
    });
  }

  Loop& loop;
  const std::function<void()> tick;
  // Used on the loop only.
  boost::asio::steady_timer timer;

  mutable Mutex mu;
  SteadyClock::duration period GW_GUARDED_BY(mu);
  SteadyClock::time_point next GW_GUARDED_BY(mu);
  // Counts the starts, resets and the stop: a wait armed before the last of them is stale.
  std::uint64_t generation GW_GUARDED_BY(mu) = 0;
  bool started GW_GUARDED_BY(mu) = false;
  bool stopped GW_GUARDED_BY(mu) = false;
};

namespace {

// Stops a timer's or an alarm's state for good: nothing fires once this has returned.
template <class State>
void stopState(const std::shared_ptr<State>& state) {
  {
    MutexLock lock(state->mu);
    if (state->stopped) return;
    state->stopped = true;
    ++state->generation;
  }
  Loop& loop = state->loop;
  boost::asio::post(loop.Context(), [self = state] { self->timer.cancel(); });
  // A tick running now ends before this runs on the loop; a stopped loop runs no tick at all.
  if (!loop.RunningInThisThread()) (void)RunOnLoop(loop, [] {});
}

SteadyClock::duration checkedTimerPeriod(SteadyClock::duration period) {
  if (period <= SteadyClock::duration::zero())
    throw std::invalid_argument("timer period must be > 0");
  return period;
}

}  // namespace

LoopTimer::LoopTimer(Loop& loop, SteadyClock::duration period, std::function<void()> tick)
    : state_(std::make_shared<State>(loop, checkedTimerPeriod(period), std::move(tick))) {}

LoopTimer::~LoopTimer() {
  Stop();
}

void LoopTimer::Start() {
  {
    MutexLock lock(state_->mu);
    if (state_->started || state_->stopped) return;
    state_->started = true;
    state_->next = DeadlineAfter(state_->period);
    ++state_->generation;
  }
  state_->rearm();
}

void LoopTimer::Reset(SteadyClock::duration period) {
  checkedTimerPeriod(period);
  {
    MutexLock lock(state_->mu);
    state_->period = period;
    if (!state_->started || state_->stopped) return;
    state_->next = DeadlineAfter(period);
    ++state_->generation;
  }
  state_->rearm();
}

SteadyClock::duration LoopTimer::Period() const {
  MutexLock lock(state_->mu);
  return state_->period;
}

void LoopTimer::Stop() {
  stopState(state_);
}

struct LoopAlarm::State : std::enable_shared_from_this<State> {
  State(Loop& l, std::function<void()> f) : loop(l), fire(std::move(f)), timer(l.Context()) {}

  // On the loop: waits for the alarm of generation `armed`, unless a later Set, a Cancel or Stop
  // came meanwhile.
  void arm(std::uint64_t armed) GW_EXCLUDES(mu) {
    SteadyClock::time_point due;
    {
      MutexLock lock(mu);
      if (stopped || armed != generation) return;
      due = at;
    }
    timer.expires_at(due);
    timer.async_wait([self = shared_from_this(), armed](const boost::system::error_code& ec) {
      if (ec) return;
      {
        MutexLock lock(self->mu);
        if (self->stopped || armed != self->generation) return;
      }
      self->fire();
    });
  }

  // On the loop: ends the wait armed for an earlier generation and, for a Set (`wait`), waits for
  // this one. A Set or Cancel whose turn on the loop comes after a later one's (they post after
  // leaving the lock) does nothing, so the later one's wait stays.
  void replaceWait(std::uint64_t current, bool wait) GW_EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      if (stopped || current != generation) return;
    }
    timer.cancel();
    if (wait) arm(current);
  }

  Loop& loop;
  const std::function<void()> fire;
  // Used on the loop only.
  boost::asio::steady_timer timer;

  Mutex mu;
  SteadyClock::time_point at GW_GUARDED_BY(mu);
  // Counts the Sets, Cancels and the Stop: an alarm armed before the last of them is stale.
  std::uint64_t generation GW_GUARDED_BY(mu) = 0;
  bool stopped GW_GUARDED_BY(mu) = false;
};

LoopAlarm::LoopAlarm(Loop& loop, std::function<void()> fire)
    : state_(std::make_shared<State>(loop, std::move(fire))) {}

LoopAlarm::~LoopAlarm() {
  Stop();
}

void LoopAlarm::Set(SteadyClock::duration after) {
  std::uint64_t armed;
  {
    MutexLock lock(state_->mu);
    if (state_->stopped) return;
    state_->at = DeadlineAfter(after);
    armed = ++state_->generation;
  }
  boost::asio::post(state_->loop.Context(),
                    [self = state_, armed] { self->replaceWait(armed, true); });
}

void LoopAlarm::Cancel() {
  std::uint64_t cancelled;
  {
    MutexLock lock(state_->mu);
    if (state_->stopped) return;
    cancelled = ++state_->generation;
  }
  boost::asio::post(state_->loop.Context(),
                    [self = state_, cancelled] { self->replaceWait(cancelled, false); });
}

void LoopAlarm::Stop() {
  stopState(state_);
}

}  // namespace common::concurrency
