#include "tarvo/ws/websocket.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <utility>

#include "common/clock.hpp"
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
      pingTimer_(loop.Context()),
      writeTimer_(loop.Context()),
      deadlineTimer_(loop.Context()) {}

// The wake-ups of writerWake_ come after the mutex is released: a woken caller would otherwise
// run into the held mutex at once and sleep again.

void WebSocket::StartWriting(Duration pingPeriod, Duration writeWait, WriterEnded ended) {
  boost::asio::post(loop_.Context(), [self = shared_from_this(), pingPeriod, writeWait,
                                      ended = std::move(ended)]() mutable {
    self->writerEnded_ = std::move(ended);
    self->pingPeriod_ = pingPeriod;
    self->writeWait_ = writeWait;
    if (pingPeriod > Duration::zero()) {
      self->nextPing_ = common::SteadyClock::now() + pingPeriod;
      self->armPing();
    }
    self->pump();
  });
}

bool WebSocket::Enqueue(std::string data) {
  {
    cc::UniqueLock lock(mutex_);
    // The loop writes what is queued, so it must never wait for room itself; the callers on the
    // loop (the dispatcher's time-outs) queue one message at most.
    if (!loop_.RunningInThisThread()) {
      writerWake_.wait(lock, [&]() GW_REQUIRES(mutex_) { return closed_ || out_.empty(); });
    }
    if (closed_) return false;
    out_.push_back(std::move(data));
  }
  boost::asio::post(loop_.Context(), [self = shared_from_this()] { self->pump(); });
  return true;
}

void WebSocket::OfferClose(CloseRequest request) {
  {
    cc::MutexLock lock(mutex_);
    if (closed_ || close_) return;
    close_ = std::move(request);
  }
  boost::asio::post(loop_.Context(), [self = shared_from_this()] { self->pump(); });
}

bool WebSocket::ClaimEnd() {
  cc::MutexLock lock(mutex_);
  return !std::exchange(ended_, true);
}

void WebSocket::armPing() {
  pingTimer_.expires_at(nextPing_);
  pingTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    {
      // A tick that was due as the connection closed starts no further one.
      cc::MutexLock lock(self->mutex_);
      if (self->closed_) return;
    }
    // Like a ticker, a late tick is not made up for.
    self->nextPing_ += self->pingPeriod_;
    if (auto now = common::SteadyClock::now(); self->nextPing_ <= now)
      self->nextPing_ = now + self->pingPeriod_;
    self->pingDue_ = true;
    self->armPing();
    self->pump();
  });
}

void WebSocket::pump() {
  if (writing_ != Writing::kNone || !writerEnded_) return;
  Writing what = Writing::kNone;
  CloseRequest close;
  std::shared_ptr<const std::string> data;
  {
    cc::MutexLock lock(mutex_);
    if (closed_) return;
    // Stop's request first, then data; pings only when nothing else waits.
    if (close_) {
      what = Writing::kClose;
      close = std::move(*close_);
      close_.reset();
    } else if (!out_.empty()) {
      what = Writing::kData;
      data = std::make_shared<const std::string>(std::move(out_.front()));
      out_.pop_front();
    } else if (pingDue_) {
      what = Writing::kPing;
      pingDue_ = false;
    } else {
      return;
    }
  }
  if (what == Writing::kData) writerWake_.notify_all();  // room for the next message
  writing_ = what;
  const std::uint64_t number = ++writeNumber_;
  const std::size_t size = data ? data->size() : 0;
  auto done = [weak = weak_from_this(), what, number, size](common::Result<void> r) {
    if (auto self = weak.lock()) self->written(what, number, size, std::move(r));
  };
  if (writeWait_ > Duration::zero()) {
    writeTimer_.expires_after(writeWait_);
    writeTimer_.async_wait(
        [weak = weak_from_this(), what, number, size](const boost::system::error_code& ec) {
          if (ec) return;
          auto self = weak.lock();
          if (!self) return;
          // The operation stays in flight until the connection is closed, which comes next.
          const char* op = what == Writing::kPing    ? "ping"
                           : what == Writing::kClose ? "close"
                                                     : "write";
          self->written(
              what, number, size,
              common::Error::WithDetail(fmt::format("{}: deadline exceeded", op), TimeoutError{}));
        });
  }
  switch (what) {
    case Writing::kClose:
      Log()->Debug("closing connection");
      link_->Close(close.Code, close.Text, std::move(done));
      break;
    case Writing::kData:
      Log()->Debug("sending data");
      link_->WriteText(std::move(data), std::move(done));
      break;
    case Writing::kPing:
      link_->Ping(std::move(done));
      break;
    case Writing::kNone:
      break;
  }
}

