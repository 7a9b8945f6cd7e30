#pragma once
// A TCP relay between a client under test and its peer, for fault tests: it listens on a loopback
// port, opens one connection to the peer for every connection it accepts, and copies bytes both
// ways until a test breaks the link. Faults: Cut closes every relayed connection both ways (a
// cable pulled); Refuse closes new connections as soon as they are accepted (the peer's host is
// unreachable); Stall keeps every connection open but forwards nothing either way, and connections
// accepted meanwhile stall too (a half-open link: bytes sent into it arrive only after Resume, as
// TCP would retransmit them); Resume ends a stall and a refusal. The relay runs its own network
// loop on a named thread ("fault-relay") that Stop, or the destructor, ends and joins.
// Thread-safety: every method may be called from any thread.
//
//   peers::FaultRelay relay(plc.Port());    // the client connects to 127.0.0.1:relay.Port()
//   relay.Stall();  ...  relay.Cut();  relay.Resume();

#include <cstdint>
#include <memory>
#include <string>

namespace peers {

class FaultRelay {
 public:
  // Relays to 127.0.0.1:`targetPort` (or `targetHost`), listening on 127.0.0.1:`port` (0: a free
  // port). Throws std::runtime_error when it cannot listen.
  explicit FaultRelay(int targetPort, int port = 0, std::string targetHost = "127.0.0.1");
  ~FaultRelay();
  FaultRelay(const FaultRelay&) = delete;
  FaultRelay& operator=(const FaultRelay&) = delete;

  int Port() const;

  // Closes every relayed connection on both sides; bytes held by a stall are dropped.
  void Cut();
  // While on, new connections are accepted and closed at once; relayed ones go on.
  void Refuse(bool on);
  // Stops forwarding either way, on every connection, old and new, until Resume.
  void Stall();
  // Ends a stall (held bytes go on in order) and a refusal.
  void Resume();

  // Connections accepted so far (refused ones too), and those being relayed now.
  int Accepted() const;
  int Open() const;
  // Bytes forwarded so far, client to peer and peer to client.
  std::uint64_t BytesUp() const;
  std::uint64_t BytesDown() const;

  // Closes every connection and the port, ends the loop and joins its thread. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace peers
