// The channel session without a socket: the link's state machine, the channel's set-up, the
// requests' routing and deadlines, and the renewal with its switch-over of tokens, driven byte by
// byte and with a clock of the test's own.
#include "opcua/channel_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "opcua/services.hpp"
#include "opcua/status_codes.hpp"

namespace opcua {
namespace {

using namespace std::chrono_literals;
using State = ChannelSession::State;
using ::testing::HasSubstr;

const std::string kUrl = "opc.tcp://plc:4840/ua";
const common::SteadyClock::time_point t0 = common::SteadyClock::time_point{} + 1000h;

uint32_t U32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// One message the client wrote.
struct Sent {
  std::string type;
  uint32_t tokenId = 0;  // of a MSG
  uint32_t requestId = 0;
  Bytes body;
};

// Takes what the session wrote out, as messages.
std::vector<Sent> TakeSent(ChannelSession& s) {
  std::vector<Sent> out;
  Bytes& bytes = s.Output();
  size_t at = 0;
  while (at < bytes.size()) {
    auto size = NextMessageSize(std::span<const uint8_t>(bytes).subspan(at), 1 << 20);
    if (!size || !size.value()) break;
    auto m = std::span<const uint8_t>(bytes).subspan(at, *size.value());
    at += m.size();
    Sent sent;
    sent.type = std::string(reinterpret_cast<const char*>(m.data()), 3);
    size_t seq = 0;
    if (sent.type == "OPN") {
      Decoder d(m.subspan(12));
      d.String();
      d.ByteString();
      d.ByteString();
      seq = 12 + d.Position();
    } else if (sent.type == "MSG" || sent.type == "CLO") {
      sent.tokenId = U32(m, 12);
      seq = 16;
    }
    if (seq != 0) {
      sent.requestId = U32(m, seq + 4);
      sent.body.assign(m.begin() + static_cast<ptrdiff_t>(seq + 8), m.end());
    }
    out.push_back(std::move(sent));
  }
  bytes.clear();
  return out;
}

// The server's end of a channel with policy None.
class Server {
 public:
  Server() : policy_(MakeSecurityPolicyNone()), codec_(policy_, ChunkLimits{}) {
    (void)codec_.Init();
    codec_.SetChannelId(7);
  }

  static Bytes Ack(uint32_t sendBufferSize = 65536, uint32_t receiveBufferSize = 65536) {
    return EncodeAcknowledge(AcknowledgeMessage{0, receiveBufferSize, sendBufferSize, 0, 0});
  }
  static Bytes Error(StatusCode code, const std::string& reason) {
    return EncodeError(ErrorMessage{code, reason});
  }

  // The answer to an OpenSecureChannel request. The server sends under the new token at once,
  // or (`switchNow` false) under the previous one until SwitchToken, as when it answers older
  // requests under the token they came with.
  Bytes Open(uint32_t requestId, uint32_t lifetimeMs, size_t nonceLength = 0,
             uint32_t channelId = 7, bool switchNow = true) {
    OpenSecureChannelResponse resp;
    resp.securityToken.channelId = channelId;
    resp.securityToken.tokenId = ++token_;
    resp.securityToken.revisedLifetime = lifetimeMs;
    resp.serverNonce.data.assign(nonceLength, 's');
    Bytes out = encode(MessageType::Open, requestId, resp);
    if (switchNow) SwitchToken();
    return out;
  }
  void SwitchToken() { codec_.InstallToken(token_, policy_->SymmetricKeys("", "").value()); }
  template <class T>
  Bytes Respond(uint32_t requestId, const T& response) {
    return encode(MessageType::Message, requestId, response);
  }
  Bytes Read(uint32_t requestId, int16_t value) {
    ReadResponse resp;
    DataValue dv;
    dv.value = Variant(value);
    resp.results.push_back(dv);
    return Respond(requestId, resp);
  }

 private:
  template <class T>
  Bytes encode(MessageType type, uint32_t requestId, const T& response) {
    Bytes body, out;
    Encoder e(body);
    EncodeMessage(e, response);
    EXPECT_TRUE(codec_.Encode(type, requestId, body, out));
    return out;
  }

