/*
 * Runs the client side of an OPC UA secure channel as a state machine without touching a socket:
 * bytes to send collect in out_, received bytes come in through OnReceived, and deadlines are
 * judged by the times passed in. A link goes through Begin, Dialed (queues Hello), the server's
 * Acknowledge (queues OpenSecureChannel), the answer to that (kActivating) and SessionActivated
 * (kInUse). Requests and channel openings share pending_, matched by request id, so a response, a
 * timeout or a failure each removes an entry before acting on it. Fail is the common way down: it
 * drops unsent output and completes what waits. Nothing here locks, so calls must be serialised by
 * the owner, as Channel does with its mutex.
 */
#include "opcua/channel_session.hpp"

#include <algorithm>
#include <cstring>

#include "common/clock.hpp"
#include "opcua/services.hpp"
#include "opcua/status_codes.hpp"

namespace opcua {

using common::Result;

common::Error NotConnected() {
  return StatusError(status::BadServerNotConnected, "not connected");
}

// ------------------------------------------------------------------ ReceiveBuffer

void ReceiveBuffer::Reset(size_t capacity) {
  // With an unchanged capacity the old bytes stay in place; resetting the offsets alone makes them
  // unreachable and saves refilling the buffer for each new socket.
  if (data_.size() != capacity) data_.assign(capacity, 0);
  start_ = end_ = 0;
}

// Moves the unconsumed tail to the front to make room for the next read; with start_ 100 and end_
// 150 the 50 bytes land at 0 to 50. memmove is needed because the two ranges can overlap. Spans
// taken from the buffer earlier no longer show the same bytes afterwards.
void ReceiveBuffer::Compact() {
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (start_ > 0) {
    std::memmove(data_.data(), data_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
}

// ------------------------------------------------------------------ ChannelSession

ChannelSession::ChannelSession(ChannelSettings settings) : settings_(std::move(settings)) {
  if (!settings_.random) settings_.random = SystemRandom();
}

bool ChannelSession::settingUp() const {
  return state_ == State::kPreparing || state_ == State::kHello || state_ == State::kOpening ||
         state_ == State::kActivating;
}

// While closing, the channel counts as live only as long as channelUp_ holds, so that last
// requests can still be answered. kPreparing is not live, as there is no codec for the new socket
// yet; Fail therefore tests for it separately.
bool ChannelSession::Live() const {
  return state_ == State::kHello || state_ == State::kOpening || state_ == State::kActivating ||
         state_ == State::kInUse || (state_ == State::kClosing && channelUp_);
}

void ChannelSession::TakeReports(std::vector<StateReport>& out) {
  out.clear();
  out.swap(reports_);
}

// A moved-from optional still holds a value, so without the reset the same loss would be handed
// out again on the next call.
std::optional<common::Error> ChannelSession::TakeLoss() {
  auto loss = std::move(lost_);
  lost_.reset();
  return loss;
}

void ChannelSession::report(ConnectionState state, std::optional<common::Error> cause) {
  reported_ = state;
  reports_.push_back(StateReport{state, std::move(cause)});
}

// ---- the link's life

Result<void> ChannelSession::Begin(bool connect) {
  if (state_ == State::kClosing) return common::Errorf("client is closing");
  if (connect) {
    if (state_ != State::kIdle) return common::Errorf("already connected");
    sessionToken_.reset();
    state_ = State::kPreparing;
    report(ConnectionState::Connecting, std::nullopt);
    return common::Ok();
  }
  // A reconnect starts only from kLost and, unlike a first connect, keeps sessionToken_, so the
  // earlier session can still be named on the new channel. It reports nothing here, since the step
  // into kLost is where Reconnecting gets reported.
  if (state_ != State::kLost) return common::Errorf("client is closing");
  state_ = State::kPreparing;
  return common::Ok();
}

Result<void> ChannelSession::Dialed(std::string_view endpointUrl,
                                    std::shared_ptr<SecurityPolicy> policy,
                                    common::SteadyClock::time_point now) {
  // The link may have been closed or failed while the socket was being connected; the state has
  // then left kPreparing and the new socket must not revive it.
  if (state_ != State::kPreparing) return NotConnected();
  endpointUrl_ = std::string(endpointUrl);
  policy_ = std::move(policy);
  codec_.emplace(policy_, ChunkLimits{});
  channelUp_ = false;
  renewing_ = false;
  renewDue_ = common::SteadyClock::time_point::max();
  dropPrevious_.reset();
  failure_.reset();
  out_.clear();
  // The server's silence counts from the connection's start.
  lastReceive_ = now;
  // Until the Acknowledge has settled the limits, incoming messages are measured against our own
  // receive capacity; handleAcknowledge then sets the negotiated chunk size.
  maxChunk_ = ReceiveCapacity();
  state_ = State::kHello;
  if (auto init = codec_->Init(); !init) {
    Fail(init.error());
    return init.error();
  }
  HelloMessage hello;
  hello.receiveBufferSize = settings_.limits.receiveBufferSize;
  hello.sendBufferSize = settings_.limits.sendBufferSize;
  hello.maxMessageSize = settings_.limits.maxMessageSize;
  hello.maxChunkCount = settings_.limits.maxChunkCount;
  hello.endpointUrl = endpointUrl_;
  const Bytes encoded = EncodeHello(hello);
  out_.insert(out_.end(), encoded.begin(), encoded.end());
  return common::Ok();
}

// Returns false when the channel failed or a close was requested while the session was being
// activated, so the caller must check the result before treating the link as connected.
bool ChannelSession::SessionActivated() {
  if (state_ != State::kActivating || !channelUp_) return false;
  state_ = State::kInUse;
  report(ConnectionState::Connected, std::nullopt);
  return true;
}

// Fail has to come first: it completes the waiters and leaves kLost, which is then replaced by
// kIdle. Since kInUse is ruled out above, Fail makes no report of its own and the caller sees a
// single Disconnected.
void ChannelSession::ConnectFailed(const common::Error& cause) {
  if (state_ == State::kIdle || state_ == State::kClosing || state_ == State::kInUse) return;
  if (Live()) Fail(cause);
  state_ = State::kIdle;
  sessionToken_.reset();
  report(ConnectionState::Disconnected, cause);
}

// Like ConnectFailed, but ends in kLost, from which Begin(false) may start again, and leaves the
// session token in place for that attempt.
void ChannelSession::Retry(const common::Error& cause) {
  if (state_ == State::kIdle || state_ == State::kClosing || state_ == State::kInUse) return;
  if (Live()) Fail(cause);
  state_ = State::kLost;
  report(ConnectionState::Reconnecting, cause);
}

// A link still being set up is failed at once, which releases the thread waiting for its answers.
// One in use keeps its channel up under kClosing: Admit then refuses Gate::kSession but lets the
// other gates through, so closing requests can still go out. Closed completes the step to kIdle.
void ChannelSession::RequestClose() {
  switch (state_) {
    case State::kIdle:
    case State::kClosing:
      return;
    case State::kPreparing:
    case State::kHello:
    case State::kOpening:
    case State::kActivating:
      Fail(StatusError(status::BadConnectionClosed, "closing"));
      break;
    case State::kInUse:
    case State::kLost:
      break;
  }
  state_ = State::kClosing;
}

void ChannelSession::Closed() {
  if (state_ != State::kClosing) return;
  if (Live()) Fail(StatusError(status::BadConnectionClosed, "connection closed"));
  state_ = State::kIdle;
  sessionToken_.reset();
  if (reported_ != ConnectionState::Disconnected) {
    report(ConnectionState::Disconnected, std::nullopt);
  }
}

// ---- the channel

Result<void> ChannelSession::Admit(Gate gate, NodeId* token) const {
  // Gate::kSession needs kInUse, while the other gates need just the channel, as requests that set
  // up or end a session run outside kInUse. `token` is left untouched when no session token is set
  // or the gate is kNoSession.
  if (!channelUp_ || (gate == Gate::kSession && state_ != State::kInUse)) return NotConnected();
  if (token != nullptr && gate != Gate::kNoSession && sessionToken_) *token = *sessionToken_;
  return common::Ok();
}

size_t ChannelSession::ReceiveCapacity() const {
  return std::max<size_t>(settings_.limits.receiveBufferSize, kMinBufferSize);
}

bool ChannelSession::WaitingFor(uint32_t requestId) const {
  return std::any_of(pending_.begin(), pending_.end(),
                     [&](const Pending& p) { return p.requestId == requestId; });
}

// Skips 0 when the counter wraps: after 4294967295 the increment gives 0 and the second one gives
// 1.
uint32_t ChannelSession::nextRequestId() {
  if (++lastRequestId_ == 0) ++lastRequestId_;
  return lastRequestId_;
}

// A due renewal is queued ahead of the request. The waiter is registered only after encoding
// succeeds, so when this returns an error its Done is not called and the caller must handle the
// failure itself.
Result<uint32_t> ChannelSession::Send(std::span<const uint8_t> message,
                                      common::SteadyClock::time_point deadline, Waiter* waiter,
                                      common::SteadyClock::time_point now) {
  if (!channelUp_) return NotConnected();
  GW_TRYV(renewIfDue(now));
  const uint32_t id = nextRequestId();
  const size_t before = out_.size();
  if (auto ok = codec_->Encode(MessageType::Message, id, message, out_); !ok) {
    // Cuts off whatever the failed encoding may have appended, so that no partial message reaches
    // the server. A request that is too large fails alone; any other encoding error ends the
    // channel.
    out_.resize(before);
    if (StatusOf(ok.error()) != status::BadRequestTooLarge) Fail(ok.error());
    return ok.error();
  }
  pending_.push_back(Pending{id, deadline, waiter, Kind::kRequest});
  return id;
}

// Takes a request back, after which its waiter pointer is no longer used here; false means it was
// already completed or failed. The last entry fills the gap, so pending_ keeps no order.
bool ChannelSession::Forget(uint32_t requestId) {
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Pending& p) { return p.requestId == requestId; });
  if (it == pending_.end()) return false;
  *it = std::move(pending_.back());
  pending_.pop_back();
  return true;
}

Result<void> ChannelSession::OnReceived(ReceiveBuffer& rx, common::SteadyClock::time_point now) {
  if (!Live()) return failure_ ? *failure_ : NotConnected();
  if (!rx.Held().empty()) lastReceive_ = now;
  for (;;) {
    auto size = NextMessageSize(rx.Held(), maxChunk_);
    if (!size) {
      Fail(size.error());
      return size.error();
    }
    // No size yet means the message is still incomplete; its bytes stay in the buffer until more
    // arrive.
    if (!size.value()) break;
    auto message = rx.Held().first(*size.value());
    // Consumed before it is handled, though the span still points into the buffer. That is why
    // Compact runs only after the loop: moving bytes earlier would overwrite a message in use.
    rx.Consume(message.size());
    if (auto ok = handleMessage(message, now); !ok) {
      Fail(ok.error());
      return ok.error();
    }
    if (!Live()) return failure_ ? *failure_ : NotConnected();
  }
  rx.Compact();
  return common::Ok();
}

Result<void> ChannelSession::handleMessage(std::span<uint8_t> message,
                                           common::SteadyClock::time_point now) {
  const auto h = PeekHeader(message);
  if (h.Is("ERR")) {
    auto err = DecodeError(message);
    // An ERR message that cannot be decoded, or that carries a status which is not bad, may hold a
    // fault instead; that is tried before falling back to the plain decoding result.
    if (!err || !err.value().error.IsBad()) {
      if (auto fault = FaultInErrorMessage(message)) {
        return StatusError(fault->status,
                           fmt::format("server refused the channel (\"{}\")", fault->reason));
      }
    }
    if (!err) return err.error();
    return StatusError(err.value().error, fmt::format("server error \"{}\"", err.value().reason));
  }
  if (state_ == State::kHello) {
    // The first answer must be the Acknowledge, since chunk limits have to be agreed before the
    // OpenSecureChannel request is encoded.
    if (!h.Is("ACK")) return StatusError(status::BadTcpMessageTypeInvalid, "expected Acknowledge");
    GW_TRYV(handleAcknowledge(message));
    state_ = State::kOpening;
    return sendOpen(false, now);
  }
  // The server may send under the previous token until it expires, not after.
  if (dropPrevious_ && now >= *dropPrevious_) {
    codec_->DropPreviousToken();
    dropPrevious_.reset();
  }
  GW_TRY(decoded, codec_->Decode(message));
  if (!decoded) return common::Ok();
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Pending& p) { return p.requestId == decoded->requestId; });
  // A response after its request timed out finds nobody waiting.
  if (it == pending_.end()) return common::Ok();
  // Copied and removed before it is acted on, so that a failure raised while handling it, which
  // leads to Fail, cannot complete it a second time.
  const Pending p = *it;
  *it = std::move(pending_.back());
  pending_.pop_back();
  if (p.kind != Kind::kRequest) {
    const bool renew = p.kind == Kind::kRenew;
    // An aborted opening or renewal is returned as an error and so ends the channel, whereas an
    // aborted request below fails only its own waiter.
    if (decoded->abort) {
      const std::string_view what =
          renew ? "renewing the secure channel" : "opening the secure channel";
      return common::Wrapf(*decoded->abort, "{} failed: {}", what, *decoded->abort);
    }
    return handleOpen(*decoded->body, renew, now);
  }
  if (decoded->abort) {
    p.waiter->Done(*decoded->abort);
  } else {
    p.waiter->Done(decoded->body);
  }
  return common::Ok();
}

