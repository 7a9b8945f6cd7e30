#pragma once
// One UA-TCP connection with its secure channel: connect, Hello/Acknowledge, OpenSecureChannel and
// its renewal, requests matched to responses by request id with a time-out each, and
// CloseSecureChannel. A connection is used once; reconnecting means a new Connection.
// Thread-safety: every method must be called on the io_context's (single) thread, except IsOpen,
// Abort, SendFromCaller, ReadFor and Forget, which any thread may call; handlers are called on
// that thread, never under the connection's lock. A blocking caller writes its request itself
// (under the lock, which keeps the chunks' sequence numbers in the order they go out) and, when
// no other thread reads the socket, reads it until its own answer comes (the reader's role,
// taken and given back under the lock); everything else stays with the io_context's thread,
// which reads whenever no caller does.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/concurrency/mutex.hpp"
#include "common/result.hpp"
#include "opcua/secure_channel.hpp"
#include "opcua/security_policy.hpp"
#include "opcua/transport.hpp"

namespace opcua {

struct ConnectionSettings {
  std::string endpointUrl;
  std::shared_ptr<SecurityPolicy> policy;
  TransportLimits limits;
  std::chrono::milliseconds requestTimeout{10000};  // also bounds connecting and opening
  uint32_t requestedLifetimeMs = 3600000;
  // The shortest token lifetime taken from the server (or the requested one, if shorter): a
  // server granting less is renewed as if it had granted this much.
  std::chrono::milliseconds minTokenLifetime{10000};
  double renewAt = 0.75;  // share of the token lifetime after which it is renewed
  RandomSource random;
};

// The parts of "opc.tcp://host:port/path"; the port defaults to 4840.
struct EndpointAddress {
  std::string host;
  std::string port;
};
common::Result<EndpointAddress> ParseEndpointUrl(std::string_view url);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The response body (encoding id onward), which the handler may swap out, or an error.
  using ResponseHandler = std::function<void(common::Result<Bytes*>)>;
  using LostHandler = std::function<void(const common::Error&)>;

  // `onLost` is called once if an open channel fails later (not after Close()).
  static std::shared_ptr<Connection> Create(boost::asio::io_context& io,
                                            ConnectionSettings settings, LostHandler onLost);
  ~Connection();

  // Connects and opens the secure channel; `done` is called once.
  void Open(std::function<void(common::Result<void>)> done);
  bool IsOpen() const { return state_.load() == State::Open; }

  // Sends one request message (encoding id, header, fields; copied at once). `handler` is called
  // exactly once, never from within Send itself.
  void Send(std::span<const uint8_t> message, std::chrono::milliseconds timeout,
            ResponseHandler handler) GW_EXCLUDES(mu_);

  // Send for a thread other than the io_context's: the message goes out from the calling thread
  // at once when nothing is queued before it, otherwise the io_context's thread writes it after
  // what is. Returns the request's id, with `handler` to be called on the io_context's thread as
  // for Send; or an error, and then the handler is never called. With `lead`, the calling thread
  // takes the reader's role if no one holds it (and *lead turns true): it must then call ReadFor
  // next, which gives the role back.
  common::Result<uint32_t> SendFromCaller(std::span<const uint8_t> message,
                                          std::chrono::milliseconds timeout,
                                          ResponseHandler handler, bool* lead = nullptr)
      GW_EXCLUDES(mu_);
  // Drops the handler of request `requestId` unless it has been taken to be called; from any
  // thread. For a caller that stops waiting for its response.
  void Forget(uint32_t requestId) GW_EXCLUDES(mu_);

  // For the thread that sent request `requestId` with SendFromCaller: reads the socket itself,
  // when no other thread does, until that request's response comes (true: its body is swapped
  // into `body`, or `error` set) or `deadline` passes; every other message it reads is handed to
  // the io_context's thread, whose handlers run there as always. False: the request's handler is
  // called as for SendFromCaller (or was already), so wait for that. Only after SendFromCaller
  // has set its `lead`. `stopFd` turning readable also ends the reading (the loop's StopFd), at
  // the latest one kReadSlice later.
  bool ReadFor(uint32_t requestId, std::chrono::steady_clock::time_point deadline, int stopFd,
               Bytes& body, std::optional<common::Error>& error) GW_EXCLUDES(mu_);

  // Sends CloseSecureChannel if open and closes the socket; pending requests fail.
  void Close() GW_EXCLUDES(mu_);
  // Drops the connection as lost: pending requests fail and onLost runs if it was open. Off the
  // io_context's thread it is done there, later.
  void Abort(const common::Error& why);

  // The time of the last bytes received.
  std::chrono::steady_clock::time_point LastReceive() const { return lastReceive_.load(); }

 private:
  enum class State { Idle, Connecting, Hello, Opening, Open, Closed };
  // Who reads the socket (and owns the receive buffer) now.
  enum class Reader { kNone, kLoop, kCaller };
  // A blocking caller's own response, when it reads for itself.
  struct Catch {
    uint32_t requestId;
    Bytes* body;
    std::optional<common::Error>* error;
    bool caught = false;
    bool yielded = false;  // it stopped reading, leaving the rest to the io_context's thread
  };
  struct Pending {
    uint32_t requestId;
    std::chrono::steady_clock::time_point deadline;
    ResponseHandler handler;
  };

