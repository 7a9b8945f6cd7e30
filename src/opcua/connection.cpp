/*
 * Runs one OPC UA connection over TCP: it connects, agrees on limits, opens the secure channel,
 * renews its token and matches responses to requests by id. The state goes from Idle through
 * Connecting, Hello and Opening to Open and ends in Closed, after which the object cannot be
 * opened again. One reader at a time, the loop's thread or a calling thread, receives into rx_ and
 * decodes from it. The lock guards the codec, the send queue, the pending requests and the
 * descriptors, while timers and handlers belong to the loop's thread, to which other threads post.
 */
#include "opcua/connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "opcua/services.hpp"
#include "opcua/status_codes.hpp"

namespace opcua {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::Result;
using common::concurrency::MutexLock;
using Clock = std::chrono::steady_clock;

// Splits the URL into host and port and drops the path. After the scheme, "plc:4841/ua" gives host
// "plc" and port "4841", and "plc" alone gets the default port. An IPv6 host must stand in
// brackets, because its own colons would be taken for the start of the port.
Result<EndpointAddress> ParseEndpointUrl(std::string_view url) {
  constexpr std::string_view kScheme = "opc.tcp://";
  if (url.size() < kScheme.size() || url.substr(0, kScheme.size()) != kScheme) {
    return StatusError(status::BadTcpEndpointUrlInvalid,
                       fmt::format("endpoint URL \"{}\" does not start with {}", url, kScheme));
  }
  std::string_view rest = url.substr(kScheme.size());
  // Without a slash find() gives npos, and substr() then keeps the whole text.
  rest = rest.substr(0, rest.find('/'));
  EndpointAddress a;
  std::string_view portText;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) {
      return StatusError(status::BadTcpEndpointUrlInvalid, fmt::format("bad host in \"{}\"", url));
    }
    a.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    // After the closing bracket only a port or the end may follow.
    if (!rest.empty() && rest.front() != ':') {
      return StatusError(status::BadTcpEndpointUrlInvalid, fmt::format("bad host in \"{}\"", url));
    }
    if (!rest.empty()) portText = rest.substr(1);
  } else {
    auto colon = rest.find(':');
    a.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) portText = rest.substr(colon + 1);
  }
  if (a.host.empty()) {
    return StatusError(status::BadTcpEndpointUrlInvalid, fmt::format("no host in \"{}\"", url));
  }
  // Covers both a missing port and a colon with nothing after it.
  if (portText.empty()) portText = "4840";
  // Digits only, since the resolver would also accept a service name in this place.
  for (char c : portText) {
    if (c < '0' || c > '9') {
      return StatusError(status::BadTcpEndpointUrlInvalid, fmt::format("bad port in \"{}\"", url));
    }
  }
  a.port = std::string(portText);
  return a;
}

// Hands the object out in a shared_ptr from the start, because Open and the asynchronous steps
// call shared_from_this().
std::shared_ptr<Connection> Connection::Create(asio::io_context& io, ConnectionSettings settings,
                                               LostHandler onLost) {
  return std::shared_ptr<Connection>(new Connection(io, std::move(settings), std::move(onLost)));
}

// Opens no socket and starts no timer. The codec begins with default chunk limits, which
// handleAcknowledge replaces with the negotiated ones.
Connection::Connection(asio::io_context& io, ConnectionSettings settings, LostHandler onLost)
    : io_(io),
      settings_(std::move(settings)),
      onLost_(std::move(onLost)),
      resolver_(io),
      socket_(io),
      watch_(io),
      openTimer_(io),
      deadlineTimer_(io),
      renewTimer_(io),
      oldTokenTimer_(io),
      codec_(settings_.policy, ChunkLimits{}) {
  if (!settings_.random) settings_.random = SystemRandom();
}

Connection::~Connection() {
  // Only the last owner gets here: no reader is left.
  MutexLock lock(mu_);
  // closeSocket and releaseReader set fd_ to -1 when they close it, so the descriptor is not
  // closed twice.
  if (fd_ >= 0) ::close(fd_);
}

// Starts opening, on the loop's thread, and works once per object. The result reaches done later
// from that thread: from onOpenResponse on success, otherwise from fail or Close.
void Connection::Open(std::function<void(Result<void>)> done) {
  if (state_ != State::Idle) {
    asio::post(io_, [done = std::move(done)] { done(common::Errorf("connection already used")); });
    return;
  }
  openDone_ = std::move(done);
  state_ = State::Connecting;
  auto address = ParseEndpointUrl(settings_.endpointUrl);
  if (!address) {
    // Report from the loop, like every other outcome of Open.
    asio::post(io_, [self = shared_from_this(), err = address.error()] { self->fail(err, false); });
    return;
  }
  auto init = [&] {
    MutexLock lock(mu_);
    return codec_.Init();
  }();
  if (!init) {
    asio::post(io_, [self = shared_from_this(), err = init.error()] { self->fail(err, false); });
    return;
  }
  // One time-out covers resolving, connecting, Hello and the opening of the channel;
  // onOpenResponse cancels it.
  openTimer_.expires_after(settings_.requestTimeout);
  openTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    // Cancelling comes too late for a handler that is already queued: it then runs without an
    // error code, so the state has to be checked as well.
    if (ec || self->state_ == State::Open || self->state_ == State::Closed) return;
    self->fail(StatusError(status::BadTimeout,
                           fmt::format("connecting to {} timed out", self->settings_.endpointUrl)),
               false);
  });
  resolver_.async_resolve(address.value().host, address.value().port,
                          [self = shared_from_this()](const boost::system::error_code& ec,
                                                      tcp::resolver::results_type results) {
                            self->onResolved(ec, std::move(results));
                          });
}

