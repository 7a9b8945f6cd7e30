#pragma once
// The scripted OPC UA server of the client's unit tests (here and in tests/plc): our test server
// (peers/uaserver/server.hpp) in its scripted use, on a loopback port with a thread of its own.
// Policy None and, when given a certificate, also Basic256Sha256/SignAndEncrypt with signed
// sessions and encrypted user-name passwords (any user is taken); monitored items of namespace 2
// are refused until SetMissingNamespace says otherwise; the switches to misbehave (stay silent,
// send an Error message, drop connections, forget sessions, break its proofs) are the server's.
// Thread-safety: the server runs on its own thread, "ua-fake-server"; the public methods may be
// called from any thread.

#include <boost/asio/io_context.hpp>
#include <thread>

#include "opcua/crypto.hpp"
#include "peers/uaserver/server.hpp"

namespace opcua::testing {

namespace detail {
// The fake's loop, made before the server that uses it and gone after it.
struct FakeServerLoop {
  boost::asio::io_context io;
};
}  // namespace detail

class FakeServer : private detail::FakeServerLoop, public uaserver::Server {
 public:
  // With `certificate`, also offers Basic256Sha256/SignAndEncrypt with it.
  explicit FakeServer(ClientCertificate certificate = {});
  ~FakeServer();

 private:
  std::thread thread_;
};

}  // namespace opcua::testing
