#pragma once
// The blocking calls: a thread other than the network loop's sends one service request over a
// channel and waits for its response (channel.hpp: it reads the socket itself unless another
// thread does). The request is encoded on the calling thread, into buffers of its own that keep
// their capacity from one request to the next.
// Thread-safety: any thread but the loop's, several at once.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/result.hpp"
#include "opcua/channel.hpp"
#include "opcua/services.hpp"

namespace common::concurrency {
class Loop;
}

namespace opcua {

class Requester {
 public:
  // `channel` is the client's; `loop`, when given, the network loop whose thread must not call.
  Requester(common::concurrency::Loop* loop, Channel& channel, std::chrono::milliseconds timeout)
      : loop_(loop), channel_(channel), timeout_(timeout) {}

  // Over the client's channel. A session the server no longer knows (in a request behind
  // Gate::kSession) breaks that channel, so that reconnecting rebuilds the session.
  template <class Resp, class Req>
  common::Result<Resp> Call(Req& req, Gate gate) {
    return CallOn<Resp>(channel_, req, gate);
  }

  // Over `channel`, the client's or one of its own (endpoint discovery).
  template <class Resp, class Req>
  common::Result<Resp> CallOn(Channel& channel, Req& req, Gate gate = Gate::kNoSession) {
    if (onLoopThread()) return onLoopError();
    GW_TRYV(
        channel.Admit(gate, gate == Gate::kNoSession ? nullptr : &req.header.authenticationToken));
    stamp(req.header);
    Bytes& tx = requestBuffer();
    tx.clear();
    Encoder e(tx);
    EncodeMessage(e, req);
    uint64_t epoch = 0;
    GW_TRY(body, channel.Call(tx, gate, timeout_, responseBuffer(), &epoch));
    auto resp = DecodeResponse<Resp>(*body);
    if (!resp && gate == Gate::kSession) checkSession(channel, epoch, resp.error());
    return resp;
  }

  uint32_t NextHandle() { return ++nextHandle_; }
  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  bool onLoopThread() const;
  void stamp(RequestHeader& header);
  static void checkSession(Channel& channel, uint64_t epoch, const common::Error& err);
  static common::Error onLoopError();
  // The calling thread's buffers; the response's body stays in its buffer until the thread's
  // next request.
  static Bytes& requestBuffer();
  static Bytes& responseBuffer();

  common::concurrency::Loop* const loop_;
  Channel& channel_;
  const std::chrono::milliseconds timeout_;
  std::atomic<uint32_t> nextHandle_{0};
};

}  // namespace opcua