void Connection::onResolved(const boost::system::error_code& ec,
                            tcp::resolver::results_type results) {
  // The connection may have timed out or been closed while the resolver was at work; going on
  // would open a socket for a finished connection.
  if (state_ != State::Connecting) return;
  if (ec) {
    fail(StatusError(status::BadTcpEndpointUrlInvalid,
                     fmt::format("cannot resolve {}: {}", settings_.endpointUrl, ec.message())),
         false);
    return;
  }
  // Tries the resolved addresses one after another until one accepts.
  asio::async_connect(socket_, results,
                      [self = shared_from_this()](const boost::system::error_code& e,
                                                  const tcp::endpoint&) { self->onConnected(e); });
}

void Connection::onConnected(const boost::system::error_code& ec) {
  if (state_ != State::Connecting) return;
  if (ec) {
    fail(StatusError(status::BadCommunicationError,
                     fmt::format("cannot connect to {}: {}", settings_.endpointUrl, ec.message())),
         false);
    return;
  }
  boost::system::error_code ignored;
  // Requests are often small, and without no_delay the kernel may hold them back to fill a packet.
  // The connection also works without these options, so errors are ignored.
  socket_.set_option(tcp::no_delay(true), ignored);
  socket_.set_option(asio::socket_base::keep_alive(true), ignored);
  // From here on the descriptor is read and written directly, by whichever thread holds the
  // reader's role or the lock, and its readiness comes through an epoll set of its own, which
  // any thread can re-arm: the io_context's reactor would report every byte that arrives, even
  // while a caller reads it.
  const int fd = socket_.release(ignored);
  const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  // Either call may have failed alone. The other descriptor is closed by hand, since neither is
  // stored in a member yet that would see to it.
  if (fd < 0 || epfd < 0) {
    if (fd >= 0) ::close(fd);
    if (epfd >= 0) ::close(epfd);
    fail(StatusError(status::BadCommunicationError, "cannot watch the socket"), false);
    return;
  }
  // Blocking, so that a caller waiting for its answer sleeps in recv() itself (one system call
  // where poll() and recv() would be two); everything else passes MSG_DONTWAIT. The wait is cut
  // into slices, after each of which the caller looks at its deadline and the loop's stop.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  setReceiveTimeout(fd, kReadSlice);
  // Added without interest in reading or writing; setInterest asks for those below, once the
  // members it looks at are set.
  epoll_event ev{};
  ev.events = EPOLLONESHOT;
  ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
  // An epoll descriptor becomes readable itself when its set has an event, and that is what watch_
  // waits for. From here watch_ owns it.
  watch_.assign(epfd, ignored);
  state_ = State::Hello;
  // A configured size below kMinBufferSize is raised to it. Until the Acknowledge is in, the
  // buffer's size is also the limit for one message.
  rx_.resize(std::max(settings_.limits.receiveBufferSize, kMinBufferSize));
  maxChunk_ = rx_.size();
  HelloMessage hello;
  hello.receiveBufferSize = settings_.limits.receiveBufferSize;
  hello.sendBufferSize = settings_.limits.sendBufferSize;
  hello.maxMessageSize = settings_.limits.maxMessageSize;
  hello.maxChunkCount = settings_.limits.maxChunkCount;
  hello.endpointUrl = settings_.endpointUrl;
  {
    // fd_ must be set before queueRaw, because flush sends nothing without a descriptor.
    MutexLock lock(mu_);
    fd_ = fd;
    epfd_ = epfd;
    queueRaw(EncodeHello(hello));
    setInterest();
  }
  watch();
}

// Waits for one event; onWatch starts the next wait. The captured pointer keeps the connection
// alive meanwhile, until closeSocket closes watch_ and so ends the wait.
void Connection::watch() {
  watch_.async_wait(
      asio::posix::stream_descriptor::wait_read,
      [self = shared_from_this()](const boost::system::error_code& ec) { self->onWatch(ec); });
}

// Works out what the loop's thread should wake for; the caller holds mu_. It must run after each
// change of reader_, tokenPending_, wantWrite_ or a closing of the state. While a caller reads and
// a write is blocked, for instance, only EPOLLOUT is armed, so that arriving bytes wake the caller
// alone.
void Connection::setInterest() {
  if (epfd_ < 0 || fd_ < 0) return;
  uint32_t want = 0;
  if (reader_ == Reader::kNone && !shutDown_ && !tokenPending_ && state_ != State::Closed) {
    want |= EPOLLIN | EPOLLRDHUP;
  }
  if (wantWrite_) want |= EPOLLOUT;
  // Saves a system call when nothing changes. This relies on onWatch setting interest_ to 0 when
  // an event has disarmed the descriptor; otherwise the same interest would not be armed again.
  if (want == interest_) return;
  epoll_event ev{};
  ev.events = want | EPOLLONESHOT;
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd_, &ev);
  interest_ = want;
}

