#pragma once
// What the system tests that run the binary against the simulators share: one simulated PLC and
// one simulated control centre per test executable, and free loopback ports.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "peers/cc_sim.hpp"
#include "peers/plc_sim.hpp"
#include "system/gateway_process.hpp"

namespace systest {

// Starts both simulators (the control centre checks `user`/`password`). Returns why the binary
// cannot be run here instead, leaving both unset.
inline std::string StartSharedPeers(std::unique_ptr<peers::PlcSim>& plc,
                                    std::unique_ptr<peers::CcSim>& cc, const std::string& user,
                                    const std::string& password) {
  std::string why;
  if (::geteuid() != 0 || !Gateway::Possible(why)) {
    return "needs root and a private mount namespace (unshare -m with overlay mounts): " + why;
  }
  plc = std::make_unique<peers::PlcSim>(peers::PlcSimOptions{.log = {.quiet = true}});
  cc = std::make_unique<peers::CcSim>(
      peers::CcSimOptions{.user = user, .password = password, .log = {.quiet = true}});
  return {};
}

// A loopback port nobody listens on at the moment.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace systest
