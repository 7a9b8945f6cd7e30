#pragma once
// The socket-free core of the client's link to a server: the link's one state machine (below),
// UA-TCP framing (Hello, Acknowledge, Error), the secure channel's opening, renewal and closing
// with the switch-over from one token to the next, sequence numbers and request ids (through
// ChannelCodec), and the requests that wait for their responses, with their deadlines, as data.
// Bytes come in through OnReceived and go out appended to Output(), which the driver writes to
// the socket (channel.hpp); the time is passed in, so tests and fuzzing drive it step by step.
// Thread-safety: one thread at a time (the driver calls it under its lock). Waiter::Done runs
// inside the call that completes a request.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "opcua/secure_channel.hpp"
#include "opcua/security_policy.hpp"
#include "opcua/settings.hpp"
#include "opcua/transport.hpp"

namespace opcua {

struct ChannelSettings {
  TransportLimits limits;
  // Each request's time-out; also the longest silence of a server that has requests waiting.
  std::chrono::milliseconds requestTimeout{10000};
  uint32_t requestedLifetimeMs = 3600000;
  // The shortest token lifetime taken from the server (or the requested one, if shorter): a
  // server granting less is renewed as if it had granted this much.
  std::chrono::milliseconds minTokenLifetime{10000};
  double renewAt = 0.75;  // share of the token lifetime after which it is renewed
  RandomSource random;    // empty: the system's generator
};

// What a request needs of the link: the channel alone (discovery, CreateSession), the channel and
// the session's token while the session is set up or closed, or the session in use.
enum class Gate { kNoSession, kSetUp, kSession };

common::Error NotConnected();

// Bytes read from the socket and not yet taken as whole messages. It belongs to whoever reads the
// socket (the reader's role in channel.hpp), not to the lock of the session.
class ReceiveBuffer {
 public:
  // Empties it; it holds `capacity` bytes, at least one whole chunk.
  void Reset(size_t capacity);
  // Where the next bytes read go, and how many came.
  std::span<uint8_t> Space() { return std::span(data_).subspan(end_); }
  void Commit(size_t n) { end_ += n; }
  std::span<uint8_t> Held() { return std::span(data_).subspan(start_, end_ - start_); }
  void Consume(size_t n) { start_ += n; }
  // Moves what is held to the front.
  void Compact();

 private:
  Bytes data_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// A change of the state reported to the application, with the failure that caused it.
struct StateReport {
  ConnectionState state;
  std::optional<common::Error> cause;
};

// The link's one state machine: where the connection stands, what may go over it, and what the
// application is told (Reported(), the client's ConnectionState). The connector sets up,
// re-establishes and closes the link (Begin, Dialed, SessionActivated, ConnectFailed, Retry,
// RequestClose, Closed); the channel's own bytes, its time-outs and the driver's socket move it on
// (OnReceived, Tick, Fail).
//
//   kIdle --Begin(Connect)--> kPreparing --Dialed--> kHello --Acknowledge--> kOpening
//   kOpening --token issued--> kActivating --SessionActivated--> kInUse
//   kPreparing..kInUse --failure, CloseChannel--> kLost --Begin(retry)--> kPreparing
//   kPreparing..kLost --Retry (an attempt failed)--> kLost
//   kPreparing..kLost --ConnectFailed--> kIdle
//   kPreparing..kLost --RequestClose--> kClosing --Closed--> kIdle
//
//   state        on the wire                          reported to the application
//   kIdle        nothing                              Disconnected
//   kPreparing   an attempt begins: endpoints asked   Connecting after Connect; later, while
//                for again, the server checked, the   reconnecting, it stays Reconnecting
//                socket connecting
//   kHello       Hello, awaiting the Acknowledge      as kPreparing
//   kOpening     OpenSecureChannel (issue)            as kPreparing
//   kActivating  the channel is open: requests of     as kPreparing
//                Gate kNoSession and kSetUp
//   kInUse       every request                        Connected
//   kLost        nothing: waiting for the next        Reconnecting (Connecting when Connect's
//                attempt, or for Connect to fail      attempt lost it, until the next report)
//   kClosing     CloseSession and CloseSecureChannel  what it was, until Closed: Disconnected
//                while the channel is still up
//
// A failure is an Error message, a chunk or message the codec refuses, a failed or refused
// renewal, the socket failing, no bytes at all for a whole request time-out while a request
// waits, or a session the server no longer knows (the driver's Fail). A failure in kInUse
// reports Reconnecting with its cause; in the set-up states the attempt's failure is reported
// instead (Retry, ConnectFailed); Close cuts a set-up short. Renewing the token (at 75 % of its
// lifetime, by whoever sends or ticks when it is due) is no state of its own: requests go on
// meanwhile, and the previous token's keys stay until it expires.
class ChannelSession {
 public:
  enum class State {
    kIdle,
    kPreparing,
    kHello,
    kOpening,
    kActivating,
    kInUse,
    kLost,
    kClosing,
  };

  // Where a request's response goes.
  class Waiter {
   public:
    // The response body (encoding id onward; the waiter may swap it out, it stays valid until the
    // next call of the session) or the request's failure. Called once.
    virtual void Done(common::Result<Bytes*> response) = 0;

   protected:
    ~Waiter() = default;
  };

  explicit ChannelSession(ChannelSettings settings);

