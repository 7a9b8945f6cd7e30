#include "opcua/requests.hpp"

#include "opcua/status_codes.hpp"

namespace opcua {

using common::Result;
using common::concurrency::MutexLock;

common::Error NotConnected() {
  return StatusError(status::BadServerNotConnected, "not connected");
}

Result<std::shared_ptr<Connection>> Link::Target(Gate gate, NodeId* token) const {
  MutexLock lock(mu);
  if (!connection || (gate == Gate::kSession && phase != Phase::kConnected)) return NotConnected();
  if (token != nullptr && session) *token = session->authenticationToken;
  return connection;
}

void Requester::stamp(RequestHeader& header) {
  header.timestamp = DateTime::Now();
  header.requestHandle = NextHandle();
  header.timeoutHint = static_cast<uint32_t>(timeout_.count());
}

Result<Bytes> Requester::send(Connection& connection, const Bytes& message) {
  return common::concurrency::AwaitOnLoop<Bytes>(
      loop_, [&](common::concurrency::Completion<Bytes> done) {
        // Send copies the message at once; the handler runs on the loop, also after this call
        // has given up (the loop stopped), and then its result is dropped.
        connection.Send(message, timeout_, [done](Result<Bytes*> r) {
          if (!r) return done(r.error());
          done(std::move(*r.value()));
        });
      });
}

void Requester::checkSession(const std::shared_ptr<Connection>& connection,
                             const common::Error& err) {
  // A session the server no longer knows (it timed out there, say) is rebuilt by reconnecting.
  if (auto st = StatusOf(err); st && SessionGone(*st)) connection->Abort(err);
}

common::Error Requester::onLoopError() {
  return common::Errorf("blocking OPC UA call on the network thread");
}

Bytes& Requester::buffer() {
  thread_local Bytes buffer;
  return buffer;
}

}  // namespace opcua