// Sends what was blocked, then takes the reader's role for one receive and one drain. Bytes still
// in the socket after that raise a new event as soon as releaseReader arms it again, so no loop is
// needed here.
void Connection::onWatch(const boost::system::error_code& ec) {
  if (ec) return;
  int fd = -1;
  {
    MutexLock lock(mu_);
    if (epfd_ < 0) return;
    epoll_event ev{};
    uint32_t events = 0;
    // Taking the event disarms it (one-shot) until setInterest arms it again.
    if (::epoll_wait(epfd_, &ev, 1, 0) == 1) {
      events = ev.events;
      interest_ = 0;
    }
    if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
      flush();
      // The queue that Close left behind has gone out, so the socket can go now instead of waiting
      // for the timer set there.
      if (state_ == State::Closed && txQueued_.empty()) {
        closeSocket();
        return;
      }
    }
    // A caller may have taken the reader's role since the event was raised. It then reads the
    // bytes, and this thread only arms what is still wanted.
    if (state_ != State::Closed && reader_ == Reader::kNone && !tokenPending_ &&
        (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0) {
      reader_ = Reader::kLoop;
      fd = fd_;
    } else {
      setInterest();
    }
  }
  // Runs without the lock: rx_ and its positions belong to whoever holds the reader's role, and
  // the handlers that drain calls may need the lock themselves.
  if (fd >= 0) {
    auto ok = receive(fd, false);
    if (ok) ok = drain(nullptr);
    {
      // The role is given up before fail, so that closeSocket finds no reader and can close the
      // descriptor at once.
      MutexLock lock(mu_);
      releaseReader();
    }
    if (!ok) fail(ok.error(), true);
  }
  MutexLock lock(mu_);
  // closeSocket sets epfd_ to -1. No further wait starts then, and the last reference can go.
  if (epfd_ >= 0) watch();
}

// Gives up the reader's role; the caller holds mu_. If the socket was shut down during the read,
// closing the descriptor was left to the reader and happens here. Otherwise the loop's thread is
// armed to read on.
void Connection::releaseReader() {
  reader_ = Reader::kNone;
  if (shutDown_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  setInterest();
}

// receiveTimeout_ mirrors the kernel's setting, so the system call is made only for a change, and
// a failed call is tried again next time. 1500 ms becomes 1 second and 500000 microseconds.
void Connection::setReceiveTimeout(int fd, std::chrono::milliseconds timeout) {
  if (timeout == receiveTimeout_) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timeval tv{
      static_cast<time_t>(seconds.count()),
      static_cast<suseconds_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds).count())};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) receiveTimeout_ = timeout;
}

// Reads once into the free end of rx_. Ok may also mean that nothing came, because the call would
// block or its slice ran out, so ReadFor compares rxEnd_ to tell. There must be room left, as
// recv() into zero bytes returns 0, which counts as a closed connection here.
Result<void> Connection::receive(int fd, bool wait) {
  for (;;) {
    const ssize_t n = ::recv(fd, rx_.data() + rxEnd_, rx_.size() - rxEnd_, wait ? 0 : MSG_DONTWAIT);
    if (n > 0) {
      // Bytes of any kind count as a sign of life; onDeadline looks at this before it gives up on
      // the server.
      lastReceive_ = Clock::now();
      rxEnd_ += static_cast<size_t>(n);
      return common::Ok();
    }
    if (n == 0) return StatusError(status::BadConnectionClosed, "connection closed by the server");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return common::Ok();
    return StatusError(status::BadConnectionClosed,
                       fmt::format("connection failed: {}",
                                   std::error_code(errno, std::system_category()).message()));
  }
}

// Handles the complete messages in rx_ and keeps an unfinished one for the next receive. With 100
// bytes of which the first 60 are a message, the other 40 move to the front and rxEnd_ becomes 40.
// own describes the request a caller is waiting for; it is null on the loop's thread.
Result<void> Connection::drain(Catch* own) {
  for (;;) {
    auto size = NextMessageSize(std::span<const uint8_t>(rx_.data() + rxStart_, rxEnd_ - rxStart_),
                                maxChunk_);
    if (!size) return size.error();
    if (!size.value()) break;
    auto message = std::span<uint8_t>(rx_.data() + rxStart_, *size.value());
    rxStart_ += message.size();
    // An error leaves the buffer as it is, which does not matter: both users of drain then end the
    // connection.
    GW_TRYV(handleMessage(message, own));
    // A response handler may have closed this connection.
    if (state_ == State::Closed) return common::Ok();
    // A caught answer does not stop the loop. The messages behind it have left the socket already,
    // so no event would announce them.
    if (own != nullptr && own->yielded) break;
  }
  if (rxStart_ == rxEnd_) {
    rxStart_ = rxEnd_ = 0;
  } else if (rxStart_ > 0) {
    std::memmove(rx_.data(), rx_.data() + rxStart_, rxEnd_ - rxStart_);
    rxEnd_ -= rxStart_;
    rxStart_ = 0;
  }
  return common::Ok();
}