Result<void> ChannelSession::handleAcknowledge(std::span<const uint8_t> message) {
  GW_TRY(ack, DecodeAcknowledge(message));
  GW_TRY(limits, Negotiate(settings_.limits, ack));
  codec_->SetLimits(ChunkLimits::From(limits));
  maxChunk_ = limits.receiveChunkSize;
  return common::Ok();
}

Result<void> ChannelSession::sendOpen(bool renew, common::SteadyClock::time_point now) {
  OpenSecureChannelRequest req;
  req.header.timestamp = DateTime::Now();
  req.header.requestHandle = ++requestHandle_;
  req.header.timeoutHint = static_cast<uint32_t>(settings_.requestTimeout.count());
  req.requestType = renew ? SecurityTokenRequestType::Renew : SecurityTokenRequestType::Issue;
  req.securityMode = policy_->Mode();
  // The nonce is kept in a member because handleOpen derives the keys from it together with the
  // server's. A policy with nonce length 0 skips the random source.
  clientNonce_.assign(policy_->NonceLength(), '\0');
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
  const size_t before = out_.size();
  if (auto ok = codec_->Encode(MessageType::Open, id, scratch_, out_); !ok) {
    out_.resize(before);
    return ok.error();
  }
  // These entries have no waiter, so whoever completes a pending entry must check its kind before
  // calling Done.
  pending_.push_back(
      Pending{id, now + settings_.requestTimeout, nullptr, renew ? Kind::kRenew : Kind::kOpen});
  // Holds back another renewal until this one is answered; a second one would overwrite
  // clientNonce_, and the first answer would then yield wrong keys.
  renewing_ = renew;
  return common::Ok();
}

