#pragma once
// One open connection as its two tasks see it: the outgoing queue (one message), the close and
// forced-close requests, the read deadline that only pongs renew, and blocking forms of the
// network operations with their deadlines. Internal to the transport.
// Thread-safety: all methods may be called from any thread; each task calls its own ones.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "tarvo/ws/link.hpp"
#include "tarvo/ws/sync.hpp"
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

  WebSocket(std::shared_ptr<Link> link, std::string id, std::shared_ptr<Signal> reconnect,
            std::uint64_t stopCount);
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  const std::string& ID() const { return id_; }
  const std::string& RemoteAddr() const { return link_->RemoteAddr(); }
  // Closed by Stop or by a superseding Start: ends this connection's reconnection loop.
  Signal& Reconnect() { return *reconnect_; }
  // The client's count of Stop calls when this connection was made.
  std::uint64_t StopCount() const { return stopCount_; }

  // Callers. Enqueue waits while an earlier message is still queued and returns false, queueing
  // nothing, once the queues are closed.
  bool Enqueue(std::string data);
  // Offered without waiting: dropped when a request is already queued or the queues are closed.
  void OfferClose(CloseRequest request);
  void OfferForcedClose(common::Error error);

  // The write task.
  Event WaitEvent(Clock::time_point nextTick);
  common::Result<void> WriteText(std::string data, Duration writeWait);
  common::Result<void> Ping(Duration writeWait);
  common::Result<void> WriteClose(const CloseRequest& request, Duration writeWait);
  // Closes the queues and the network connection; a read in progress fails.
  void Close();

  // The read task. StartReading sets the read deadline to now + pongWait (none for 0) and renews
  // it on every pong.
  void StartReading(Duration pongWait);
  common::Result<std::string> Read();

 private:
  common::Result<void> awaitWrite(const char* what, Duration writeWait,
                                  const std::function<void(Link::Done)>& start);

  const std::shared_ptr<Link> link_;
  const std::string id_;
  const std::shared_ptr<Signal> reconnect_;
  const std::uint64_t stopCount_;

  std::mutex mutex_;
  std::condition_variable writerWake_;  // the write task and callers of Enqueue
  std::condition_variable readerWake_;  // the read task
  bool closed_ = false;
  std::optional<std::string> out_;
  std::optional<CloseRequest> close_;
  std::optional<common::Error> forcedClose_;
  // The write operation in flight; stale completions carry an older number.
  std::uint64_t writeNumber_ = 0;
  std::optional<common::Result<void>> writeResult_;
  // The read in flight and the read deadline.
  std::uint64_t readNumber_ = 0;
  std::optional<common::Result<std::string>> readResult_;
  Duration pongWait_{};
  Clock::time_point readDeadline_ = Clock::time_point::max();
};

}  // namespace tarvo::ws::detail
