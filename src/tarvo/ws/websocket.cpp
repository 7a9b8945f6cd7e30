#include "tarvo/ws/websocket.hpp"

#include <boost/asio/post.hpp>

#include "tarvo/ws/errors.hpp"
#include "tarvo/ws/log.hpp"

namespace tarvo::ws::detail {
namespace {

namespace cc = common::concurrency;

common::Error deadlineExceeded() {
  return common::Error::WithDetail("read: deadline exceeded, no pong received in time",
                                   TimeoutError{});
}

common::Error connectionClosed() {
  return common::Error("connection closed");
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Link> link, cc::Loop& loop, std::string id,
                     std::shared_ptr<cc::Signal> reconnect, std::uint64_t stopCount)
    : link_(std::move(link)),
      loop_(loop),
      id_(std::move(id)),
      reconnect_(std::move(reconnect)),
      stopCount_(stopCount),
      deadlineTimer_(loop.Context()) {}

// The wake-ups of writerWake_ come after the mutex is released: a woken task would otherwise run
// into the held mutex at once and sleep again.

bool WebSocket::Enqueue(std::string data) {
  {
    cc::UniqueLock lock(mutex_);
    writerWake_.wait(lock, [&]() GW_REQUIRES(mutex_) { return closed_ || !out_; });
    if (closed_) return false;
    out_ = std::move(data);
  }
  writerWake_.notify_all();
  return true;
}

void WebSocket::OfferClose(CloseRequest request) {
  {
    cc::MutexLock lock(mutex_);
    if (closed_ || close_) return;
    close_ = std::move(request);
  }
  writerWake_.notify_all();
}

void WebSocket::OfferForcedClose(common::Error error) {
  {
    cc::MutexLock lock(mutex_);
    if (closed_ || forcedClose_) return;
    forcedClose_ = std::move(error);
  }
  writerWake_.notify_all();
}

WebSocket::Event WebSocket::WaitEvent(Clock::time_point nextTick) {
  cc::UniqueLock lock(mutex_);
  for (;;) {
    // A dead connection first, then Stop's request, then data; pings only when nothing else waits.
    if (forcedClose_)
      return Event{Event::Kind::kForcedClose, std::exchange(forcedClose_, {}), {}, {}};
    if (close_) {
      Event e{Event::Kind::kClose, {}, std::move(*close_), {}};
      close_.reset();
      return e;
    }
    if (out_) {
      Event e{Event::Kind::kData, {}, {}, std::move(*out_)};
      out_.reset();
      lock.unlock();
      writerWake_.notify_all();  // room for the next message
      return e;
    }
    if (Clock::now() >= nextTick) return Event{Event::Kind::kTick, {}, {}, {}};
    writerWake_.wait_until(lock, nextTick);
  }
}

template <class T>
void WebSocket::finish(Slot<T>& slot, std::uint64_t number, common::Result<T> result) {
  if (slot.pending == nullptr || slot.number != number) return;
  slot.pending->result = std::move(result);
  // Under the lock: the waiter, once it has given up, takes the operation out of the slot under
  // the same lock before it lets the object go.
  slot.pending->wait.Signal();
  slot.pending = nullptr;
}

template <class T>
std::optional<common::Result<T>> WebSocket::await(Slot<T> WebSocket::*which, std::uint64_t number,
                                                  Pending<T>& pending, Clock::time_point deadline) {
  const auto outcome = pending.wait.WaitUntil(deadline);
  // What the signaller wrote before signalling is visible now.
  if (outcome == cc::LoopWait::Outcome::kSignalled) return std::move(*pending.result);
  cc::MutexLock lock(mutex_);
  Slot<T>& slot = this->*which;
  if (slot.pending == &pending && slot.number == number) {
    slot.pending = nullptr;
  } else if (pending.result) {
    // Ended at the last moment: the outcome counts.
    return std::move(*pending.result);
  }
  if (outcome == cc::LoopWait::Outcome::kStopped) {
    return cc::detail::LoopCallFailure(loop_, cc::LoopCallError::Reason::kStopped);
  }
  return std::nullopt;
}

common::Result<void> WebSocket::awaitWrite(const char* what, Duration writeWait,
                                           const std::function<void(Link::Done)>& start) {
  const Clock::time_point deadline =
      writeWait > Duration::zero() ? cc::DeadlineAfter(writeWait) : Clock::time_point::max();
  Pending<void> pending(loop_);
  if (!pending.wait.Entered()) {
    return cc::detail::LoopCallFailure(loop_, cc::LoopCallError::Reason::kStopped);
  }
  std::uint64_t number;
  {
    cc::MutexLock lock(mutex_);
    number = ++writing_.number;
    writing_.pending = &pending;
  }
  // The link posts the operation to its strand itself.
  start([weak = weak_from_this(), number](common::Result<void> r) {
    auto self = weak.lock();
    if (!self) return;
    cc::MutexLock lock(self->mutex_);
    finish(self->writing_, number, std::move(r));
  });
  auto written = await(&WebSocket::writing_, number, pending, deadline);
  if (!written) {
    // The operation stays in flight until the connection is closed, which the caller does next.
    return common::Error::WithDetail(fmt::format("{}: deadline exceeded", what), TimeoutError{});
  }
  return std::move(*written);
}

common::Result<void> WebSocket::WriteText(std::string data, Duration writeWait) {
  auto shared = std::make_shared<const std::string>(std::move(data));
  return awaitWrite("write", writeWait,
                    [&](Link::Done done) { link_->WriteText(shared, std::move(done)); });
}

common::Result<void> WebSocket::Ping(Duration writeWait) {
  return awaitWrite("ping", writeWait, [&](Link::Done done) { link_->Ping(std::move(done)); });
}

common::Result<void> WebSocket::WriteClose(const CloseRequest& request, Duration writeWait) {
  return awaitWrite("close", writeWait, [&](Link::Done done) {
    link_->Close(request.Code, request.Text, std::move(done));
  });
}

void WebSocket::Close() {
  {
    cc::MutexLock lock(mutex_);
    closed_ = true;
    // A read in progress ends now; its own completion, which the shutdown brings, comes too late.
    finish(reading_, reading_.number, common::Result<std::string>(connectionClosed()));
  }
  writerWake_.notify_all();
  link_->Shutdown();
  boost::asio::post(loop_.Context(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->deadlineTimer_.cancel();
  });
}

void WebSocket::StartReading(Duration pongWait) {
  {
    cc::MutexLock lock(mutex_);
    pongWait_ = pongWait;
    readDeadline_ =
        pongWait > Duration::zero() ? Clock::now() + pongWait : Clock::time_point::max();
  }
  link_->OnPong([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    Log()->Debug("pong received");
    {
      cc::MutexLock lock(self->mutex_);
      if (self->pongWait_ <= Duration::zero()) return;
      self->readDeadline_ = Clock::now() + self->pongWait_;
    }
    // An armed timer looks at the moved deadline when it expires; an idle one starts again.
    if (!self->deadlineArmed_) self->armReadDeadline();
  });
  boost::asio::post(loop_.Context(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->armReadDeadline();
  });
}

void WebSocket::armReadDeadline() {
  Clock::time_point deadline;
  {
    cc::MutexLock lock(mutex_);
    if (closed_) return;
    deadline = readDeadline_;
  }
  if (deadline == Clock::time_point::max()) return;
  deadlineArmed_ = true;
  deadlineTimer_.expires_at(deadline);
  deadlineTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    // Cancelled: re-armed meanwhile, or the connection is closed or gone.
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    self->deadlineArmed_ = false;
    self->onReadDeadline();
  });
}

