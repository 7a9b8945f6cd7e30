#pragma once
// The network side of one WebSocket connection: dialling and the asynchronous operations of the
// open connection, all run on the network loop. Internal to the transport.
// Thread-safety: every method may be called from any thread; the work is posted to the loop and
// completion handlers run there, so they must not block.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/concurrency/loop.hpp"
#include "common/result.hpp"
#include "tarvo/ws/dialer.hpp"
#include "tarvo/ws/url.hpp"

namespace tarvo::ws::detail {

class Link {
 public:
  using ReadDone = std::function<void(common::Result<std::string>)>;
  using Done = std::function<void(common::Result<void>)>;

  virtual ~Link() = default;

  // Called on the loop for each pong received while a read is in progress.
  virtual void OnPong(std::function<void()> handler) = 0;
  // Reads the next message, text or binary. At most one read at a time. Pings from the server are
  // answered while reading; a close frame fails the read with a CloseError.
  virtual void Read(ReadDone done) = 0;
  // The write operations; the caller keeps at most one of them in flight.
  virtual void WriteText(std::shared_ptr<const std::string> data, Done done) = 0;
  virtual void Ping(Done done) = 0;
  // Sends a close frame with the code and text (1005: an empty payload) and waits for the
  // server's answer.
  virtual void Close(std::uint16_t code, std::string text, Done done) = 0;
  // Closes the network connection; operations in progress fail.
  virtual void Shutdown() = 0;

  const std::string& RemoteAddr() const { return remoteAddr_; }

 protected:
  std::string remoteAddr_;
};

// One dial in progress.
class Dial {
 public:
  virtual ~Dial() = default;
  // Starts dialling `url` on `loop`, sending `header` with the opening handshake.
  static std::shared_ptr<Dial> Begin(common::concurrency::Loop& loop, const URL& url,
                                     const Dialer& dialer, const Header& header);
  // The outcome, waiting at most `timeout` (common::concurrency::kForever: no limit); past it the
  // dial is cancelled with a TimeoutError. Not from the loop's thread.
  virtual common::Result<std::shared_ptr<Link>> Wait(std::chrono::nanoseconds timeout) = 0;
  // Ends the dial at once: Wait returns `why`.
  virtual void Cancel(common::Error why) = 0;
};

}  // namespace tarvo::ws::detail
