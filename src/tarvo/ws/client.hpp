#pragma once
// The WebSocket client transport under the RPC client: one connection at a time, one text message
// per byte string, pings and a read deadline that only pongs renew, and automatic reconnection with
// a growing, randomised wait.
//
// Tasks: sockets live on the network loop passed to NewClient; nothing there blocks. Each
// connection has a read task ("ws-read", a thread owned by the Client) and a writer on the loop,
// which alone writes (data, pings, close), one message at a time. The message handler runs on the
// read task, one message at a time: the next read starts when it has returned. When a connection
// ends, whoever saw it end first closes it and calls the disconnection handler: the writer on the
// loop after a failed write or ping and after Stop's close frame, the read task after a failed
// read. The reconnection loop then runs on the read task of the lost connection, which goes on to
// read the new one; the reconnection handler runs there too.
//
// Thread-safety: every method may be called from any thread, also from the handlers. Destroy the
// Client before its network loop, and never from one of its own handlers.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/concurrency/life_signs.hpp"
#include "common/concurrency/loop.hpp"
#include "common/concurrency/mutex.hpp"
#include "common/concurrency/signal.hpp"
#include "common/concurrency/thread.hpp"
#include "common/result.hpp"
#include "tarvo/ws/backoff.hpp"
#include "tarvo/ws/dialer.hpp"
#include "tarvo/ws/errors.hpp"
#include "tarvo/ws/timeout_config.hpp"
#include "tarvo/ws/tls_config.hpp"
#include "tarvo/ws/url.hpp"

namespace tarvo::ws {

namespace detail {
class Dial;
class WebSocket;
}  // namespace detail

// Called with each incoming message; an error is reported and reading goes on.
using MessageHandler = std::function<common::Result<void>(std::string_view data)>;
// Called after a connection has been closed: with the failure, or with nothing after Stop.
using DisconnectedHandler = std::function<void(std::optional<common::Error> error)>;
// Called after the reconnection loop has connected again.
using ReconnectedHandler = std::function<void()>;

// The text of Write's error while not connected.
inline constexpr std::string_view kNotConnectedText =
    "client is currently not connected, cannot send data";

// The transport as the RPC client uses it.
class WsClient {
 public:
  virtual ~WsClient() = default;

  // Appends a dial option, applied before each dial in the order added.
  virtual void AddOption(DialOption option) = 0;
  virtual bool IsConnected() const = 0;
  // Sets the "Authorization" header field to basic credentials, replacing an earlier value.
  virtual void SetBasicAuth(std::string_view user, std::string_view password) = 0;
  virtual void SetDisconnectedHandler(DisconnectedHandler handler) = 0;
  // Sets a header field of the opening handshake, replacing one of the same name.
  virtual void SetHeaderValue(std::string_view name, std::string_view value) = 0;
  virtual void SetMessageHandler(MessageHandler handler) = 0;
  virtual void SetReconnectedHandler(ReconnectedHandler handler) = 0;
  // Offers the sub-protocol in the opening handshake; a name is offered once however often it is
  // requested.
  virtual void SetRequestedSubProtocol(std::string_view name) = 0;
  // Used from the next connection on.
  virtual void SetTimeoutConfig(const ClientTimeoutConfig& config) = 0;
  // Connects to `url`, which later reconnections reuse. Succeeds at once while a connection is
  // open; ends a waiting reconnection loop and dials once. A failure leaves the client
  // disconnected, without a reconnection loop.
  virtual common::Result<void> Start(std::string_view url) = 0;
  // Closes the connection for good: close code 1000 to the server, the disconnection handler with
  // no error, no reconnection; ends a waiting reconnection loop and cancels a dial in progress.
  // Returns at once; the writer closes. A second Stop does nothing.
  virtual void Stop() = 0;
  // Queues one text message, waiting while an earlier one is still queued (on the network loop it
  // never waits). Success means queued, not written: a failed write surfaces as a disconnection.
  virtual common::Result<void> Write(std::string data) = 0;
  // The network loop the transport runs on.
  virtual common::concurrency::Loop& NetworkLoop() = 0;
};

class Client final : public WsClient {
 public:
  Client(common::concurrency::Loop& loop, ClientTimeoutConfig timeouts, RandomSource random);
  // Stops the client and joins its tasks. A message handler still running is waited for, and the
  // disconnection handler is called for the closing connection: what the handlers use must
  // outlive the client.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void AddOption(DialOption option) override;
  bool IsConnected() const override;
  void SetBasicAuth(std::string_view user, std::string_view password) override;
  void SetDisconnectedHandler(DisconnectedHandler handler) override;
  void SetHeaderValue(std::string_view name, std::string_view value) override;
  void SetMessageHandler(MessageHandler handler) override;
  void SetReconnectedHandler(ReconnectedHandler handler) override;
  void SetRequestedSubProtocol(std::string_view name) override;
  void SetTimeoutConfig(const ClientTimeoutConfig& config) override;
  common::Result<void> Start(std::string_view url) override;
  void Stop() override;
  common::Result<void> Write(std::string data) override;
  common::concurrency::Loop& NetworkLoop() override { return loop_; }

