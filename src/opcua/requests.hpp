#pragma once
// The blocking-call bridge: a thread other than the network loop's sends one service request and
// waits for its response. The request is encoded and written on the calling thread (into buffers
// of its own that keep their capacity from one request to the next). Unless another thread reads
// the connection already, the calling thread reads the response off the socket itself; otherwise
// it waits until the connection, on the loop, answers, times it out or fails, or the loop stops.
// Thread-safety: any thread but the loop's, several at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/concurrency/loop.hpp"
#include "common/result.hpp"
#include "opcua/connection.hpp"
#include "opcua/link.hpp"
#include "opcua/services.hpp"

namespace opcua {

class Requester {
 public:
  Requester(common::concurrency::Loop& loop, Link& link, std::chrono::milliseconds timeout)
      : loop_(loop), link_(link), timeout_(timeout) {}

  // Over the link's connection. A session the server no longer knows (in a request behind
  // Gate::kSession) breaks that connection, so that reconnecting rebuilds the session.
  template <class Resp, class Req>
  common::Result<Resp> Call(Req& req, Gate gate) {
    if (loop_.RunningInThisThread()) return onLoopError();
    auto target =
        link_.Target(gate, gate == Gate::kNoSession ? nullptr : &req.header.authenticationToken);
    if (!target) return target.error();
    stamp(req.header);
    GW_TRY(body, exchange(*target.value(), [&](Encoder& e) { EncodeMessage(e, req); }));
    auto resp = DecodeResponse<Resp>(*body);
    if (!resp && gate == Gate::kSession) checkSession(target.value(), resp.error());
    return resp;
  }

  // Over `connection`, a connection of its own (endpoint discovery), without a session.
  template <class Resp, class Req>
  common::Result<Resp> CallOn(Connection& connection, Req& req) {
    if (loop_.RunningInThisThread()) return onLoopError();
    stamp(req.header);
    GW_TRY(body, exchange(connection, [&](Encoder& e) { EncodeMessage(e, req); }));
    return DecodeResponse<Resp>(*body);
  }

  uint32_t NextHandle() { return ++nextHandle_; }
  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  // The response body, in the calling thread's buffer until its next request; the connection's
  // own time-out bounds the wait.
  template <class Encode>
  common::Result<Bytes*> exchange(Connection& connection, Encode encode) {
    Bytes& tx = requestBuffer();
    tx.clear();
    Encoder e(tx);
    encode(e);
    return send(connection, tx);
  }
  common::Result<Bytes*> send(Connection& connection, const Bytes& message);
  void stamp(RequestHeader& header);
  void checkSession(const std::shared_ptr<Connection>& connection, const common::Error& err);
  static common::Error onLoopError();
  // The calling thread's buffers.
  static Bytes& requestBuffer();
  static Bytes& responseBuffer();

  common::concurrency::Loop& loop_;
  Link& link_;
  const std::chrono::milliseconds timeout_;
  std::atomic<uint32_t> nextHandle_{0};
};

}  // namespace opcua
