#include "common/concurrency/loop.hpp"

#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include "common/clock.hpp"

namespace common::concurrency {

namespace {

// Asio resolves names on a thread of its own, made by the first lookup and named after the thread
// that makes it. Made here, under a name of its own, it does not pass for a second loop thread.
void startResolverThread(boost::asio::io_context& context, const std::string& loopName) {
  SetThreadName(loopName.substr(0, kMaxThreadName - 4) + "-dns");
  boost::asio::ip::tcp::resolver resolver(context);
  resolver.async_resolve(
      "127.0.0.1", "0", boost::asio::ip::resolver_base::numeric_host,
      [](const boost::system::error_code&, const boost::asio::ip::tcp::resolver::results_type&) {});
  SetThreadName(loopName);
}

}  // namespace

Loop::Loop(std::string name)
    : name_(std::move(name)),
      work_(boost::asio::make_work_guard(context_)),
      stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_(name_, [this] {
        startResolverThread(context_, name_);
        context_.run();
        stopped();
      }) {}

Loop::~Loop() {
  Stop();
  if (stopFd_ >= 0) ::close(stopFd_);
}

void Loop::Stop() {
  context_.stop();
  // On the loop's thread run() returns after this handler; the owner joins later.
  if (RunningInThisThread()) return;
  MutexLock lock(joinMu_);
  if (thread_.Joinable()) thread_.Join();
}

bool Loop::Stopped() const {
  if (context_.stopped()) return true;
  MutexLock lock(mu_);
  return stopped_;
}

bool Loop::Enter(detail::PendingCall* call) {
  MutexLock lock(mu_);
  if (stopped_) return false;
  call->prev_ = nullptr;
  call->next_ = pending_;
  if (pending_ != nullptr) pending_->prev_ = call;
  pending_ = call;
  return true;
}

void Loop::Leave(detail::PendingCall* call) {
  MutexLock lock(mu_);
  if (call->prev_ != nullptr) {
    call->prev_->next_ = call->next_;
  } else if (pending_ == call) {
    pending_ = call->next_;
  } else {
    return;  // not entered
  }
  if (call->next_ != nullptr) call->next_->prev_ = call->prev_;
  call->prev_ = call->next_ = nullptr;
}

void Loop::stopped() {
  MutexLock lock(mu_);
  stopped_ = true;
  for (detail::PendingCall* call = pending_; call != nullptr; call = call->next_) {
    call->LoopStopped();
  }
  if (stopFd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
  }
}

namespace {

// The futex behind an atomic 32-bit word (std::atomic<uint32_t> has the word's layout). Used
// directly rather than through std::atomic's wait, which spins and yields first: CPU spent for
// nothing by a caller that waits tens of microseconds for a network peer.
uint32_t* word(std::atomic<uint32_t>& a) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return reinterpret_cast<uint32_t*>(&a);
}

}  // namespace

LoopWait::LoopWait(Loop& loop) : loop_(loop), entered_(loop.Enter(this)) {
  if (!entered_) state_.store(kStopped, std::memory_order_relaxed);
}

LoopWait::~LoopWait() {
  if (entered_) loop_.Leave(this);
}

void LoopWait::Signal() {
  settle(kSignalled);
}

void LoopWait::LoopStopped() {
  settle(kStopped);
}

void LoopWait::settle(uint32_t outcome) {
  uint32_t expected = kWaiting;
  if (!state_.compare_exchange_strong(expected, outcome, std::memory_order_release,
                                      std::memory_order_relaxed)) {
    return;
  }
  // The waiter may see the outcome and return before this wakes it: the wake then goes to a
  // word no one waits on, which the kernel ignores; it never touches the object.
  ::syscall(SYS_futex, word(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool LoopWait::Wait() {
  uint32_t s;
  while ((s = state_.load(std::memory_order_acquire)) == kWaiting) {
    // Returns at once if the word has changed already; EINTR and spurious wake-ups loop.
    ::syscall(SYS_futex, word(state_), FUTEX_WAIT_PRIVATE, kWaiting, nullptr, nullptr, 0);
  }
  return s == kSignalled;
}

LoopWait::Outcome LoopWait::WaitUntil(SteadyClock::time_point deadline) {
  if (deadline == SteadyClock::time_point::max())
    return Wait() ? Outcome::kSignalled : Outcome::kStopped;
  // The steady clock is CLOCK_MONOTONIC, the clock of FUTEX_WAIT_BITSET's absolute time-out.
  const auto since = deadline.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const timespec at{static_cast<time_t>(seconds.count()),
                    static_cast<long>(std::chrono::nanoseconds(since - seconds).count())};
  uint32_t s;
  while ((s = state_.load(std::memory_order_acquire)) == kWaiting) {
    if (SteadyClock::now() >= deadline) return Outcome::kTimedOut;
    ::syscall(SYS_futex, word(state_), FUTEX_WAIT_BITSET_PRIVATE, kWaiting, &at, nullptr,
              FUTEX_BITSET_MATCH_ANY);
  }
  return s == kSignalled ? Outcome::kSignalled : Outcome::kStopped;
}

namespace detail {

common::Error LoopCallFailure(const Loop& loop, LoopCallError::Reason reason) {
  std::string text;
  switch (reason) {
    case LoopCallError::Reason::kTimedOut:
      text = fmt::format("timed out waiting for loop {}", loop.Name());
      break;
    case LoopCallError::Reason::kStopped:
      text = fmt::format("loop {} stopped", loop.Name());
      break;
    case LoopCallError::Reason::kOnLoopThread:
      text = fmt::format("blocking wait on loop {} from its own thread", loop.Name());
      break;
    case LoopCallError::Reason::kAbandoned:
      text = fmt::format("operation on loop {} ended without a result", loop.Name());
      break;
  }
  return common::Error::WithDetail(std::move(text), LoopCallError{reason});
}

}  // namespace detail

}  // namespace common::concurrency