void WebSocket::onReadDeadline() {
  {
    cc::MutexLock lock(mutex_);
    if (closed_) return;
    if (Clock::now() >= readDeadline_) {
      // Without a read in progress the timer rests: the next read fails at once.
      finish(reading_, reading_.number, common::Result<std::string>(deadlineExceeded()));
      return;
    }
  }
  // A pong moved the deadline since the timer was set.
  armReadDeadline();
}

common::Result<std::string> WebSocket::Read() {
  Pending<std::string> pending(loop_);
  std::uint64_t number;
  {
    cc::MutexLock lock(mutex_);
    if (closed_) return connectionClosed();
    // Past the deadline a read fails at once, even when a message is already buffered: a stream of
    // data must not hide the missing pongs.
    if (Clock::now() >= readDeadline_) return deadlineExceeded();
    if (!pending.wait.Entered()) {
      return cc::detail::LoopCallFailure(loop_, cc::LoopCallError::Reason::kStopped);
    }
    number = ++reading_.number;
    reading_.pending = &pending;
  }
  // The first of the message, the read deadline and Close decides; the wait itself has no limit.
  link_->Read([weak = weak_from_this(), number](common::Result<std::string> r) {
    auto self = weak.lock();
    if (!self) return;
    cc::MutexLock lock(self->mutex_);
    finish(self->reading_, number, std::move(r));
  });
  return std::move(*await(&WebSocket::reading_, number, pending, Clock::time_point::max()));
}

}  // namespace tarvo::ws::detail
