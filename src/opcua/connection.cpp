#include "opcua/connection.hpp"

#include <sys/socket.h>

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

Result<EndpointAddress> ParseEndpointUrl(std::string_view url) {
  constexpr std::string_view kScheme = "opc.tcp://";
  if (url.size() < kScheme.size() || url.substr(0, kScheme.size()) != kScheme) {
    return StatusError(status::BadTcpEndpointUrlInvalid,
                       fmt::format("endpoint URL \"{}\" does not start with {}", url, kScheme));
  }
  std::string_view rest = url.substr(kScheme.size());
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
  if (portText.empty()) portText = "4840";
  for (char c : portText) {
    if (c < '0' || c > '9') {
      return StatusError(status::BadTcpEndpointUrlInvalid, fmt::format("bad port in \"{}\"", url));
    }
  }
  a.port = std::string(portText);
  return a;
}

std::shared_ptr<Connection> Connection::Create(asio::io_context& io, ConnectionSettings settings,
                                               LostHandler onLost) {
  return std::shared_ptr<Connection>(new Connection(io, std::move(settings), std::move(onLost)));
}

Connection::Connection(asio::io_context& io, ConnectionSettings settings, LostHandler onLost)
    : io_(io),
      settings_(std::move(settings)),
      onLost_(std::move(onLost)),
      resolver_(io),
      socket_(io),
      openTimer_(io),
      deadlineTimer_(io),
      renewTimer_(io),
      oldTokenTimer_(io),
      codec_(settings_.policy, ChunkLimits{}) {
  if (!settings_.random) settings_.random = SystemRandom();
}

Connection::~Connection() = default;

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
  openTimer_.expires_after(settings_.requestTimeout);
  openTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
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
  if (state_ != State::Connecting) return;
  if (ec) {
    fail(StatusError(status::BadTcpEndpointUrlInvalid,
                     fmt::format("cannot resolve {}: {}", settings_.endpointUrl, ec.message())),
         false);
    return;
  }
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
  socket_.set_option(tcp::no_delay(true), ignored);
  socket_.set_option(asio::socket_base::keep_alive(true), ignored);
  state_ = State::Hello;
  rx_.resize(std::max(settings_.limits.receiveBufferSize, kMinBufferSize));
  maxChunk_ = rx_.size();
  HelloMessage hello;
  hello.receiveBufferSize = settings_.limits.receiveBufferSize;
  hello.sendBufferSize = settings_.limits.sendBufferSize;
  hello.maxMessageSize = settings_.limits.maxMessageSize;
  hello.maxChunkCount = settings_.limits.maxChunkCount;
  hello.endpointUrl = settings_.endpointUrl;
  {
    MutexLock lock(mu_);
    fd_ = socket_.native_handle();
    queueRaw(EncodeHello(hello));
  }
  startRead();
}

void Connection::startRead() {
  socket_.async_read_some(asio::buffer(rx_.data() + rxEnd_, rx_.size() - rxEnd_),
                          [self = shared_from_this()](const boost::system::error_code& ec,
                                                      size_t n) { self->onRead(ec, n); });
}

void Connection::onRead(const boost::system::error_code& ec, size_t n) {
  if (state_ == State::Closed) return;
  if (ec) {
    auto text = ec == asio::error::eof ? std::string("connection closed by the server")
                                       : fmt::format("connection failed: {}", ec.message());
    fail(StatusError(status::BadConnectionClosed, text), true);
    return;
  }
  lastReceive_ = Clock::now();
  rxEnd_ += n;
  for (;;) {
    auto size = NextMessageSize(std::span<const uint8_t>(rx_.data() + rxStart_, rxEnd_ - rxStart_),
                                maxChunk_);
    if (!size) {
      fail(size.error(), true);
      return;
    }
    if (!size.value()) break;
    auto message = std::span<uint8_t>(rx_.data() + rxStart_, *size.value());
    rxStart_ += message.size();
    auto ok = handleMessage(message);
    if (!ok) {
      fail(ok.error(), true);
      return;
    }
    // A response handler may have closed this connection.
    if (state_ == State::Closed) return;
  }
  if (rxStart_ == rxEnd_) {
    rxStart_ = rxEnd_ = 0;
  } else if (rxStart_ > 0) {
    std::memmove(rx_.data(), rx_.data() + rxStart_, rxEnd_ - rxStart_);
    rxEnd_ -= rxStart_;
    rxStart_ = 0;
  }
  startRead();
}