  std::shared_ptr<SecurityPolicy> policy_;
  ChannelCodec codec_;
  uint32_t token_ = 0;
};

// A request's waiter that keeps what it was given.
struct Catcher final : ChannelSession::Waiter {
  void Done(common::Result<Bytes*> r) override {
    ++calls;
    if (r) {
      body = *r.value();
    } else {
      error = r.error();
    }
  }
  int calls = 0;
  std::optional<Bytes> body;
  std::optional<common::Error> error;
};

ChannelSettings Settings() {
  ChannelSettings s;
  s.requestTimeout = 1000ms;
  s.requestedLifetimeMs = 60000;
  s.minTokenLifetime = 10000ms;
  return s;
}

Bytes ReadMessage() {
  ReadRequest req;
  req.nodesToRead.push_back(ReadValueId{NodeId(1, 5u), kAttributeValue, {}, {}});
  Bytes out;
  Encoder e(out);
  EncodeMessage(e, req);
  return out;
}

// A session and its server, with the steps of the tests.
struct Link {
  explicit Link(ChannelSettings settings = Settings()) : session(std::move(settings)) {
    rx.Reset(session.ReceiveCapacity());
  }

  // The server's bytes arrive, in one piece or in pieces of `piece` bytes.
  common::Result<void> Receive(const Bytes& bytes, common::SteadyClock::time_point now,
                               size_t piece = 0) {
    if (piece == 0) piece = bytes.size();
    common::Result<void> r = common::Ok();
    for (size_t at = 0; at < bytes.size() && r; at += piece) {
      const size_t n = std::min(piece, bytes.size() - at);
      std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(at), n, rx.Space().begin());
      rx.Commit(n);
      r = session.OnReceived(rx, now);
    }
    return r;
  }

  // Begin, Dialed, Acknowledge, OpenSecureChannel: the channel is open.
  void Open(common::SteadyClock::time_point now = t0, uint32_t lifetimeMs = 60000) {
    ASSERT_TRUE(session.Begin(true));
    ASSERT_TRUE(session.Dialed(kUrl, MakeSecurityPolicyNone(), now));
    ASSERT_EQ(TakeSent(session).at(0).type, "HEL");
    ASSERT_TRUE(Receive(Server::Ack(), now));
    auto opn = TakeSent(session);
    ASSERT_EQ(opn.size(), 1u);
    ASSERT_EQ(opn[0].type, "OPN");
    ASSERT_TRUE(Receive(server.Open(opn[0].requestId, lifetimeMs), now));
    ASSERT_EQ(session.GetState(), State::kActivating);
  }
  void InUse(common::SteadyClock::time_point now = t0, uint32_t lifetimeMs = 60000) {
    Open(now, lifetimeMs);
    session.SetSessionToken(NodeId(1, 1000u));
    ASSERT_TRUE(session.SessionActivated());
  }
  std::vector<StateReport> Reports() {
    std::vector<StateReport> out;
    session.TakeReports(out);
    return out;
  }

  ChannelSession session;
  Server server;
  ReceiveBuffer rx;
};

std::string Describe(const std::vector<StateReport>& reports) {
  std::string out;
  for (const auto& r : reports) {
    if (!out.empty()) out += ", ";
    out += ToString(r.state);
    if (r.cause) out += "(" + r.cause->Text() + ")";
  }
  return out;
}

TEST(ChannelSession, OpensStepByStepAndGatesRequestsByState) {
  Link link;
  auto& s = link.session;
  EXPECT_FALSE(s.Admit(Gate::kNoSession, nullptr));
  ASSERT_TRUE(s.Begin(true));
  EXPECT_EQ(s.GetState(), State::kPreparing);
  ASSERT_TRUE(s.Dialed(kUrl, MakeSecurityPolicyNone(), t0));
  EXPECT_EQ(s.GetState(), State::kHello);
  auto hello = DecodeHello(s.Output());
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello.value().endpointUrl, kUrl);
  EXPECT_EQ(hello.value().receiveBufferSize, TransportLimits{}.receiveBufferSize);
  ASSERT_EQ(TakeSent(s).size(), 1u);
  // Nothing goes out before the channel is open.
  EXPECT_FALSE(s.Admit(Gate::kNoSession, nullptr));
  EXPECT_EQ(StatusOf(s.Send(ReadMessage(), t0 + 1s, nullptr, t0).error()),
            status::BadServerNotConnected);

  ASSERT_TRUE(link.Receive(Server::Ack(), t0));
  EXPECT_EQ(s.GetState(), State::kOpening);
  auto opn = TakeSent(s);
  ASSERT_EQ(opn.size(), 1u);
  auto open = DecodeRequest<OpenSecureChannelRequest>(opn[0].body);
  ASSERT_TRUE(open);
  EXPECT_EQ(open.value().requestType, SecurityTokenRequestType::Issue);
  EXPECT_EQ(open.value().requestedLifetime, 60000u);

