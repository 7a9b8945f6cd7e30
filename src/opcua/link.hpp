#pragma once
// What the client's threads share about its link to the server, under the client's one lock: the
// phase of the connection's life, the current connection and the session. The connector changes
// it; a blocking request reads the connection and the session's token from it. User callbacks
// never run under the lock.
// Thread-safety: every member under `mu`; Target from any thread.

#include <cstdint>
#include <memory>
#include <optional>

#include "common/concurrency/mutex.hpp"
#include "common/result.hpp"
#include "opcua/client.hpp"
#include "opcua/connection.hpp"
#include "opcua/session.hpp"

namespace opcua {

// Where the client is in its connection's life.
//
//   Idle --Connect--> Connecting --session up--> Connected --channel lost--> Reconnecting
//                       |  (failed: back to Idle)    ^                            |
//                       |                            +-------- session up --------+
//   any but Idle --Close--> Closing --torn down--> Idle
//
// Connecting and Reconnecting set up a channel and a session on the connector's thread; only in
// Connected do requests of the application go out.
enum class Phase { kIdle, kConnecting, kConnected, kReconnecting, kClosing };

// What a request needs: nothing (discovery, CreateSession), the session's token while a
// connection is being set up, or a session in use.
enum class Gate { kNoSession, kSetUp, kSession };

common::Error NotConnected();

struct Link {
  mutable common::concurrency::Mutex mu;
  Phase phase GW_GUARDED_BY(mu) = Phase::kIdle;
  // The state last reported to the application.
  ConnectionState reported GW_GUARDED_BY(mu) = ConnectionState::Disconnected;
  // From Connect until Close or a failed Connect.
  std::optional<ConnectOptions> options GW_GUARDED_BY(mu);
  // The current connection; its generation tells its loss from that of an older one.
  std::shared_ptr<Connection> connection GW_GUARDED_BY(mu);
  uint64_t generation GW_GUARDED_BY(mu) = 0;
  // The session the server created, while it may still know it.
  std::optional<Session> session GW_GUARDED_BY(mu);

  // The connection a request behind `gate` goes over, and into `token` the session's token.
  common::Result<std::shared_ptr<Connection>> Target(Gate gate, NodeId* token) const
      GW_EXCLUDES(mu);
};

}  // namespace opcua
