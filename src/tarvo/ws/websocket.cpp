#include "tarvo/ws/websocket.hpp"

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
      stopCount_(stopCount) {}

bool WebSocket::Enqueue(std::string data) {
  cc::UniqueLock lock(mutex_);
  writerWake_.wait(lock, [&]() GW_REQUIRES(mutex_) { return closed_ || !out_; });
  if (closed_) return false;
  out_ = std::move(data);
  writerWake_.notify_all();
  return true;
}

void WebSocket::OfferClose(CloseRequest request) {
  cc::MutexLock lock(mutex_);
  if (closed_ || close_) return;
  close_ = std::move(request);
  writerWake_.notify_all();
}

void WebSocket::OfferForcedClose(common::Error error) {
  cc::MutexLock lock(mutex_);
  if (closed_ || forcedClose_) return;
  forcedClose_ = std::move(error);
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
      writerWake_.notify_all();  // room for the next message
      return e;
    }
    if (Clock::now() >= nextTick) return Event{Event::Kind::kTick, {}, {}, {}};
    if (nextTick == Clock::time_point::max()) {
      writerWake_.wait(lock);
    } else {
      writerWake_.wait_until(lock, nextTick);
    }
  }
}

common::Result<void> WebSocket::awaitWrite(const char* what, Duration writeWait,
                                           const std::function<void(Link::Done)>& start) {
  auto written = cc::AwaitOnLoop<void>(
      loop_, [&](cc::Completion<void> done) { start(done); },
      writeWait > Duration::zero() ? writeWait : cc::kForever);
  if (!written) {
    const auto* failure = written.error().Detail<cc::LoopCallError>();
    if (failure != nullptr && failure->reason == cc::LoopCallError::Reason::kTimedOut) {
      // The operation stays in flight until the connection is closed, which the caller does next.
      return common::Error::WithDetail(fmt::format("{}: deadline exceeded", what), TimeoutError{});
    }
  }
  return written;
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
  std::optional<ReadCompletion> reading;
  {
    cc::MutexLock lock(mutex_);
    closed_ = true;
    reading = std::exchange(reading_, std::nullopt);
    writerWake_.notify_all();
  }
  // A read in progress ends now; its own completion, which the shutdown brings, comes too late.
  if (reading) (*reading)(connectionClosed());
  link_->Shutdown();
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
    cc::MutexLock lock(self->mutex_);
    if (self->pongWait_ > Duration::zero()) self->readDeadline_ = Clock::now() + self->pongWait_;
  });
}

WebSocket::Clock::time_point WebSocket::readDeadline() const {
  cc::MutexLock lock(mutex_);
  return readDeadline_;
}

common::Result<std::string> WebSocket::Read() {
  {
    cc::MutexLock lock(mutex_);
    if (closed_) return connectionClosed();
    // Past the deadline a read fails at once, even when a message is already buffered: a stream of
    // data must not hide the missing pongs.
    if (Clock::now() >= readDeadline_) return deadlineExceeded();
  }
  // The first of the message, the read deadline and Close decides; the wait itself has no limit.
  return cc::AwaitOnLoop<std::string>(loop_, [this](ReadCompletion done) { startRead(done); });
}

void WebSocket::startRead(const ReadCompletion& done) {
  {
    cc::MutexLock lock(mutex_);
    if (closed_) return done(connectionClosed());
    reading_ = done;
  }
  // The deadline's timer lives as long as its wait and the read; both run on the loop.
  auto timer = std::make_shared<boost::asio::steady_timer>(loop_.Context());
  link_->Read([done, timer](common::Result<std::string> r) {
    timer->cancel();
    done(std::move(r));
  });
  watchReadDeadline(weak_from_this(), timer, done);
}

void WebSocket::watchReadDeadline(const std::weak_ptr<WebSocket>& weak,
                                  const std::shared_ptr<boost::asio::steady_timer>& timer,
                                  const ReadCompletion& done) {
  auto self = weak.lock();
  if (!self) return;
  // A pong may have moved the deadline since the timer was set; each expiry looks at it afresh.
  const Clock::time_point deadline = self->readDeadline();
  if (deadline == Clock::time_point::max()) return;
  if (Clock::now() >= deadline) return done(deadlineExceeded());
  timer->expires_at(deadline);
  timer->async_wait([weak, timer, done](const boost::system::error_code& ec) {
    if (ec) return;  // the read has ended
    watchReadDeadline(weak, timer, done);
  });
}

}  // namespace tarvo::ws::detail