// Reads on the calling thread until the answer to its request arrives. The caller must hold the
// reader's role, taken in SendFromCaller, and has lost it on return whatever the result. True
// means that body or error is filled; false means that the answer has to come through the handler
// or that the caller gives up, as at the deadline.
bool Connection::ReadFor(uint32_t requestId, Clock::time_point deadline, int stopFd, Bytes& body,
                         std::optional<common::Error>& error) {
  int fd = -1;
  {
    MutexLock lock(mu_);
    // A request no longer in the list has been answered, failed or forgotten already; waiting for
    // it would last until the deadline.
    const bool waiting = std::any_of(pending_.begin(), pending_.end(),
                                     [&](const Pending& p) { return p.requestId == requestId; });
    if (shutDown_ || fd_ < 0 || !waiting) {
      releaseReader();
      return false;
    }
    fd = fd_;
  }
  Catch own{requestId, &body, &error};
  // An earlier reader may have left bytes in rx_. recv() would sleep although the answer was
  // there.
  auto ok = drain(&own);
  while (ok && !own.caught && !own.yielded) {
    // Rounded up, so that 0.4 ms becomes 1 ms: a receive time-out of zero would make recv() wait
    // without end.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // recv() returns at the first bytes, at the slice's end, or when Close or a drop shuts the
    // socket down.
    setReceiveTimeout(fd, std::min(left, kReadSlice));
    const size_t before = rxEnd_;
    ok = receive(fd, true);
    if (ok && rxEnd_ == before) {
      // The slice passed without a byte. poll() with a time-out of zero only looks whether the
      // loop is stopping; a negative descriptor means there is nothing to look at.
      pollfd stop{stopFd, POLLIN, 0};
      if (stopFd >= 0 && ::poll(&stop, 1, 0) != 0) break;
      continue;
    }
    if (ok) ok = drain(&own);
  }
  {
    MutexLock lock(mu_);
    releaseReader();
  }
  if (!ok) Abort(ok.error());
  return own.caught;
}

// Takes one message from the reader and finds out who gets it. An error returned from here ends
// the connection, so a late response or one that is not complete yet counts as Ok. The handler is
// taken out under the lock but called after it is released, because it may send again.
Result<void> Connection::handleMessage(std::span<uint8_t> message, Catch* own) {
  const auto h = PeekHeader(message);
  if (h.Is("ERR")) {
    auto err = DecodeError(message);
    // If the message does not decode, or its status is not a bad one, a fault found inside says
    // more about the refusal and is reported first.
    if (!err || !err.value().error.IsBad()) {
      if (auto fault = FaultInErrorMessage(message)) {
        return StatusError(fault->status,
                           fmt::format("server refused the channel (\"{}\")", fault->reason));
      }
    }
    if (!err) return err.error();
    return StatusError(err.value().error, fmt::format("server error \"{}\"", err.value().reason));
  }
  ResponseHandler handler;
  std::optional<ReceivedMessage> received;
  {
    MutexLock lock(mu_);
    if (state_ == State::Hello) {
      if (!h.Is("ACK")) {
        return StatusError(status::BadTcpMessageTypeInvalid, "expected Acknowledge");
      }
      // The limits must be in place before sendOpen, whose request is already encoded under them.
      GW_TRYV(handleAcknowledge(message));
      state_ = State::Opening;
      return sendOpen(false);
    }
    auto decoded = codec_.Decode(message);
    if (!decoded) return decoded.error();
    if (!decoded.value()) return common::Ok();
    const uint32_t requestId = decoded.value()->requestId;
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const Pending& p) { return p.requestId == requestId; });
    // A response after its request timed out finds nobody waiting.
    if (it == pending_.end()) return common::Ok();
    // Leaving the list under the lock makes this the only call of the handler, whatever a deadline
    // or Close does next. The last entry fills the gap, as the order of the list has no meaning.
    handler = std::move(it->handler);
    *it = std::move(pending_.back());
    pending_.pop_back();
    received = std::move(*decoded.value());
  }
  // The body stays the codec's until the next Decode, which only the reader makes.
  if (own != nullptr && received->requestId == own->requestId) {
    // The handler is dropped without a call; ReadFor hands this answer over through body or error.
    own->caught = true;
    if (received->abort) {
      *own->error = *received->abort;
    } else {
      // Swapping saves a copy and leaves the caller's old buffer to the codec.
      own->body->swap(*received->body);
    }
    return common::Ok();
  }
  if (own != nullptr && received->type == MessageType::Open) {
    // The renewal's answer: what follows may be secured with the new token, which its handler
    // installs; the io_context's thread reads on once it has.
    own->yielded = true;
    {
      MutexLock lock(mu_);
      tokenPending_ = true;
    }
    // The order matters: if tokenPending_ were cleared first, a reader could meet a message
    // secured with a token that is not installed yet.
    auto install = [self = shared_from_this(), h = std::move(handler)](Result<Bytes*> r) {
      h(std::move(r));
      MutexLock lock(self->mu_);
      self->tokenPending_ = false;
      self->setInterest();
    };
    if (received->abort) {
      asio::post(io_, [install, err = *received->abort] { install(err); });
    } else {
      // The body is copied because the codec may overwrite its own before the posted handler runs.
      asio::post(io_, [install, b = Bytes(*received->body)]() mutable { install(&b); });
    }
    return common::Ok();
  }
  if (own != nullptr) {
    // Another's response, read by a caller: its handler runs on the io_context's thread.
    if (received->abort) {
      asio::post(io_, [h = std::move(handler), err = *received->abort] { h(err); });
    } else {
      asio::post(io_, [h = std::move(handler), b = Bytes(*received->body)]() mutable { h(&b); });
    }
    return common::Ok();
  }
  // On the loop's thread the handler runs at once on the codec's own buffer, and must be done with
  // it when it returns.
  if (received->abort) {
    handler(*received->abort);
  } else {
    handler(received->body);
  }
  return common::Ok();
}

