#pragma once
// Timing of the WebSocket transport. Thread-safety: a plain value type.

#include <chrono>

namespace tarvo::ws {

using Duration = std::chrono::nanoseconds;

struct ClientTimeoutConfig {
  // Deadline for writing one message (data, ping or close).
  Duration WriteWait;
  // Limit for the opening handshake: name resolution, TCP connect, TLS and the HTTP upgrade.
  Duration HandshakeTimeout;
  // Read deadline, counted from the start of the connection and renewed by each pong; 0 means
  // no read deadline.
  Duration PongWait;
  // Interval between pings; 0 means no pings.
  Duration PingPeriod;
  // After this many failed reconnection attempts the wait stops growing.
  int RetryBackOffRepeatTimes;
  // Random extra whole seconds, 0 to this value inclusive, added to each reconnection wait.
  int RetryBackOffRandomRange;
  // Base of the wait before the first reconnection attempt.
  Duration RetryBackOffWaitMinimum;
};

// The defaults that the gateway uses unchanged.
ClientTimeoutConfig NewClientTimeoutConfig();

}  // namespace tarvo::ws