Result<void> Connection::handleMessage(std::span<uint8_t> message) {
  const auto h = PeekHeader(message);
  if (h.Is("ERR")) {
    auto err = DecodeError(message);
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
    handler = std::move(it->handler);
    *it = std::move(pending_.back());
    pending_.pop_back();
    received = std::move(*decoded.value());
  }
  // The body stays the codec's until the next Decode, which only this thread makes.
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
  GW_TRYV(queueMessage(MessageType::Open, id, scratch_));
  addPending(
      id, settings_.requestTimeout,
      [this, renew](Result<Bytes*> r) { onOpenResponse(std::move(r), renew); }, true);
  return common::Ok();
}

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
  tokenIssuedAt_ = now;
  tokenLifetime_ = grantedLifetime(token.revisedLifetime);
  scheduleRenew(tokenLifetime_);
  if (!renew) {
    state_ = State::Open;
    openTimer_.cancel();
    if (auto done = std::move(openDone_)) {
      openDone_ = nullptr;
      done(common::Ok());
    }
  }
}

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

void Connection::scheduleRenew(std::chrono::milliseconds lifetime) {
  auto after = std::chrono::milliseconds(
      static_cast<int64_t>(static_cast<double>(lifetime.count()) * settings_.renewAt));
  renewTimer_.expires_after(after);
  renewTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->state_ != State::Open) return;
    auto sent = [&] {
      MutexLock lock(self->mu_);
      return self->sendOpen(true);
    }();
    if (!sent) self->fail(sent.error(), true);
  });
}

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
    if (StatusOf(queued.error()) != status::BadRequestTooLarge) {
      fail(queued.error(), true);
    }
    asio::post(io_, [h = std::move(handler), err = queued.error()] { h(err); });
  }
}

Result<uint32_t> Connection::SendFromCaller(std::span<const uint8_t> message,
                                            std::chrono::milliseconds timeout,
                                            ResponseHandler handler) {
  MutexLock lock(mu_);
  if (state_ != State::Open || fd_ < 0) {
    return StatusError(status::BadServerNotConnected, "not connected");
  }
  const uint32_t id = nextRequestId();
  const size_t before = txQueued_.size();
  if (auto ok = codec_.Encode(MessageType::Message, id, message, txQueued_); !ok) {
    txQueued_.resize(before);
    if (StatusOf(ok.error()) != status::BadRequestTooLarge) {
      asio::post(io_, [self = shared_from_this(), err = ok.error()] { self->fail(err, true); });
    }
    return ok.error();
  }
  addPending(id, timeout, std::move(handler), false);
  if (!writing_ && before == 0) {
    // Nothing goes out before this message: write it now, from this thread, as far as the socket
    // takes it without waiting.
    size_t sent = 0;
    while (sent < txQueued_.size()) {
      const ssize_t n = ::send(fd_, txQueued_.data() + sent, txQueued_.size() - sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      auto err = StatusError(status::BadConnectionClosed,
                             fmt::format("sending failed: {}",
                                         std::error_code(errno, std::system_category()).message()));
      txQueued_.clear();
      // The request's handler hears of it from there.
      asio::post(io_, [self = shared_from_this(), err] { self->fail(err, true); });
      return id;
    }
    txQueued_.erase(txQueued_.begin(), txQueued_.begin() + static_cast<ptrdiff_t>(sent));
  }
  if (!txQueued_.empty() && !writing_ && !flushPosted_) {
    flushPosted_ = true;
    asio::post(io_, [self = shared_from_this()] {
      MutexLock lock(self->mu_);
      self->flushPosted_ = false;
      self->flush();
    });
  }
  return id;
}

void Connection::Forget(uint32_t requestId) {
  MutexLock lock(mu_);
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Pending& p) { return p.requestId == requestId; });
  if (it == pending_.end()) return;
  *it = std::move(pending_.back());
  pending_.pop_back();
}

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