  // Shows the read task's life in `signs` from now on, under its thread's name: busy while a
  // message handler runs and while it dials again; waiting for the next message is no sign of
  // trouble. `hungAfter` bounds one such piece of work. Before the first Start.
  void WatchLife(common::concurrency::LifeSigns& signs,
                 std::chrono::nanoseconds hungAfter = std::chrono::minutes(5));

 private:
  using ConnectionPtr = std::shared_ptr<detail::WebSocket>;

  // The threads this client started; finished ones are joined whenever a new one starts.
  class Tasks {
   public:
    // Starts `f` on a thread named `name`.
    template <class F>
    void Spawn(std::string name, F&& f) GW_EXCLUDES(mutex_);
    // Joins every task, also those started meanwhile. Not from a task.
    void JoinAll() GW_EXCLUDES(mutex_);

   private:
    struct Task {
      common::concurrency::NamedThread thread;
      std::shared_ptr<std::atomic<bool>> done;
    };
    common::concurrency::Mutex mutex_;
    std::list<Task> tasks_ GW_GUARDED_BY(mutex_);
  };

  // Start's dial; `from` is the connection whose reconnection loop calls it. The new connection,
  // its writer started, or null when one was open already.
  common::Result<ConnectionPtr> dial(std::string_view rawUrl, const detail::WebSocket* from);
  // Reads `ws` and, after it failed, the connections of its reconnection loop.
  void readTask(ConnectionPtr ws);
  // Reads until a read fails; the failure.
  common::Error readMessages(const ConnectionPtr& ws);
  // Closes `ws` and tells the disconnection handler.
  void closeWith(const ConnectionPtr& ws, std::optional<common::Error> error);
  // The reconnection loop after `ws` was lost: the new connection, or null when Stop or a direct
  // Start ended the loop.
  ConnectionPtr reconnect(const ConnectionPtr& ws);

  common::concurrency::Loop& loop_;
  const RandomSource random_;

  // One dial at a time, so that two Starts never open two connections.
  common::concurrency::Mutex dialMutex_;

  mutable common::concurrency::Mutex mutex_ GW_ACQUIRED_AFTER(dialMutex_);
  ClientTimeoutConfig timeouts_ GW_GUARDED_BY(mutex_);
  std::vector<DialOption> dialOptions_ GW_GUARDED_BY(mutex_);
  Header header_ GW_GUARDED_BY(mutex_);
  MessageHandler messageHandler_ GW_GUARDED_BY(mutex_);
  DisconnectedHandler onDisconnected_ GW_GUARDED_BY(mutex_);
  ReconnectedHandler onReconnected_ GW_GUARDED_BY(mutex_);
  std::string url_ GW_GUARDED_BY(mutex_);  // of the last Start, for reconnections
  bool connected_ GW_GUARDED_BY(mutex_) = false;
  ConnectionPtr webSocket_ GW_GUARDED_BY(mutex_);
  std::shared_ptr<common::concurrency::Signal> reconnectSignal_ GW_GUARDED_BY(mutex_);
  // Stop calls so far: a dial that began before a Stop is abandoned when it ends.
  std::uint64_t stopCount_ GW_GUARDED_BY(mutex_) = 0;
  std::shared_ptr<detail::Dial> dialing_ GW_GUARDED_BY(mutex_);
  std::shared_ptr<common::concurrency::LifeSigns::Task> readLife_ GW_GUARDED_BY(mutex_);

  Tasks tasks_;
};

// A client with the default timeouts (unless given), no dial options and an empty header; not
// connected. Secure URLs trust the system's roots.
std::shared_ptr<Client> NewClient(common::concurrency::Loop& loop,
                                  ClientTimeoutConfig timeouts = NewClientTimeoutConfig(),
                                  RandomSource random = nullptr);
// As NewClient, with a dial option that makes secure URLs use `tls`.
std::shared_ptr<Client> NewTLSClient(common::concurrency::Loop& loop, TlsConfig tls,
                                     ClientTimeoutConfig timeouts = NewClientTimeoutConfig(),
                                     RandomSource random = nullptr);

}  // namespace tarvo::ws