  Connection(boost::asio::io_context& io, ConnectionSettings settings, LostHandler onLost);

  void onResolved(const boost::system::error_code& ec,
                  boost::asio::ip::tcp::resolver::results_type results);
  void onConnected(const boost::system::error_code& ec) GW_EXCLUDES(mu_);
  void watch();
  void onWatch(const boost::system::error_code& ec) GW_EXCLUDES(mu_);
  // As the reader: one receive into the buffer; nothing, and no error, when nothing came (at once
  // unless `wait`, else by the end of the socket's receive time-out).
  common::Result<void> receive(int fd, bool wait);
  void setReceiveTimeout(int fd, std::chrono::milliseconds timeout);
  // As the reader: every whole message in the buffer.
  common::Result<void> drain(Catch* own) GW_EXCLUDES(mu_);
  common::Result<void> handleMessage(std::span<uint8_t> message, Catch* own) GW_EXCLUDES(mu_);
  void releaseReader() GW_REQUIRES(mu_);
  // Arms the readiness the io_context's thread waits for: input unless another thread reads,
  // output while a write waits.
  void setInterest() GW_REQUIRES(mu_);
  common::Result<void> handleAcknowledge(std::span<const uint8_t> message) GW_REQUIRES(mu_);
  common::Result<void> sendOpen(bool renew) GW_REQUIRES(mu_);
  void onOpenResponse(common::Result<Bytes*> r, bool renew) GW_EXCLUDES(mu_);
  std::chrono::milliseconds grantedLifetime(uint32_t revisedMs) const;
  void scheduleRenew(std::chrono::milliseconds lifetime);
  common::Result<void> queueMessage(MessageType type, uint32_t requestId,
                                    std::span<const uint8_t> body) GW_REQUIRES(mu_);
  void queueRaw(std::span<const uint8_t> bytes) GW_REQUIRES(mu_);
  void flush() GW_REQUIRES(mu_);
  // Off the io_context's thread, what needs it (a write, the deadline timer) is posted there.
  void addPending(uint32_t requestId, std::chrono::milliseconds timeout, ResponseHandler handler,
                  bool onLoop) GW_REQUIRES(mu_);
  void armDeadlineTimer() GW_REQUIRES(mu_);
  void onDeadline() GW_EXCLUDES(mu_);
  void fail(const common::Error& why, bool notifyLost) GW_EXCLUDES(mu_);
  void closeSocket() GW_REQUIRES(mu_);
  uint32_t nextRequestId() GW_REQUIRES(mu_);

  boost::asio::io_context& io_;
  ConnectionSettings settings_;
  LostHandler onLost_;
  std::function<void(common::Result<void>)> openDone_;
  // Written on the io_context's thread only; atomic for IsOpen.
  std::atomic<State> state_ = State::Idle;

  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::ip::tcp::socket socket_;  // until connected; then the descriptor is fd_
  // Readiness of fd_, through an epoll set of its own that any thread may re-arm.
  boost::asio::posix::stream_descriptor watch_;
  boost::asio::steady_timer openTimer_;
  boost::asio::steady_timer deadlineTimer_;
  boost::asio::steady_timer renewTimer_;
  boost::asio::steady_timer oldTokenTimer_;
  std::chrono::steady_clock::time_point tokenIssuedAt_{};
  std::chrono::milliseconds tokenLifetime_{0};

  // What a caller's thread and the io_context's thread share: the codec (sequence numbers and
  // keys), what waits to be written, the pending requests and the socket's descriptor.
  mutable common::concurrency::Mutex mu_;
  ChannelCodec codec_ GW_GUARDED_BY(mu_);
  int fd_ GW_GUARDED_BY(mu_) = -1;  // the socket's, while it is open
  int epfd_ GW_GUARDED_BY(mu_) = -1;
  uint32_t interest_ GW_GUARDED_BY(mu_) = 0;  // armed in epfd_
  Reader reader_ GW_GUARDED_BY(mu_) = Reader::kNone;
  bool shutDown_ GW_GUARDED_BY(mu_) = false;  // fd_ is closed once no one reads
  // A renewed token, read by a caller, waits to be installed on the io_context's thread: no one
  // reads what may be secured with it until then.
  bool tokenPending_ GW_GUARDED_BY(mu_) = false;
  Bytes txQueued_ GW_GUARDED_BY(mu_);
  bool wantWrite_ GW_GUARDED_BY(mu_) = false;
  Bytes scratch_ GW_GUARDED_BY(mu_);
  std::vector<Pending> pending_ GW_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point armedDeadline_ GW_GUARDED_BY(mu_){};
  bool deadlineArmed_ GW_GUARDED_BY(mu_) = false;
  bool armPosted_ GW_GUARDED_BY(mu_) = false;
  uint32_t lastRequestId_ GW_GUARDED_BY(mu_) = 0;

  // The reader's (see reader_).
  static constexpr std::chrono::milliseconds kReadSlice{50};
  std::chrono::milliseconds receiveTimeout_{0};  // the socket's SO_RCVTIMEO
  Bytes rx_;
  size_t rxStart_ = 0;
  size_t rxEnd_ = 0;
  size_t maxChunk_ = 0;
  std::atomic<std::chrono::steady_clock::time_point> lastReceive_{};

  // The io_context's thread's own.
  uint32_t requestHandle_ = 0;
  std::string clientNonce_;
};

}  // namespace opcua
