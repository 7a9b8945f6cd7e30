#pragma once
// One open connection: its writer on the network loop (the outgoing queue, the close request,
// pings, write deadlines), the read deadline that only pongs renew, and the blocking read of the
// read task. Internal to the transport.
// Thread-safety: all methods may be called from any thread; Read and StartReading by the read
// task only.

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.hpp"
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
  // How the write side ended the connection: with the failure of a write or ping, or with nothing
  // once Stop's close frame has gone (or failed to).
  using WriterEnded = std::function<void(std::optional<common::Error> error)>;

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

  // The write side, on the loop from now on: Stop's close request first, then the data in the
  // order queued, a ping every `pingPeriod` (0: none) when nothing else waits; one at a time,
  // each within `writeWait` (0: no limit). `ended` runs on the loop when the writer ends the
  // connection; a write that fails after Close is no news.
  void StartWriting(Duration pingPeriod, Duration writeWait, WriterEnded ended) GW_EXCLUDES(mutex_);
  // Callers. Enqueue waits, on any thread but the loop's, while an earlier message is still
  // queued (not yet being written); on the loop it never waits. False, queueing nothing, once the
  // connection is closed.
  bool Enqueue(std::string data) GW_EXCLUDES(mutex_);
  // Offered without waiting: dropped when a request is already queued or the queues are closed.
  void OfferClose(CloseRequest request) GW_EXCLUDES(mutex_);
  // Whoever sees the connection end first (the writer on the loop, the read task) claims the
  // end, closes the connection and tells the owner: true once, for the first.
  bool ClaimEnd() GW_EXCLUDES(mutex_);
  // Closes the queues and the network connection; a read in progress fails.
  void Close() GW_EXCLUDES(mutex_);

  // The read task. StartReading sets the read deadline to now + pongWait (none for 0) and renews
  // it on every pong. Read waits for the next message until the read deadline (which a pong may
  // move meanwhile) or until Close.
  void StartReading(Duration pongWait) GW_EXCLUDES(mutex_);
  common::Result<std::string> Read() GW_EXCLUDES(mutex_);

 private:
  // One blocking read of the read task: the task waits on `wait`, and whoever ends the read first
  // (its completion, the read deadline, Close) sets `result` and signals, under mutex_, while the
  // read is still the one registered in the slot.
  struct PendingRead {
    explicit PendingRead(common::concurrency::Loop& loop) : wait(loop) {}
    common::concurrency::LoopWait wait;
    std::optional<common::Result<std::string>> result;
  };
  // The registered read and its number, which tells a late completion from the current one.
  struct ReadSlot {
    PendingRead* pending = nullptr;
    std::uint64_t number = 0;
  };
  static void finish(ReadSlot& slot, std::uint64_t number, common::Result<std::string> result);

  // What the writer has on the wire.
  enum class Writing { kNone, kData, kPing, kClose };

  // On the loop: starts the next write unless one is in flight, and its completion.
  void pump() GW_EXCLUDES(mutex_);
  void written(Writing what, std::uint64_t number, std::size_t size, common::Result<void> result)
      GW_EXCLUDES(mutex_);
  void armPing();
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
  common::concurrency::CondVar writerWake_;  // callers of Enqueue waiting for room
  bool closed_ GW_GUARDED_BY(mutex_) = false;
  bool ended_ GW_GUARDED_BY(mutex_) = false;
  std::deque<std::string> out_ GW_GUARDED_BY(mutex_);
  std::optional<CloseRequest> close_ GW_GUARDED_BY(mutex_);
  // The read in progress, which Close ends.
  ReadSlot reading_ GW_GUARDED_BY(mutex_);
  Duration pongWait_ GW_GUARDED_BY(mutex_){};
  common::SteadyClock::time_point readDeadline_ GW_GUARDED_BY(mutex_) =
      common::SteadyClock::time_point::max();

  // The writer, on the loop only.
  WriterEnded writerEnded_;
  Duration pingPeriod_{};
  Duration writeWait_{};
  Writing writing_ = Writing::kNone;
  std::uint64_t writeNumber_ = 0;
  bool pingDue_ = false;
  common::SteadyClock::time_point nextPing_ = common::SteadyClock::time_point::max();
  boost::asio::steady_timer pingTimer_;
  boost::asio::steady_timer writeTimer_;

  // The read deadline's one timer, used on the loop only; armed while waiting for a deadline.
  boost::asio::steady_timer deadlineTimer_;
  bool deadlineArmed_ = false;
};

}  // namespace tarvo::ws::detail
