/*
 * Supplies the default timings; PingPeriod stays below PongWait (54 s against 60 s), leaving a
 * pong 6 s to renew the deadline.
 */
#include "tarvo/ws/timeout_config.hpp"

namespace tarvo::ws {

ClientTimeoutConfig NewClientTimeoutConfig() {
  using std::chrono::seconds;
  return ClientTimeoutConfig{
      .WriteWait = seconds(10),
      .HandshakeTimeout = seconds(30),
      .PongWait = seconds(60),
      .PingPeriod = seconds(54),
      .RetryBackOffRepeatTimes = 5,
      .RetryBackOffRandomRange = 15,
      .RetryBackOffWaitMinimum = seconds(10),
  };
}

}  // namespace tarvo::ws