// Any error returned here makes OnReceived fail the whole channel, also for a renewal whose old
// token has not expired yet. All checks come before the codec is changed.
Result<void> ChannelSession::handleOpen(std::span<const uint8_t> body, bool renew,
                                        common::SteadyClock::time_point now) {
  const std::string_view what =
      renew ? "renewing the secure channel" : "opening the secure channel";
  auto resp = DecodeResponse<OpenSecureChannelResponse>(body);
  if (!resp) return common::Wrapf(resp.error(), "{} failed: {}", what, resp.error());
  const auto& token = resp.value().securityToken;
  if (renew && token.channelId != codec_->ChannelId()) {
    return StatusError(status::BadSecureChannelIdInvalid, "renewal answered for another channel");
  }
  // Exactly the policy's length: a longer nonce is as wrong as a shorter one, and policy None
  // takes none.
  const auto& serverNonce = resp.value().serverNonce.data;
  if (serverNonce.size() != policy_->NonceLength()) {
    return StatusError(
        status::BadNonceInvalid,
        fmt::format("server nonce of {} bytes where security policy {} needs {}",
                    serverNonce.size(), PolicyName(policy_->Uri()), policy_->NonceLength()));
  }
  GW_TRY(keys, policy_->SymmetricKeys(clientNonce_, serverNonce));
  codec_->SetChannelId(token.channelId);
  codec_->InstallToken(token.tokenId, std::move(keys));
  // Has to be worked out before tokenIssuedAt_ and tokenLifetime_ are overwritten below, as it
  // concerns the old token: issued at t for 3600000 ms, it is dropped from t + 4500000 ms on.
  if (renew) {
    // The server may still send under the old token until it expires; a quarter of its lifetime
    // more allows for messages sent just before that.
    dropPrevious_ = tokenIssuedAt_ + tokenLifetime_ + tokenLifetime_ / 4;
  }
  renewing_ = false;
  tokenIssuedAt_ = now;
  tokenLifetime_ = grantedLifetime(token.revisedLifetime);
  // The renewal falls due after a fraction of the lifetime; with renewAt at 0.75 and 3600000 ms
  // that is 2700000 ms from now.
  renewDue_ = now + std::chrono::milliseconds(static_cast<int64_t>(
                        static_cast<double>(tokenLifetime_.count()) * settings_.renewAt));
  // A renewal leaves the state alone, since it can be answered while the link is in use,
  // activating or already closing.
  if (!renew) {
    channelUp_ = true;
    state_ = State::kActivating;
  }
  return common::Ok();
}