Result<void> Connection::handleAcknowledge(std::span<const uint8_t> message) {
  GW_TRY(ack, DecodeAcknowledge(message));
  GW_TRY(limits, Negotiate(settings_.limits, ack));
  codec_.SetLimits(ChunkLimits::From(limits));
  maxChunk_ = limits.receiveChunkSize;
  return common::Ok();
}

// Asks for a new channel or, with renew, for a new token of the present one; the caller holds mu_.
// The nonce stays in clientNonce_ because onOpenResponse needs it again to derive the keys.
Result<void> Connection::sendOpen(bool renew) {
  OpenSecureChannelRequest req;
  req.header.timestamp = DateTime::Now();
  req.header.requestHandle = ++requestHandle_;
  req.header.timeoutHint = static_cast<uint32_t>(settings_.requestTimeout.count());
  req.requestType = renew ? SecurityTokenRequestType::Renew : SecurityTokenRequestType::Issue;
  req.securityMode = settings_.policy->Mode();
  clientNonce_.assign(settings_.policy->NonceLength(), '\0');
  if (!clientNonce_.empty()) {
    settings_.random(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(clientNonce_.data()), clientNonce_.size()));
  }
  req.clientNonce.data = clientNonce_;
  req.requestedLifetime = settings_.requestedLifetimeMs;
  scratch_.clear();
  Encoder e(scratch_);
  EncodeMessage(e, req);
  const uint32_t id = nextRequestId();
  // The message may go out before its entry is in the list, but the lock is held until both are
  // done, so no reader can look up the answer in between.
  GW_TRYV(queueMessage(MessageType::Open, id, scratch_));
  // The handler holds a bare pointer: it is stored in this object's own list, where an owning
  // pointer would keep the connection alive through itself.
  addPending(
      id, settings_.requestTimeout,
      [this, renew](Result<Bytes*> r) { onOpenResponse(std::move(r), renew); }, true);
  return common::Ok();
}

// Checks the server's answer, installs the keys and plans the next renewal; runs on the loop's
// thread without the lock. Any failed check ends the connection, for a renewal too.
void Connection::onOpenResponse(Result<Bytes*> r, bool renew) {
  const std::string_view what =
      renew ? "renewing the secure channel" : "opening the secure channel";
  if (!r) {
    fail(common::Wrapf(r.error(), "{} failed: {}", what, r.error()), true);
    return;
  }
  auto resp = DecodeResponse<OpenSecureChannelResponse>(*r.value());
  if (!resp) {
    fail(common::Wrapf(resp.error(), "{} failed: {}", what, resp.error()), true);
    return;
  }
  const auto& token = resp.value().securityToken;
  uint32_t channelId = 0;
  {
    MutexLock lock(mu_);
    channelId = codec_.ChannelId();
  }
  // A renewal has to stay on its channel. At the first opening there is nothing to compare, and
  // the id is taken from the answer.
  if (renew && token.channelId != channelId) {
    fail(StatusError(status::BadSecureChannelIdInvalid, "renewal answered for another channel"),
         true);
    return;
  }
  // Exactly the policy's length: a longer nonce is as wrong as a shorter one, and policy None
  // takes none.
  const auto& serverNonce = resp.value().serverNonce.data;
  if (serverNonce.size() != settings_.policy->NonceLength()) {
    fail(StatusError(status::BadNonceInvalid,
                     fmt::format("server nonce of {} bytes where security policy {} needs {}",
                                 serverNonce.size(), PolicyName(settings_.policy->Uri()),
                                 settings_.policy->NonceLength())),
         true);
    return;
  }
  auto keys = settings_.policy->SymmetricKeys(clientNonce_, serverNonce);
  if (!keys) {
    fail(keys.error(), true);
    return;
  }
  {
    MutexLock lock(mu_);
    codec_.SetChannelId(token.channelId);
    codec_.InstallToken(token.tokenId, std::move(keys).value());
  }
  const auto now = Clock::now();
  if (renew) {
    // The server may still send under the old token until it expires; a quarter of its lifetime
    // more allows for messages sent just before that.
    oldTokenTimer_.expires_at(tokenIssuedAt_ + tokenLifetime_ + tokenLifetime_ / 4);
    oldTokenTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      MutexLock lock(self->mu_);
      self->codec_.DropPreviousToken();
    });
  }
  // Set only now, since the timer above needs the previous token's times: issued at 0 s for 3600
  // s, that token is dropped at 4500 s.
  tokenIssuedAt_ = now;
  tokenLifetime_ = grantedLifetime(token.revisedLifetime);
  scheduleRenew(tokenLifetime_);
  if (!renew) {
    state_ = State::Open;
    openTimer_.cancel();
    // The callback is moved out before the call, so that a later fail or Close finds none and
    // cannot report a second result. The state is Open by then, so done may send at once.
    if (auto done = std::move(openDone_)) {
      openDone_ = nullptr;
      done(common::Ok());
    }
  }
}

