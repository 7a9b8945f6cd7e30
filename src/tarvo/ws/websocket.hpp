#pragma once
// One open connection as its two tasks see it: the outgoing queue (one message), the close and
// forced-close requests, the read deadline that only pongs renew, and blocking forms of the
// network operations with their deadlines. Internal to the transport.
// Thread-safety: all methods may be called from any thread; each task calls its own ones.

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/concurrency/cond_var.hpp"
#include "common/concurrency/loop.hpp"
#include "common/concurrency/mutex.hpp"
#include "common/concurrency/signal.hpp"
#include "common/result.hpp"
#include "tarvo/ws/link.hpp"
#include "tarvo/ws/timeout_config.hpp"

namespace tarvo::ws::detail {

struct CloseRequest {
  std::uint16_t Code = 1000;
  std::string Text;
};

class WebSocket : public std::enable_shared_from_this<WebSocket> {
 public:
  using Clock = std::chrono::steady_clock;

  // What the write task handles next.
  struct Event {
    enum class Kind { kForcedClose, kClose, kData, kTick };
    Kind kind;
    std::optional<common::Error> error;  // kForcedClose
    CloseRequest close;                  // kClose
    std::string data;                    // kData
  };

  WebSocket(std::shared_ptr<Link> link, common::concurrency::Loop& loop, std::string id,
            std::shared_ptr<common::concurrency::Signal> reconnect, std::uint64_t stopCount);
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  const std::string& ID() const { return id_; }
  const std::string& RemoteAddr() const { return link_->RemoteAddr(); }
  // Closed by Stop or by a superseding Start: ends this connection's reconnection loop.
  common::concurrency::Signal& Reconnect() { return *reconnect_; }
  // The client's count of Stop calls when this connection was made.
  std::uint64_t StopCount() const { return stopCount_; }

  // Callers. Enqueue waits while an earlier message is still queued and returns false, queueing
  // nothing, once the queues are closed.
  bool Enqueue(std::string data) GW_EXCLUDES(mutex_);
  // Offered without waiting: dropped when a request is already queued or the queues are closed.
  void OfferClose(CloseRequest request) GW_EXCLUDES(mutex_);
  void OfferForcedClose(common::Error error) GW_EXCLUDES(mutex_);

  // The write task.
  Event WaitEvent(Clock::time_point nextTick) GW_EXCLUDES(mutex_);
  common::Result<void> WriteText(std::string data, Duration writeWait);
  common::Result<void> Ping(Duration writeWait);
  common::Result<void> WriteClose(const CloseRequest& request, Duration writeWait);
  // Closes the queues and the network connection; a read in progress fails.
  void Close() GW_EXCLUDES(mutex_);

  // The read task. StartReading sets the read deadline to now + pongWait (none for 0) and renews
  // it on every pong. Read waits for the next message until the read deadline (which a pong may
  // move meanwhile) or until Close.
  void StartReading(Duration pongWait) GW_EXCLUDES(mutex_);
  common::Result<std::string> Read() GW_EXCLUDES(mutex_);

 private:
  // One blocking network operation of a task: the task waits on `wait`, and whoever ends the
  // operation first (its completion, the read deadline, Close) sets `result` and signals, under
  // mutex_, while the operation is still the one registered in the slot.
  template <class T>
  struct Pending {
    explicit Pending(common::concurrency::Loop& loop) : wait(loop) {}
    common::concurrency::LoopWait wait;
    std::optional<common::Result<T>> result;
  };
  // The registered operation of one task and its number, which tells a late completion from the
  // current one.
  template <class T>
  struct Slot {
    Pending<T>* pending = nullptr;
    std::uint64_t number = 0;
  };

  template <class T>
  static void finish(Slot<T>& slot, std::uint64_t number, common::Result<T> result);
  // Waits for the operation that the caller registered as `number` in the slot `which` until
  // `deadline`; nullopt on time-out, after which nothing touches `pending` any more.
  template <class T>
  std::optional<common::Result<T>> await(Slot<T> WebSocket::*which, std::uint64_t number,
                                         Pending<T>& pending, Clock::time_point deadline)
      GW_EXCLUDES(mutex_);

  common::Result<void> awaitWrite(const char* what, Duration writeWait,
                                  const std::function<void(Link::Done)>& start) GW_EXCLUDES(mutex_);
  // On the loop: from StartReading and from a pong that moved the deadline while the timer was
  // idle; and the timer's expiry, which fails the read in progress once the deadline has passed.
  void armReadDeadline() GW_EXCLUDES(mutex_);
  void onReadDeadline() GW_EXCLUDES(mutex_);

  const std::shared_ptr<Link> link_;
  common::concurrency::Loop& loop_;
  const std::string id_;
  const std::shared_ptr<common::concurrency::Signal> reconnect_;
  const std::uint64_t stopCount_;

  mutable common::concurrency::Mutex mutex_;
  common::concurrency::CondVar writerWake_;  // the write task and callers of Enqueue
  bool closed_ GW_GUARDED_BY(mutex_) = false;
  std::optional<std::string> out_ GW_GUARDED_BY(mutex_);
  std::optional<CloseRequest> close_ GW_GUARDED_BY(mutex_);
  std::optional<common::Error> forcedClose_ GW_GUARDED_BY(mutex_);
  // The operations in progress, which Close ends.
  Slot<std::string> reading_ GW_GUARDED_BY(mutex_);
  Slot<void> writing_ GW_GUARDED_BY(mutex_);
  Duration pongWait_ GW_GUARDED_BY(mutex_){};
  Clock::time_point readDeadline_ GW_GUARDED_BY(mutex_) = Clock::time_point::max();

  // The read deadline's one timer, used on the loop only; armed while waiting for a deadline.
  boost::asio::steady_timer deadlineTimer_;
  bool deadlineArmed_ = false;
};

}  // namespace tarvo::ws::detail