// A revised lifetime of 0 is read as the requested one. Otherwise, with 3600000 ms requested and a
// minimum of 10000 ms, a grant of 5 ms becomes 10000 ms; had only 2000 ms been requested, the
// floor would be 2000 ms.
std::chrono::milliseconds ChannelSession::grantedLifetime(uint32_t revisedMs) const {
  const std::chrono::milliseconds requested(settings_.requestedLifetimeMs);
  if (revisedMs == 0) return requested;
  // A server that grants a few milliseconds would have the channel renewed without pause, each
  // renewal a few private-key operations with a secured policy; no lifetime below the floor is
  // taken (unless we asked for less ourselves).
  const auto floor = requested.count() != 0 ? std::min(settings_.minTokenLifetime, requested)
                                            : settings_.minTokenLifetime;
  return std::max(std::chrono::milliseconds(revisedMs), floor);
}

Result<void> ChannelSession::renewIfDue(common::SteadyClock::time_point now) {
  if (!channelUp_ || renewing_ || now < renewDue_) return common::Ok();
  if (auto sent = sendOpen(true, now); !sent) {
    Fail(sent.error());
    return sent.error();
  }
  return common::Ok();
}

// Expiry goes first: if it fails the channel, channelUp_ is false and no renewal is queued for a
// dead link.
void ChannelSession::Tick(common::SteadyClock::time_point now) {
  expire(now);
  (void)renewIfDue(now);
}

