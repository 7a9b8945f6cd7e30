/*
 * Puts a scripted server on a private io loop driven by its own thread, which the destructor ends.
 */
#include "fake_server.hpp"

#include <pthread.h>

namespace opcua::testing {

namespace {
uaserver::ServerOptions ScriptedOptions(ClientCertificate certificate) {
  uaserver::ServerOptions o;
  o.path = "/fake";
  o.certificate = std::move(certificate);
  o.scripted = true;
  return o;
}
}  // namespace

FakeServer::FakeServer(ClientCertificate certificate)
    : uaserver::Server(io, ScriptedOptions(std::move(certificate))) {
  thread_ = std::thread([this] { io.run(); });
  ::pthread_setname_np(thread_.native_handle(), "ua-fake-server");
}

FakeServer::~FakeServer() {
  Run([this] { Stop(); });
  // join() returns only once run() has returned, so the loop is stopped first.
  io.stop();
  thread_.join();
}

}  // namespace opcua::testing