// Turns the server's grant into the lifetime to work with; a grant of zero counts as what was
// requested. With a floor of 10 s and an hour requested, a grant of 5 s is raised to 10 s. With
// only 4 s requested the floor falls to 4 s, and the 5 s stand.
std::chrono::milliseconds Connection::grantedLifetime(uint32_t revisedMs) const {
  const std::chrono::milliseconds requested(settings_.requestedLifetimeMs);
  if (revisedMs == 0) return requested;
  // A server that grants a few milliseconds would have the channel renewed without pause, each
  // renewal a few private-key operations with a secured policy; no lifetime below the floor is
  // taken (unless we asked for less ourselves).
  const auto floor = requested.count() != 0 ? std::min(settings_.minTokenLifetime, requested)
                                            : settings_.minTokenLifetime;
  return std::max(std::chrono::milliseconds(revisedMs), floor);
}

// renewAt is the share of the lifetime to wait: at 0.75, an hour leads to a renewal after 45
// minutes. The timer fires once, and the answer to the renewal plans the next.
void Connection::scheduleRenew(std::chrono::milliseconds lifetime) {
  auto after = std::chrono::milliseconds(
      static_cast<int64_t>(static_cast<double>(lifetime.count()) * settings_.renewAt));
  renewTimer_.expires_after(after);
  renewTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->state_ != State::Open) return;
    // The lock ends with this lambda, because fail takes it again.
    auto sent = [&] {
      MutexLock lock(self->mu_);
      return self->sendOpen(true);
    }();
    if (!sent) self->fail(sent.error(), true);
  });
}

// Sends from the loop's thread. The handler is not called before Send returns, even if sending
// fails at once: errors are posted.
void Connection::Send(std::span<const uint8_t> message, std::chrono::milliseconds timeout,
                      ResponseHandler handler) {
  if (state_ != State::Open) {
    asio::post(io_, [h = std::move(handler)] {
      h(StatusError(status::BadServerNotConnected, "not connected"));
    });
    return;
  }
  auto queued = [&]() -> Result<void> {
    MutexLock lock(mu_);
    const uint32_t id = nextRequestId();
    GW_TRYV(queueMessage(MessageType::Message, id, message));
    addPending(id, timeout, std::move(handler), true);
    return common::Ok();
  }();
  if (!queued) {
    // A request that is too large harms only itself, as its bytes were taken out of the queue
    // again. After other encoding errors the channel is given up.
    if (StatusOf(queued.error()) != status::BadRequestTooLarge) {
      fail(queued.error(), true);
    }
    asio::post(io_, [h = std::move(handler), err = queued.error()] { h(err); });
  }
}

// The counterpart of Send for other threads. If it returns an error, the handler is not called;
// once queued, a failed send reaches the handler through fail. lead is only ever set to true, so
// it must start as false. A caller that gets the lead has to call ReadFor, which gives the
// reader's role back.
Result<uint32_t> Connection::SendFromCaller(std::span<const uint8_t> message,
                                            std::chrono::milliseconds timeout,
                                            ResponseHandler handler, bool* lead) {
  MutexLock lock(mu_);
  if (state_ != State::Open || fd_ < 0) {
    return StatusError(status::BadServerNotConnected, "not connected");
  }
  const uint32_t id = nextRequestId();
  // Marks where this message starts, so that a partly encoded one can be cut off without touching
  // what waits before it.
  const size_t before = txQueued_.size();
  if (auto ok = codec_.Encode(MessageType::Message, id, message, txQueued_); !ok) {
    txQueued_.resize(before);
    if (StatusOf(ok.error()) != status::BadRequestTooLarge) {
      asio::post(io_, [self = shared_from_this(), err = ok.error()] { self->fail(err, true); });
    }
    return ok.error();
  }
  addPending(id, timeout, std::move(handler), false);
  if (lead != nullptr && reader_ == Reader::kNone && !tokenPending_) {
    // Before the request goes out, so that the loop's thread does not wake for its answer.
    reader_ = Reader::kCaller;
    setInterest();
    *lead = true;
  }
  // Nothing goes out before this message unless a write waits already: then it follows that.
  flush();
  return id;
}