// While a renewal is outstanding renewDue_ has already passed and would make the caller spin, so
// the deadline of its pending entry counts instead. With nothing to wait for the result is
// time_point::max().
common::SteadyClock::time_point ChannelSession::NextDeadline() const {
  common::SteadyClock::time_point next =
      channelUp_ && !renewing_ ? renewDue_ : common::SteadyClock::time_point::max();
  for (const auto& p : pending_) next = std::min(next, p.deadline);
  return next;
}

void ChannelSession::expire(common::SteadyClock::time_point now) {
  if (std::none_of(pending_.begin(), pending_.end(),
                   [&](const Pending& p) { return p.deadline <= now; })) {
    return;
  }
  // A server that has sent nothing at all for a whole time-out is taken as gone.
  const bool silent = now - lastReceive_ >= settings_.requestTimeout;
  const common::Error err = silent ? StatusError(status::BadTimeout, "no answer from the server")
                                   : StatusError(status::BadTimeout, "request timed out");
  std::optional<common::Error> failure;
  if (silent) failure = err;
  for (size_t i = 0; i < pending_.size();) {
    if (pending_[i].deadline > now) {
      ++i;
      continue;
    }
    // The last entry moves into slot i, so i is not advanced and that entry is checked in the next
    // round.
    const Pending p = pending_[i];
    pending_[i] = std::move(pending_.back());
    pending_.pop_back();
    if (p.kind == Kind::kRequest) {
      p.waiter->Done(err);
    } else {
      const std::string_view what =
          p.kind == Kind::kRenew ? "renewing the secure channel" : "opening the secure channel";
      failure = common::Wrapf(err, "{} failed: {}", what, err);
    }
  }
  // Left until after the loop because Fail empties pending_, which the loop is indexing; it also
  // completes the requests whose own deadlines have not passed.
  if (failure) Fail(*failure);
}