  State GetState() const { return state_; }
  ConnectionState Reported() const { return reported_; }
  // The token is issued and the channel neither failed nor closed since.
  bool ChannelUp() const { return channelUp_; }
  // Whether the socket is still wanted: the channel is being set up, in use or being closed.
  bool Live() const;
  // The changes of the reported state since the last call, in order.
  void TakeReports(std::vector<StateReport>& out);
  // The failure that ended a channel in use, once.
  std::optional<common::Error> TakeLoss();
  // The failure the last channel ended with.
  const std::optional<common::Error>& Failure() const { return failure_; }

  // ---- the link's life
  // Starts an attempt: Connect's (from kIdle) or a reconnection's (from kLost).
  common::Result<void> Begin(bool connect);
  // The socket of the attempt is connected to `endpointUrl`: a fresh channel under `policy` sends
  // its Hello. Fails (and the channel with it) when the policy's keys cannot be set up.
  common::Result<void> Dialed(std::string_view endpointUrl, std::shared_ptr<SecurityPolicy> policy,
                              common::SteadyClock::time_point now);
  // The token of the session that requests behind kSetUp and kSession carry; nullopt: none.
  void SetSessionToken(std::optional<NodeId> token) { sessionToken_ = std::move(token); }
  // The session is active: false, and nothing changes, unless the attempt's channel is still up.
  bool SessionActivated();
  // The attempt of Connect failed with `cause`; nothing when Close came first.
  void ConnectFailed(const common::Error& cause);
  // A reconnection's attempt failed; the next one follows later. Nothing when Close came first.
  void Retry(const common::Error& cause);
  // Close: a set-up under way is cut short; a channel in use stays up for the session's close.
  void RequestClose();
  // Close is done.
  void Closed();

  // ---- the channel
  // What the request at `gate` may go out with now, and into `token` the session's token.
  common::Result<void> Admit(Gate gate, NodeId* token) const;
  // Encodes one request message (encoding id, header, fields) into Output() and registers
  // `waiter` for its response until `deadline`; its request id. Renews the token first when that
  // is due. A request above the server's limits fails alone; any other failure fails the channel.
  common::Result<uint32_t> Send(std::span<const uint8_t> message,
                                common::SteadyClock::time_point deadline, Waiter* waiter,
                                common::SteadyClock::time_point now);
  // The waiter of `requestId` gave up; false when it was not waiting any more.
  bool Forget(uint32_t requestId);
  // Every whole message in `rx`. An error: the channel failed with it.
  common::Result<void> OnReceived(ReceiveBuffer& rx, common::SteadyClock::time_point now);
  // Fails the requests whose deadline has passed, and the channel when the server has sent
  // nothing at all for a whole request time-out; renews the token when it is due.
  void Tick(common::SteadyClock::time_point now);
  // The next time Tick has something to do.
  common::SteadyClock::time_point NextDeadline() const;
  // The channel fails: every request waiting fails with `why`.
  void Fail(const common::Error& why);
  // CloseSecureChannel into Output() while the channel is up; every request waiting fails.
  void CloseChannel();
  // Bytes to write to the socket; the driver erases what it wrote.
  Bytes& Output() { return out_; }
  // The size of the receive buffer the channel needs.
  size_t ReceiveCapacity() const;
  bool WaitingFor(uint32_t requestId) const;

 private:
  enum class Kind { kRequest, kOpen, kRenew };
  struct Pending {
    uint32_t requestId;
    common::SteadyClock::time_point deadline;
    Waiter* waiter;  // kRequest only
    Kind kind;
  };

  common::Result<void> handleMessage(std::span<uint8_t> message,
                                     common::SteadyClock::time_point now);
  common::Result<void> handleAcknowledge(std::span<const uint8_t> message);
  common::Result<void> sendOpen(bool renew, common::SteadyClock::time_point now);
  // The token of an OpenSecureChannel response; an error fails the channel.
  common::Result<void> handleOpen(std::span<const uint8_t> body, bool renew,
                                  common::SteadyClock::time_point now);
  std::chrono::milliseconds grantedLifetime(uint32_t revisedMs) const;
  common::Result<void> renewIfDue(common::SteadyClock::time_point now);
  void expire(common::SteadyClock::time_point now);
  // Completes and removes every pending request with `why`.
  void failPending(const common::Error& why);
  uint32_t nextRequestId();
  void report(ConnectionState state, std::optional<common::Error> cause);
  bool settingUp() const;

  ChannelSettings settings_;
  State state_ = State::kIdle;
  ConnectionState reported_ = ConnectionState::Disconnected;
  std::vector<StateReport> reports_;
  std::optional<common::Error> lost_;
  std::optional<common::Error> failure_;
  std::optional<NodeId> sessionToken_;

  // The channel of the current attempt.
  std::string endpointUrl_;
  std::shared_ptr<SecurityPolicy> policy_;
  std::optional<ChannelCodec> codec_;
  bool channelUp_ = false;
  size_t maxChunk_ = 0;
  Bytes out_;
  Bytes scratch_;
  std::vector<Pending> pending_;
  uint32_t lastRequestId_ = 0;
  uint32_t requestHandle_ = 0;
  std::string clientNonce_;
  common::SteadyClock::time_point lastReceive_{};
  common::SteadyClock::time_point tokenIssuedAt_{};
  std::chrono::milliseconds tokenLifetime_{0};
  common::SteadyClock::time_point renewDue_ = common::SteadyClock::time_point::max();
  bool renewing_ = false;
  // When the previous token's keys go, after a renewal.
  std::optional<common::SteadyClock::time_point> dropPrevious_;
};

}  // namespace opcua