// For a caller that no longer waits: the handler is dropped uncalled, and a late answer finds no
// entry. An unknown id is ignored.
void Connection::Forget(uint32_t requestId) {
  MutexLock lock(mu_);
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Pending& p) { return p.requestId == requestId; });
  if (it == pending_.end()) return;
  *it = std::move(pending_.back());
  pending_.pop_back();
}

// Appends the encoded message and starts sending; the caller holds mu_. If encoding fails, the
// queue gets its old length back, since half a message would spoil the stream for the next.
Result<void> Connection::queueMessage(MessageType type, uint32_t requestId,
                                      std::span<const uint8_t> body) {
  const size_t before = txQueued_.size();
  auto ok = codec_.Encode(type, requestId, body, txQueued_);
  if (!ok) {
    txQueued_.resize(before);
    return ok;
  }
  flush();
  return common::Ok();
}

// For the Hello, which goes around the codec because there is no channel yet.
void Connection::queueRaw(std::span<const uint8_t> bytes) {
  txQueued_.insert(txQueued_.end(), bytes.begin(), bytes.end());
  flush();
}

// Sends as much as the socket takes without blocking; the caller holds mu_, which keeps messages
// whole and in order. If 6000 of 10000 queued bytes go out, the other 4000 stay, wantWrite_ is
// set, and onWatch goes on once there is room.
void Connection::flush() {
  if (fd_ < 0 || shutDown_) return;
  size_t sent = 0;
  bool blocked = false;
  while (sent < txQueued_.size()) {
    // MSG_NOSIGNAL turns a broken connection into an error code; by default the signal would end
    // the process.
    const ssize_t n =
        ::send(fd_, txQueued_.data() + sent, txQueued_.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      blocked = true;
      break;
    }
    auto err = StatusError(status::BadConnectionClosed,
                           fmt::format("sending failed: {}",
                                       std::error_code(errno, std::system_category()).message()));
    // Nothing queued can be sent any more. fail is posted, as it takes the lock that is held here
    // and cancels timers of the loop's thread.
    txQueued_.clear();
    wantWrite_ = false;
    // The requests' handlers hear of it from there.
    asio::post(io_, [self = shared_from_this(), err] { self->fail(err, true); });
    return;
  }
  if (sent == txQueued_.size()) {
    txQueued_.clear();
  } else {
    txQueued_.erase(txQueued_.begin(), txQueued_.begin() + static_cast<ptrdiff_t>(sent));
  }
  // The rest goes once the socket takes more; the io_context's thread waits for that.
  if (blocked != wantWrite_) {
    wantWrite_ = blocked;
    setInterest();
  }
}

// Records who waits for an answer; the caller holds mu_. One timer serves all requests, set to the
// earliest deadline: if it is due in 5 s, a request with 12 s left changes nothing, while one with
// 3 s left moves it forward.
void Connection::addPending(uint32_t requestId, std::chrono::milliseconds timeout,
                            ResponseHandler handler, bool onLoop) {
  const auto deadline = Clock::now() + timeout;
  pending_.push_back(Pending{requestId, deadline, std::move(handler)});
  // Requests mostly share one time-out, so the timer rarely needs moving forward.
  if (deadlineArmed_ && deadline >= armedDeadline_) return;
  if (onLoop) {
    armDeadlineTimer();
  } else if (!armPosted_) {
    // Other threads must not touch the timer, so arming it is posted. The flag keeps it to one
    // post, however many requests arrive before it runs.
    armPosted_ = true;
    asio::post(io_, [self = shared_from_this()] {
      MutexLock lock(self->mu_);
      self->armPosted_ = false;
      if (self->state_ != State::Closed) self->armDeadlineTimer();
    });
  }
}

void Connection::armDeadlineTimer() {
  if (pending_.empty()) {
    deadlineArmed_ = false;
    return;
  }
  auto earliest = pending_.front().deadline;
  for (const auto& p : pending_) earliest = std::min(earliest, p.deadline);
  armedDeadline_ = earliest;
  deadlineArmed_ = true;
  // A new expiry cancels the wait in progress, whose handler then gets operation_aborted and does
  // nothing.
  deadlineTimer_.expires_at(earliest);
  deadlineTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    self->onDeadline();
  });
}

// Ends the requests whose time is up, and the connection too if the server has been silent for a
// whole requestTimeout. With 10 s, an expired request and bytes seen 3 s ago cost only that
// request; after 12 s of silence all fail. An idle connection is not given up, as this needs an
// expired request.
void Connection::onDeadline() {
  const auto now = Clock::now();
  std::vector<ResponseHandler> expired;
  {
    MutexLock lock(mu_);
    deadlineArmed_ = false;
    if (state_ == State::Closed) return;
    // After a removal i stays, because the former last entry now stands there and has not been
    // checked.
    for (size_t i = 0; i < pending_.size();) {
      if (pending_[i].deadline <= now) {
        expired.push_back(std::move(pending_[i].handler));
        pending_[i] = std::move(pending_.back());
        pending_.pop_back();
      } else {
        ++i;
      }
    }
  }
  // A server that has sent nothing at all for a whole time-out is taken as gone.
  if (!expired.empty() && now - lastReceive_.load() >= settings_.requestTimeout) {
    auto err = StatusError(status::BadTimeout, "no answer from the server");
    for (auto& h : expired) h(err);
    fail(err, true);
    return;
  }
  for (auto& h : expired) h(StatusError(status::BadTimeout, "request timed out"));
  // A handler may have sent a new request and armed the timer by that, or closed the connection;
  // neither needs arming here.
  MutexLock lock(mu_);
  if (state_ != State::Closed && !deadlineArmed_) armDeadlineTimer();
}