// The list is moved out first, so a Done that reaches back into pending_ does not disturb the
// iteration. Both callers clear channelUp_ beforehand, so Send refuses new requests meanwhile.
void ChannelSession::failPending(const common::Error& why) {
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& p : pending) {
    if (p.kind == Kind::kRequest) p.waiter->Done(why);
  }
  // Keeps the capacity for the next channel.
  pending.clear();
  pending_.swap(pending);
}

// Does nothing once the link is down, so the first cause stays in failure_. A closing link remains
// kClosing so that Closed can finish it. Only a link in use records a loss and reports
// Reconnecting; failures during set-up are reported by ConnectFailed or Retry. The waiters come
// last and so find the state already settled.
void ChannelSession::Fail(const common::Error& why) {
  if (!Live() && state_ != State::kPreparing) return;
  const bool inUse = state_ == State::kInUse;
  channelUp_ = false;
  renewing_ = false;
  failure_ = why;
  out_.clear();
  if (state_ != State::kClosing) state_ = State::kLost;
  if (inUse) {
    lost_ = why;
    report(ConnectionState::Reconnecting, why);
  }
  failPending(why);
}

// Unlike Fail it keeps out_, because the close message queued here still has to be written. With
// channelUp_ cleared a closing link is no longer live, so Closed goes to kIdle without failing it
// again.
void ChannelSession::CloseChannel() {
  if (channelUp_) {
    CloseSecureChannelRequest req;
    req.header.timestamp = DateTime::Now();
    req.header.requestHandle = ++requestHandle_;
    scratch_.clear();
    Encoder e(scratch_);
    EncodeMessage(e, req);
    const size_t before = out_.size();
    if (!codec_->Encode(MessageType::Close, nextRequestId(), scratch_, out_)) out_.resize(before);
  }
  channelUp_ = false;
  renewing_ = false;
  if (state_ != State::kClosing && state_ != State::kIdle) state_ = State::kLost;
  failPending(StatusError(status::BadConnectionClosed, "connection closed"));
}

}  // namespace opcua