  ASSERT_TRUE(link.Receive(link.server.Open(opn[0].requestId, 60000), t0));
  EXPECT_EQ(s.GetState(), State::kActivating);
  EXPECT_TRUE(s.ChannelUp());
  // Discovery and the session's set-up go out; the application's requests wait for the session.
  EXPECT_TRUE(s.Admit(Gate::kNoSession, nullptr));
  EXPECT_TRUE(s.Admit(Gate::kSetUp, nullptr));
  EXPECT_EQ(StatusOf(s.Admit(Gate::kSession, nullptr).error()), status::BadServerNotConnected);

  s.SetSessionToken(NodeId(1, 1000u));
  ASSERT_TRUE(s.SessionActivated());
  EXPECT_EQ(s.GetState(), State::kInUse);
  NodeId token;
  ASSERT_TRUE(s.Admit(Gate::kSession, &token));
  EXPECT_EQ(token, NodeId(1, 1000u));
  NodeId none;
  ASSERT_TRUE(s.Admit(Gate::kNoSession, &none));
  EXPECT_EQ(none, NodeId());
  EXPECT_EQ(Describe(link.Reports()), "connecting, connected");
}

// The failures of a channel being set up: each ends the attempt with its own status and text,
// and leaves nothing to send; the attempt's failure is reported by the connector, not here.
TEST(ChannelSession, SetUpFailures) {
  struct Case {
    const char* name;
    // What the server sends after the Hello; "ack" first unless the case says otherwise.
    std::function<Bytes(Server&, uint32_t openRequestId)> reply;
    bool ackFirst;
    StatusCode status;
    const char* text;
    std::chrono::milliseconds later{0};  // a Tick this long after the Hello instead
  };
  const Case cases[] = {
      {"an Error message instead of the Acknowledge",
       [](Server&, uint32_t) { return Server::Error(status::BadTcpEndpointUrlInvalid, "nope"); },
       false, status::BadTcpEndpointUrlInvalid, "server error \"nope\""},
      {"another message instead of the Acknowledge",
       [](Server& sv, uint32_t) { return sv.Open(1, 60000); }, false,
       status::BadTcpMessageTypeInvalid, "expected Acknowledge"},
      {"server buffers below the minimum",
       [](Server&, uint32_t) { return Server::Ack(65536, 1024); }, false,
       status::BadTcpInternalError, "below the minimum"},
      {"a server send buffer above what was offered",
       [](Server&, uint32_t) { return Server::Ack(1 << 20); }, false, status::BadTcpInternalError,
       "exceeds our receive buffer"},
      {"a nonce under policy None", [](Server& sv, uint32_t id) { return sv.Open(id, 60000, 32); },
       true, status::BadNonceInvalid, "server nonce of 32 bytes"},
      {"an Error message instead of the token",
       [](Server&, uint32_t) { return Server::Error(status::BadSecurityChecksFailed, "no"); }, true,
       status::BadSecurityChecksFailed, "server error \"no\""},
      {"a chunk above the agreed size",
       [](Server&, uint32_t) {
         Bytes big = Server::Ack(8192);
         Bytes chunk =
             EncodeError(ErrorMessage{status::BadTcpInternalError, std::string(9000, 'x')});
         big.insert(big.end(), chunk.begin(), chunk.end());
         return big;
       },
       false, status::BadTcpMessageTooLarge, "exceeds the limit of 8192"},
      {"no answer to OpenSecureChannel", nullptr, true, status::BadTimeout,
       "opening the secure channel failed: no answer from the server", 1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    auto& s = link.session;
    ASSERT_TRUE(s.Begin(true));
    ASSERT_TRUE(s.Dialed(kUrl, MakeSecurityPolicyNone(), t0));
    TakeSent(s);
    uint32_t openId = 0;
    if (c.ackFirst) {
      ASSERT_TRUE(link.Receive(Server::Ack(), t0));
      openId = TakeSent(s).at(0).requestId;
    }
    common::Result<void> r = common::Ok();
    if (c.reply) {
      r = link.Receive(c.reply(link.server, openId), t0);
      ASSERT_FALSE(r);
    } else {
      s.Tick(t0 + c.later);
    }
    EXPECT_EQ(s.GetState(), State::kLost);
    EXPECT_FALSE(s.Live());
    ASSERT_TRUE(s.Failure());
    EXPECT_EQ(StatusOf(*s.Failure()), c.status) << *s.Failure();
    EXPECT_THAT(s.Failure()->Text(), HasSubstr(c.text));
    EXPECT_TRUE(s.Output().empty());
    EXPECT_EQ(Describe(link.Reports()), "connecting");
    EXPECT_FALSE(s.TakeLoss());
  }
}

// Responses reach their own waiter however the bytes come: in pieces, several at once, aborted,
// or after their waiter has gone.
TEST(ChannelSession, ResponsesReachTheirWaiters) {
  struct Case {
    const char* name;
    size_t piece;  // bytes per receive; 0: all at once
    bool reversed;
  };
  for (const Case& c : {Case{"at once", 0, false}, Case{"in pieces of 7 bytes", 7, false},
                        Case{"byte by byte, answered in reverse", 1, true}}) {
    SCOPED_TRACE(c.name);
    Link link;
    link.InUse();
    auto& s = link.session;
    Catcher a, b, gone;
    auto ida = s.Send(ReadMessage(), t0 + 1s, &a, t0);
    auto idb = s.Send(ReadMessage(), t0 + 1s, &b, t0);
    auto idg = s.Send(ReadMessage(), t0 + 1s, &gone, t0);
    ASSERT_TRUE(ida && idb && idg);
    auto sent = TakeSent(s);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].requestId, ida.value());
    EXPECT_TRUE(s.Forget(idg.value()));
    EXPECT_FALSE(s.Forget(idg.value()));
    Bytes both = link.server.Read(c.reversed ? idb.value() : ida.value(), c.reversed ? 2 : 1);
    Bytes late = link.server.Read(idg.value(), 3);
    Bytes second = link.server.Read(c.reversed ? ida.value() : idb.value(), c.reversed ? 1 : 2);
    both.insert(both.end(), late.begin(), late.end());
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(link.Receive(both, t0, c.piece));
    for (auto [waiter, value] : {std::pair{&a, 1}, std::pair{&b, 2}}) {
      ASSERT_EQ(waiter->calls, 1);
      ASSERT_TRUE(waiter->body);
      auto resp = DecodeResponse<ReadResponse>(*waiter->body);
      ASSERT_TRUE(resp);
      EXPECT_EQ(*resp.value().results.at(0).value->Get<int16_t>(), value);
    }
    EXPECT_EQ(gone.calls, 0);
    EXPECT_EQ(s.GetState(), State::kInUse);
  }
}