// Ends the connection on purpose, on the loop's thread, without calling the lost handler. An open
// channel gets a close message, waiting requests and an unfinished Open get an error, and the
// socket goes as soon as the queue is empty.
void Connection::Close() {
  if (state_ == State::Closed) return;
  const bool wasOpen = state_ == State::Open;
  std::vector<Pending> pending;
  {
    MutexLock lock(mu_);
    if (wasOpen) {
      CloseSecureChannelRequest req;
      req.header.timestamp = DateTime::Now();
      req.header.requestHandle = ++requestHandle_;
      scratch_.clear();
      Encoder e(scratch_);
      EncodeMessage(e, req);
      const size_t before = txQueued_.size();
      if (!codec_.Encode(MessageType::Close, nextRequestId(), scratch_, txQueued_)) {
        txQueued_.resize(before);
      }
    }
    // Set before the handlers run: a handler that sends again gets an error, and one that calls
    // Close returns at the top.
    state_ = State::Closed;
    pending = std::move(pending_);
    pending_.clear();
    // A caller reading for its answer wakes up now, while the channel's close may still go out.
    if (reader_ == Reader::kCaller && fd_ >= 0) ::shutdown(fd_, SHUT_RD);
    setInterest();
  }
  auto err = StatusError(status::BadConnectionClosed, "connection closed");
  renewTimer_.cancel();
  oldTokenTimer_.cancel();
  deadlineTimer_.cancel();
  resolver_.cancel();
  for (auto& p : pending) p.handler(err);
  if (auto done = std::move(openDone_)) {
    openDone_ = nullptr;
    done(err);
  }
  {
    MutexLock lock(mu_);
    if (wasOpen) flush();
    // If sending failed, flush has emptied the queue too, and the fail it posted finds the
    // connection closed.
    if (!wasOpen || txQueued_.empty()) {
      closeSocket();
      return;
    }
  }
  // A server that stops reading must not keep the socket open.
  openTimer_.expires_after(std::chrono::seconds(1));
  openTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    // onWatch may have sent the rest and closed the socket already; closeSocket then changes
    // nothing.
    MutexLock lock(self->mu_);
    self->closeSocket();
  });
}

// Ends the connection from whichever thread noticed the failure, as fail itself must run on the
// loop's thread.
void Connection::Abort(const common::Error& why) {
  if (!io_.get_executor().running_in_this_thread()) {
    asio::post(io_, [self = shared_from_this(), why] { self->fail(why, true); });
    return;
  }
  fail(why, true);
}

// The way out for failures; the first one counts, and later calls return at the state check.
// Unlike Close it drops unsent bytes. An error while opening goes to Open's callback, and the lost
// handler hears only of a connection that was open, so one failure is not reported to both.
void Connection::fail(const common::Error& why, bool notifyLost) {
  if (state_ == State::Closed) return;
  const bool wasOpen = state_ == State::Open;
  std::vector<Pending> pending;
  {
    MutexLock lock(mu_);
    state_ = State::Closed;
    closeSocket();
    pending = std::move(pending_);
    pending_.clear();
  }
  openTimer_.cancel();
  renewTimer_.cancel();
  oldTokenTimer_.cancel();
  deadlineTimer_.cancel();
  for (auto& p : pending) p.handler(why);
  if (auto done = std::move(openDone_)) {
    openDone_ = nullptr;
    done(why);
  } else if (wasOpen && notifyLost && onLost_) {
    onLost_(why);
  }
}

// Releases the descriptors and may be called again; the caller holds mu_. If a reader is still in
// recv(), the socket is only shut down here, and releaseReader closes it.
void Connection::closeSocket() {
  boost::system::error_code ignored;
  resolver_.cancel();
  // Open only until onConnected releases the descriptor from it; after that fd_ holds the
  // connection.
  if (socket_.is_open()) socket_.close(ignored);
  if (epfd_ >= 0) {
    watch_.close(ignored);  // closes epfd_
    epfd_ = -1;
  }
  wantWrite_ = false;
  if (fd_ < 0 || shutDown_) return;
  // A caller reading the socket wakes up and leaves; the descriptor is closed once no one reads
  // it, so that its number is not taken by another file meanwhile.
  shutDown_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  if (reader_ == Reader::kNone) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Ids count upward; the caller holds mu_. After 4294967295 the counter wraps to 0 and is stepped
// on to 1, so 0 is not handed out.
uint32_t Connection::nextRequestId() {
  if (++lastRequestId_ == 0) ++lastRequestId_;
  return lastRequestId_;
}

}  // namespace opcua
