#pragma once
// The fast OPC UA test server (tests/peers/uaserver) as a child process for tests and benchmarks:
// started with the given arguments on a free loopback port, ended with SIGTERM and reaped in the
// destructor. The server also ends when the thread that started it does, so it never outlives
// the test. Thread-safety: construct and destroy on one thread; the getters from any.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace peers {

class UaServerProcess {
 public:
  // Starts the server with `args` (see tests/peers/uaserver/main.cpp) and waits for its
  // "listening" line. Throws PeerError when it cannot start.
  explicit UaServerProcess(std::vector<std::string> args = {});
  ~UaServerProcess();
  UaServerProcess(const UaServerProcess&) = delete;
  UaServerProcess& operator=(const UaServerProcess&) = delete;

  uint16_t Port() const { return port_; }
  std::string EndpointUrl() const;
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace peers
