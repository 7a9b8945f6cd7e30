#include "common/concurrency/loop.hpp"

namespace common::concurrency {

Loop::Loop(std::string name)
    : name_(std::move(name)), work_(boost::asio::make_work_guard(context_)), thread_(name_, [this] {
        context_.run();
        stopped();
      }) {}

Loop::~Loop() {
  Stop();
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
  pending_.insert(call);
  return true;
}

void Loop::Leave(detail::PendingCall* call) {
  MutexLock lock(mu_);
  pending_.erase(call);
}

void Loop::stopped() {
  MutexLock lock(mu_);
  stopped_ = true;
  for (detail::PendingCall* call : pending_) call->LoopStopped();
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