void Connection::queueRaw(std::span<const uint8_t> bytes) {
  txQueued_.insert(txQueued_.end(), bytes.begin(), bytes.end());
  flush();
}

void Connection::flush() {
  if (writing_ || txQueued_.empty() || fd_ < 0) return;
  txWriting_.swap(txQueued_);
  txQueued_.clear();
  writing_ = true;
  // Only this thread touches txWriting_ while the write goes on.
  asio::async_write(socket_, asio::buffer(txWriting_),
                    [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                      self->onWritten(ec);
                    });
}

void Connection::onWritten(const boost::system::error_code& ec) {
  {
    MutexLock lock(mu_);
    writing_ = false;
    if (!ec) {
      txWriting_.clear();
      if (!txQueued_.empty()) {
        flush();
      } else if (state_ == State::Closed) {
        closeSocket();
      }
      return;
    }
    if (state_ == State::Closed) {
      closeSocket();
      return;
    }
  }
  fail(StatusError(status::BadConnectionClosed, fmt::format("sending failed: {}", ec.message())),
       true);
}

void Connection::addPending(uint32_t requestId, std::chrono::milliseconds timeout,
                            ResponseHandler handler, bool onLoop) {
  const auto deadline = Clock::now() + timeout;
  pending_.push_back(Pending{requestId, deadline, std::move(handler)});
  // Requests mostly share one time-out, so the timer rarely needs moving forward.
  if (deadlineArmed_ && deadline >= armedDeadline_) return;
  if (onLoop) {
    armDeadlineTimer();
  } else if (!armPosted_) {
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
  deadlineTimer_.expires_at(earliest);
  deadlineTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    self->onDeadline();
  });
}

void Connection::onDeadline() {
  const auto now = Clock::now();
  std::vector<ResponseHandler> expired;
  {
    MutexLock lock(mu_);
    deadlineArmed_ = false;
    if (state_ == State::Closed) return;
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
  if (!expired.empty() && now - lastReceive_ >= settings_.requestTimeout) {
    auto err = StatusError(status::BadTimeout, "no answer from the server");
    for (auto& h : expired) h(err);
    fail(err, true);
    return;
  }
  for (auto& h : expired) h(StatusError(status::BadTimeout, "request timed out"));
  MutexLock lock(mu_);
  if (state_ != State::Closed && !deadlineArmed_) armDeadlineTimer();
}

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
    state_ = State::Closed;
    pending = std::move(pending_);
    pending_.clear();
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
    if (!wasOpen || (!writing_ && txQueued_.empty())) {
      closeSocket();
      return;
    }
    flush();
  }
  // A server that stops reading must not keep the socket open.
  openTimer_.expires_after(std::chrono::seconds(1));
  openTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    MutexLock lock(self->mu_);
    self->closeSocket();
  });
}

void Connection::Abort(const common::Error& why) {
  if (!io_.get_executor().running_in_this_thread()) {
    asio::post(io_, [self = shared_from_this(), why] { self->fail(why, true); });
    return;
  }
  fail(why, true);
}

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

void Connection::closeSocket() {
  boost::system::error_code ignored;
  resolver_.cancel();
  fd_ = -1;
  if (socket_.is_open()) {
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
}

uint32_t Connection::nextRequestId() {
  if (++lastRequestId_ == 0) ++lastRequestId_;
  return lastRequestId_;
}

}  // namespace opcua