TEST(ChannelSession, DeadlinesFailTheRequestOrTheSilentChannel) {
  struct Case {
    const char* name;
    bool serverSpoke;  // within the time-out before the deadline
    const char* text;
    bool channelFails;
  };
  for (const Case& c : {Case{"the server spoke meanwhile", true, "request timed out", false},
                        Case{"the server was silent", false, "no answer from the server", true}}) {
    SCOPED_TRACE(c.name);
    Link link;
    link.InUse();
    auto& s = link.session;
    link.Reports();
    Catcher slow, other;
    const common::SteadyClock::time_point sent = t0 + 5s;
    auto id = s.Send(ReadMessage(), sent + 1s, &slow, sent);
    auto otherId = s.Send(ReadMessage(), sent + 3s, &other, sent);
    ASSERT_TRUE(id && otherId);
    TakeSent(s);
    EXPECT_EQ(s.NextDeadline(), sent + 1s);
    if (c.serverSpoke) {
      ASSERT_TRUE(link.Receive(link.server.Read(otherId.value(), 1), sent + 500ms));
      ASSERT_EQ(other.calls, 1);
    }
    s.Tick(sent + 999ms);
    EXPECT_EQ(slow.calls, 0);
    s.Tick(sent + 1s);
    ASSERT_EQ(slow.calls, 1);
    ASSERT_TRUE(slow.error);
    EXPECT_EQ(StatusOf(*slow.error), status::BadTimeout);
    EXPECT_THAT(slow.error->Text(), HasSubstr(c.text));
    // A response after its request timed out finds nobody waiting.
    if (!c.channelFails) {
      ASSERT_TRUE(link.Receive(link.server.Read(id.value(), 1), sent + 1100ms));
      EXPECT_EQ(slow.calls, 1);
      EXPECT_EQ(s.GetState(), State::kInUse);
      EXPECT_TRUE(link.Reports().empty());
      continue;
    }
    EXPECT_EQ(s.GetState(), State::kLost);
    // Every other request fails with it; the loss is reported and handed to the connector once.
    ASSERT_EQ(other.calls, 1);
    EXPECT_THAT(other.error->Text(), HasSubstr("no answer from the server"));
    EXPECT_THAT(Describe(link.Reports()),
                ::testing::StartsWith("reconnecting(no answer from the server"));
    EXPECT_TRUE(s.TakeLoss());
    EXPECT_FALSE(s.TakeLoss());
  }
}

