#pragma once
// The WebSocket client's timings for tests: quick reconnection without jitter, short write and
// handshake limits, and the shipped ping and pong timings (no test waits for them). A user of this
// header links the protocol library's ws target.

#include <chrono>

#include "tarvo/ws/timeout_config.hpp"

namespace testsupport {

inline tarvo::ws::ClientTimeoutConfig WsTestTimeouts() {
  using namespace std::chrono_literals;
  auto t = tarvo::ws::NewClientTimeoutConfig();
  t.WriteWait = 2s;
  t.HandshakeTimeout = 2s;
  t.RetryBackOffWaitMinimum = 10ms;
  t.RetryBackOffRandomRange = 0;
  return t;
}

}  // namespace testsupport