void WebSocket::written(Writing what, std::uint64_t number, std::size_t size,
                        common::Result<void> result) {
  // A completion after the deadline, or the deadline after the completion.
  if (number != writeNumber_ || writing_ == Writing::kNone) return;
  writing_ = Writing::kNone;
  writeTimer_.cancel();
  {
    cc::MutexLock lock(mutex_);
    // Ended meanwhile (by the read task, say): what the shutdown did to the write is no news.
    if (closed_) return;
  }
  switch (what) {
    case Writing::kClose:
      if (!result) {
        Log()->Error(
            common::Wrapf(result.error(), "failed to write close message: {}", result.error())
                .Text());
      }
      writerEnded_(std::nullopt);
      return;
    case Writing::kData:
      if (!result) {
        Log()->Error(common::Wrapf(result.error(), "write failed: {}", result.error()).Text());
        writerEnded_(result.error());
        return;
      }
      Log()->Debugf("written {} bytes", size);
      break;
    case Writing::kPing:
      if (!result) {
        Log()->Error(
            common::Wrapf(result.error(), "failed to send ping message: {}", result.error())
                .Text());
        writerEnded_(result.error());
        return;
      }
      Log()->Debug("ping sent");
      break;
    case Writing::kNone:
      break;
  }
  pump();
}

void WebSocket::finish(ReadSlot& slot, std::uint64_t number, common::Result<std::string> result) {
  if (slot.pending == nullptr || slot.number != number) return;
  slot.pending->result = std::move(result);
  // Under the lock: the waiter, once it has given up, takes the read out of the slot under the
  // same lock before it lets the object go.
  slot.pending->wait.Signal();
  slot.pending = nullptr;
}

void WebSocket::Close() {
  {
    cc::MutexLock lock(mutex_);
    closed_ = true;
    out_.clear();
    close_.reset();
    // A read in progress ends now; its own completion, which the shutdown brings, comes too late.
    finish(reading_, reading_.number, common::Result<std::string>(connectionClosed()));
  }
  writerWake_.notify_all();
  link_->Shutdown();
  boost::asio::post(loop_.Context(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->deadlineTimer_.cancel();
      self->pingTimer_.cancel();
      self->writeTimer_.cancel();
    }
  });
}

void WebSocket::StartReading(Duration pongWait) {
  {
    cc::MutexLock lock(mutex_);
    pongWait_ = pongWait;
    readDeadline_ = pongWait > Duration::zero() ? common::SteadyClock::now() + pongWait
                                                : common::SteadyClock::time_point::max();
  }
  link_->OnPong([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    Log()->Debug("pong received");
    {
      cc::MutexLock lock(self->mutex_);
      if (self->pongWait_ <= Duration::zero()) return;
      self->readDeadline_ = common::SteadyClock::now() + self->pongWait_;
    }
    // An armed timer looks at the moved deadline when it expires; an idle one starts again.
    if (!self->deadlineArmed_) self->armReadDeadline();
  });
  boost::asio::post(loop_.Context(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->armReadDeadline();
  });
}

void WebSocket::armReadDeadline() {
  common::SteadyClock::time_point deadline;
  {
    cc::MutexLock lock(mutex_);
    if (closed_) return;
    deadline = readDeadline_;
  }
  if (deadline == common::SteadyClock::time_point::max()) return;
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
    if (common::SteadyClock::now() >= readDeadline_) {
      // Without a read in progress the timer rests: the next read fails at once.
      finish(reading_, reading_.number, common::Result<std::string>(deadlineExceeded()));
      return;
    }
  }
  // A pong moved the deadline since the timer was set.
  armReadDeadline();
}

common::Result<std::string> WebSocket::Read() {
  PendingRead pending(loop_);
  std::uint64_t number;
  {
    cc::MutexLock lock(mutex_);
    if (closed_) return connectionClosed();
    // Past the deadline a read fails at once, even when a message is already buffered: a stream of
    // data must not hide the missing pongs.
    if (common::SteadyClock::now() >= readDeadline_) return deadlineExceeded();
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
  // What the signaller wrote before signalling is visible once the wait returns.
  if (pending.wait.Wait()) return std::move(*pending.result);
  cc::MutexLock lock(mutex_);
  if (reading_.pending == &pending && reading_.number == number) reading_.pending = nullptr;
  // Ended at the last moment: the outcome counts.
  if (pending.result) return std::move(*pending.result);
  return cc::detail::LoopCallFailure(loop_, cc::LoopCallError::Reason::kStopped);
}

}  // namespace tarvo::ws::detail