// The token is renewed at 75 % of its lifetime by the next request (or tick) after that; the
// server's messages under the previous token still count until it expires, not after.
TEST(ChannelSession, RenewalSwitchesTokensAndKeepsThePreviousUntilItExpires) {
  Link link;
  link.InUse(t0, 20000);  // issued at t0 for 20 s: renewed after 15 s, gone after 25 s
  auto& s = link.session;
  EXPECT_EQ(s.NextDeadline(), t0 + 15s);
  const common::SteadyClock::time_point later = t0 + 60s;
  Catcher a, b, c, d;
  ASSERT_TRUE(s.Send(ReadMessage(), later, &a, t0 + 14s));
  auto sent = TakeSent(s);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tokenId, 1u);
  const uint32_t ida = sent[0].requestId;

  // Due: the request goes out behind the renewal, still under the current token.
  ASSERT_TRUE(s.Send(ReadMessage(), later, &b, t0 + 15s));
  sent = TakeSent(s);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[0].type, "OPN");
  auto renew = DecodeRequest<OpenSecureChannelRequest>(sent[0].body);
  ASSERT_TRUE(renew);
  EXPECT_EQ(renew.value().requestType, SecurityTokenRequestType::Renew);
  EXPECT_EQ(sent[1].tokenId, 1u);
  const uint32_t renewal = sent[0].requestId;
  const uint32_t idb = sent[1].requestId;
  // One renewal at a time.
  ASSERT_TRUE(s.Send(ReadMessage(), later, &c, t0 + 15500ms));
  sent = TakeSent(s);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, "MSG");

  // Token 2 is issued; the server still answers under token 1 for a while.
  ASSERT_TRUE(link.Receive(link.server.Open(renewal, 20000, 0, 7, false), t0 + 16s));
  ASSERT_TRUE(s.Send(ReadMessage(), later, &d, t0 + 16s));
  sent = TakeSent(s);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tokenId, 2u);
  EXPECT_EQ(s.NextDeadline(), t0 + 16s + 15s);
  ASSERT_TRUE(link.Receive(link.server.Read(ida, 1), t0 + 24s));
  EXPECT_EQ(a.calls, 1);
  EXPECT_TRUE(a.body);

  // Expired: a message under token 1 no longer opens, and the channel is done.
  EXPECT_FALSE(link.Receive(link.server.Read(idb, 2), t0 + 25s));
  EXPECT_EQ(s.GetState(), State::kLost);
  ASSERT_EQ(b.calls, 1);
  EXPECT_TRUE(b.error);
}

TEST(ChannelSession, TokenLifetimeTakenFromTheServerWithinItsFloor) {
  struct Case {
    uint32_t granted;  // ms
    std::chrono::milliseconds renewedAfter;
  };
  // The floor is 10 s; 0 means what was asked for (60 s).
  for (const Case& c : {Case{20000, 15s}, Case{1, 7500ms}, Case{0, 45s}}) {
    SCOPED_TRACE(c.granted);
    Link link;
    link.InUse(t0, c.granted);
    EXPECT_EQ(link.session.NextDeadline(), t0 + c.renewedAfter);
  }
}

TEST(ChannelSession, RenewalAnsweredForAnotherChannelFailsTheChannel) {
  Link link;
  link.InUse(t0, 20000);
  auto& s = link.session;
  s.Tick(t0 + 15s);
  auto sent = TakeSent(s);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].type, "OPN");
  auto r = link.Receive(link.server.Open(sent[0].requestId, 20000, 0, 99), t0 + 15s);
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), status::BadSecureChannelIdInvalid);
  EXPECT_EQ(s.GetState(), State::kLost);
  EXPECT_TRUE(s.TakeLoss());
}

