#include "tarvo/ws/websocket.hpp"

#include "tarvo/ws/errors.hpp"
#include "tarvo/ws/log.hpp"

namespace tarvo::ws::detail {
namespace {

common::Error deadlineExceeded() {
  return common::Error::WithDetail("read: deadline exceeded, no pong received in time",
                                   TimeoutError{});
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Link> link, std::string id, std::shared_ptr<Signal> reconnect,
                     std::uint64_t stopCount)
    : link_(std::move(link)),
      id_(std::move(id)),
      reconnect_(std::move(reconnect)),
      stopCount_(stopCount) {}

bool WebSocket::Enqueue(std::string data) {
  std::unique_lock lock(mutex_);
  writerWake_.wait(lock, [&] { return closed_ || !out_; });
  if (closed_) return false;
  out_ = std::move(data);
  writerWake_.notify_all();
  return true;
}

void WebSocket::OfferClose(CloseRequest request) {
  std::lock_guard lock(mutex_);
  if (closed_ || close_) return;
  close_ = std::move(request);
  writerWake_.notify_all();
}

void WebSocket::OfferForcedClose(common::Error error) {
  std::lock_guard lock(mutex_);
  if (closed_ || forcedClose_) return;
  forcedClose_ = std::move(error);
  writerWake_.notify_all();
}

WebSocket::Event WebSocket::WaitEvent(Clock::time_point nextTick) {
  std::unique_lock lock(mutex_);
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
  std::uint64_t number;
  {
    std::lock_guard lock(mutex_);
    number = ++writeNumber_;
    writeResult_.reset();
  }
  start([weak = weak_from_this(), number](common::Result<void> r) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mutex_);
    if (number != self->writeNumber_) return;
    self->writeResult_ = std::move(r);
    self->writerWake_.notify_all();
  });
  std::unique_lock lock(mutex_);
  auto done = [&] { return writeResult_.has_value(); };
  if (writeWait <= Duration::zero()) {
    writerWake_.wait(lock, done);
  } else if (!writerWake_.wait_for(lock, writeWait, done)) {
    // The operation stays in flight until the connection is closed, which the caller does next.
    return common::Error::WithDetail(fmt::format("{}: deadline exceeded", what), TimeoutError{});
  }
  return *writeResult_;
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
    std::lock_guard lock(mutex_);
    closed_ = true;
    writerWake_.notify_all();
    readerWake_.notify_all();
  }
  link_->Shutdown();
}

void WebSocket::StartReading(Duration pongWait) {
  {
    std::lock_guard lock(mutex_);
    pongWait_ = pongWait;
    readDeadline_ =
        pongWait > Duration::zero() ? Clock::now() + pongWait : Clock::time_point::max();
  }
  link_->OnPong([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    Log()->Debug("pong received");
    std::lock_guard lock(self->mutex_);
    if (self->pongWait_ > Duration::zero()) self->readDeadline_ = Clock::now() + self->pongWait_;
  });
}

common::Result<std::string> WebSocket::Read() {
  std::uint64_t number;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return common::Error("connection closed");
    // Past the deadline a read fails at once, even when a message is already buffered: a stream of
    // data must not hide the missing pongs.
    if (Clock::now() >= readDeadline_) return deadlineExceeded();
    number = ++readNumber_;
    readResult_.reset();
  }
  link_->Read([weak = weak_from_this(), number](common::Result<std::string> r) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mutex_);
    if (number != self->readNumber_) return;
    self->readResult_ = std::move(r);
    self->readerWake_.notify_all();
  });
  std::unique_lock lock(mutex_);
  for (;;) {
    if (readResult_) return std::move(*readResult_);
    if (closed_) return common::Error("connection closed");
    // A pong may move the deadline while we wait; each wake-up looks at it afresh.
    if (readDeadline_ == Clock::time_point::max()) {
      readerWake_.wait(lock);
    } else if (Clock::now() >= readDeadline_) {
      return deadlineExceeded();
    } else {
      readerWake_.wait_until(lock, readDeadline_);
    }
  }
}

}  // namespace tarvo::ws::detail
