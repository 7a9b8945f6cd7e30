#pragma once
// A WebSocket server on 127.0.0.1 (an ephemeral port), plain or TLS, run on a thread of its own.
// It records every opening handshake, can refuse handshakes with an HTTP response, and keeps each
// accepted connection as a ServerSession that records what the client sends and sends, closes or
// drops on request. A server that does not read never answers pings.
// Thread-safety: all methods may be called from any thread. Release sessions before the server.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/certificates.hpp"

namespace boost::asio::ssl {
class context;
}

namespace testsupport {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

struct HandshakeRequest {
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;
  // The value of the first field of this name (any case), or "".
  std::string Field(std::string_view name) const;
};

struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

class ServerSession {
 public:
  virtual ~ServerSession() = default;

  const HandshakeRequest& Request() const { return request_; }

  virtual void Send(std::string text) = 0;
  // Sends `text` every `period` until the connection ends.
  virtual void SendEvery(Millis period, std::string text) = 0;
  // Starts the closing handshake with this code and reason.
  virtual void Close(std::uint16_t code, std::string reason) = 0;
  // Closes the TCP connection without a close frame.
  virtual void Drop() = 0;

  // The next message from the client, in order, or nullopt after `timeout`.
  std::optional<std::string> NextMessage(Millis timeout = 5s);
  // Waits until the connection has ended (only seen while reading); returns the close frame the
  // client sent, or nullopt when it ended without one or is still open after `timeout`.
  std::optional<CloseFrame> WaitClientClose(Millis timeout = 5s);
  bool WaitEnded(Millis timeout = 5s);
  // Waits until the client has sent `count` pings (only seen while reading).
  bool WaitPings(int count, Millis timeout = 5s);

 protected:
  void recordMessage(std::string message);
  void recordPing();
  void recordEnd(std::optional<CloseFrame> frame);

  HandshakeRequest request_;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> messages_;
  int pings_ = 0;
  bool ended_ = false;
  std::optional<CloseFrame> clientClose_;
};

// A TLS server context presenting `identity`; when `clientCaPem` is not empty it demands a client
// certificate issued by that CA.
std::shared_ptr<boost::asio::ssl::context> ServerTlsContext(const PemPair& identity,
                                                            const std::string& clientCaPem = "");

class WsTestServer {
 public:
  struct Options {
    // A TLS server when set.
    std::shared_ptr<boost::asio::ssl::context> tls = nullptr;
    // Without reading, pings stay unanswered and client messages unseen.
    bool readMessages = true;
    // When false, connections are accepted (and TLS completed) but the upgrade is never answered.
    bool answerHandshakes = true;
    // When set, called on the server's thread with each message read; a returned text is sent
    // back at once (peers that answer without a round trip through the test's thread).
    std::function<std::optional<std::string>(const std::string& message)> answer = nullptr;
  };

  WsTestServer();
  explicit WsTestServer(Options options);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  std::uint16_t Port() const;
  // "ws://host:port" or "wss://host:port" followed by `path`.
  std::string Url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

  // The next `count` handshakes get this status and body instead of the upgrade.
  void RefuseNext(int count, unsigned status, std::string body);
  // Changes whether sessions accepted from now on read (and so answer pings).
  void SetReadMessages(bool read);

  // The session accepted as number `index` (from 0), or nullptr after `timeout`.
  std::shared_ptr<ServerSession> WaitSession(std::size_t index, Millis timeout = 5s);
  std::size_t SessionCount() const;
  // Opening handshakes seen so far, refused ones included.
  int Handshakes() const;
  bool WaitHandshakes(int count, Millis timeout = 5s);
  // TCP connections accepted so far.
  int Connections() const;
  bool WaitConnections(int count, Millis timeout = 5s);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