// The link's life, as the connector drives it: which state follows each step, and what the
// application is told.
TEST(ChannelSession, LinkStateMachine) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    State state;
    const char* reports;
  };
  const Case cases[] = {
      {"connect", {"begin", "open", "activate"}, State::kInUse, "connecting, connected"},
      {"connect fails",
       {"begin", "open", "fail", "connect failed"},
       State::kIdle,
       "connecting, disconnected(connecting failed)"},
      {"connect fails before the socket",
       {"begin", "connect failed"},
       State::kIdle,
       "connecting, disconnected(connecting failed)"},
      {"lost in use, one failed attempt, back",
       {"begin", "open", "activate", "fail", "retry begin", "retry failed", "retry begin", "open",
        "activate"},
       State::kInUse,
       "connecting, connected, reconnecting(gone), reconnecting(attempt failed), connected"},
      {"lost in the moment before activation: no session up",
       {"begin", "open", "fail", "activate"},
       State::kLost,
       "connecting"},
      {"close in use",
       {"begin", "open", "activate", "close", "close channel", "closed"},
       State::kIdle,
       "connecting, connected, disconnected"},
      {"close cuts a set-up short",
       {"begin", "open", "close", "connect failed", "closed"},
       State::kIdle,
       "connecting, disconnected"},
      {"close while reconnecting",
       {"begin", "open", "activate", "fail", "close", "closed"},
       State::kIdle,
       "connecting, connected, reconnecting(gone), disconnected"},
      {"close when idle", {"close", "closed"}, State::kIdle, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    auto& s = link.session;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step);
      if (step == "begin") {
        ASSERT_TRUE(s.Begin(true));
      } else if (step == "retry begin") {
        ASSERT_TRUE(s.Begin(false));
      } else if (step == "open") {
        ASSERT_TRUE(s.Dialed(kUrl, MakeSecurityPolicyNone(), t0));
        TakeSent(s);
        ASSERT_TRUE(link.Receive(Server::Ack(), t0));
        ASSERT_TRUE(link.Receive(link.server.Open(TakeSent(s).at(0).requestId, 60000), t0));
      } else if (step == "activate") {
        s.SessionActivated();
      } else if (step == "fail") {
        s.Fail(common::Errorf("gone"));
      } else if (step == "connect failed") {
        s.ConnectFailed(common::Errorf("connecting failed"));
      } else if (step == "retry failed") {
        s.Retry(common::Errorf("attempt failed"));
      } else if (step == "close") {
        s.RequestClose();
        if (s.GetState() != State::kIdle) {
          EXPECT_EQ(s.GetState(), State::kClosing);
          EXPECT_FALSE(s.Admit(Gate::kSession, nullptr));
        }
      } else if (step == "close channel") {
        // The session's close still goes out; then the channel's.
        EXPECT_TRUE(s.Admit(Gate::kSetUp, nullptr));
        s.CloseChannel();
        auto sent = TakeSent(s);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type, "CLO");
      } else if (step == "closed") {
        s.Closed();
      }
    }
    EXPECT_EQ(s.GetState(), c.state);
    EXPECT_EQ(Describe(link.Reports()), c.reports);
  }
}

TEST(ChannelSession, BeginIsRefusedWhileConnectedOrClosing) {
  Link link;
  link.InUse();
  auto& s = link.session;
  EXPECT_THAT(s.Begin(true).error().Text(), HasSubstr("already connected"));
  EXPECT_THAT(s.Begin(false).error().Text(), HasSubstr("client is closing"));
  s.RequestClose();
  EXPECT_THAT(s.Begin(true).error().Text(), HasSubstr("client is closing"));
}

TEST(ChannelSession, FailureFailsEveryWaitingRequestOnce) {
  Link link;
  link.InUse();
  auto& s = link.session;
  std::vector<Catcher> waiters(5);
  for (auto& w : waiters) ASSERT_TRUE(s.Send(ReadMessage(), t0 + 1s, &w, t0));
  s.Fail(StatusError(status::BadConnectionClosed, "connection closed by the server"));
  for (auto& w : waiters) {
    ASSERT_EQ(w.calls, 1);
    EXPECT_EQ(StatusOf(*w.error), status::BadConnectionClosed);
  }
  EXPECT_TRUE(s.Output().empty());
  EXPECT_EQ(s.NextDeadline(), common::SteadyClock::time_point::max());
  // Once failed, more bytes change nothing and nobody is called again.
  EXPECT_FALSE(link.Receive(link.server.Read(1, 1), t0));
  s.Fail(common::Errorf("again"));
  for (auto& w : waiters) EXPECT_EQ(w.calls, 1);
}

}  // namespace
}  // namespace opcua
