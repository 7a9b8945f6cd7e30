// Feeds a channel session the bytes a hostile server would send after the client's Hello, in
// pieces whose size the first byte picks, while the clock moves on a second per piece: framing
// and its bounds, the Acknowledge, the token's issue and renewal, responses for the requests
// waiting (sent once the channel is open), their deadlines. Nothing may crash; every request is
// answered or failed exactly once; a failed channel asks for no socket, holds no request and
// sends nothing more.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/clock.hpp"
#include "opcua/channel_session.hpp"
#include "opcua/services.hpp"

namespace {

using namespace opcua;
using namespace std::chrono_literals;

struct Counted final : ChannelSession::Waiter {
  void Done(common::Result<Bytes*> r) override {
    if (r) (void)DecodeResponse<ReadResponse>(*r.value());
    ++calls;
  }
  bool waiting = false;  // its request went out
  int calls = 0;
};

Bytes ReadRequestMessage() {
  ReadRequest req;
  req.nodesToRead.push_back(ReadValueId{NodeId(1, 5u), kAttributeValue, {}, {}});
  Bytes out;
  Encoder e(out);
  EncodeMessage(e, req);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] == 0 ? size : data[0];
  std::span<const uint8_t> stream(data + 1, size - 1);

  ChannelSettings settings;
  settings.limits.receiveBufferSize = 8192;
  settings.limits.maxMessageSize = 1 << 16;
  settings.limits.maxChunkCount = 16;
  settings.requestTimeout = 3s;
  settings.requestedLifetimeMs = 20000;
  settings.minTokenLifetime = 4s;
  ChannelSession session(settings);
  ReceiveBuffer rx;
  rx.Reset(session.ReceiveCapacity());
  common::SteadyClock::time_point now = common::SteadyClock::time_point{} + 1000h;
  if (!session.Begin(true) ||
      !session.Dialed("opc.tcp://fuzz:4840", MakeSecurityPolicyNone(), now)) {
    __builtin_trap();
  }
  session.Output().clear();

  std::vector<Counted> waiters(3);
  const Bytes request = ReadRequestMessage();
  bool sent = false;  // the requests, once the channel opened
  size_t at = 0;
  while (at < stream.size() && session.Live()) {
    auto space = rx.Space();
    if (space.empty()) __builtin_trap();  // a whole chunk always fits
    const size_t n = std::min({piece, stream.size() - at, space.size()});
    std::copy_n(stream.begin() + static_cast<ptrdiff_t>(at), n, space.begin());
    rx.Commit(n);
    at += n;
    (void)session.OnReceived(rx, now);
    if (!sent && session.GetState() == ChannelSession::State::kActivating) {
      session.SetSessionToken(NodeId(1, 1000u));
      (void)session.SessionActivated();
      for (auto& w : waiters) w.waiting = session.Send(request, now + 3s, &w, now).has_value();
      sent = true;
    }
    now += 1s;
    session.Tick(now);
    session.Output().clear();
  }
  // Whatever is left waiting fails with the channel.
  session.Fail(common::Errorf("end of input"));
  for (const auto& w : waiters) {
    if (w.calls != (w.waiting ? 1 : 0)) __builtin_trap();
  }
  if (session.Live() || !session.Output().empty() ||
      session.NextDeadline() != common::SteadyClock::time_point::max()) {
    __builtin_trap();
  }
  return 0;
}
