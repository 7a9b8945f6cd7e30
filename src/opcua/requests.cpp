#include "opcua/requests.hpp"

#include <optional>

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

Result<Bytes*> Requester::send(Connection& connection, const Bytes& message) {
  using common::concurrency::LoopCallError;
  struct Reply {
    explicit Reply(common::concurrency::Loop& loop) : wait(loop) {}
    common::concurrency::LoopWait wait;
    Bytes* body = &responseBuffer();
    std::optional<common::Error> error;
  } reply(loop_);
  if (!reply.wait.Entered()) {
    return common::concurrency::detail::LoopCallFailure(loop_, LoopCallError::Reason::kStopped);
  }
  // One pointer: the handler fits in the std::function without an allocation. It runs on the
  // loop, while this thread waits; the body changes hands with a swap, so both buffers keep
  // their capacity.
  bool lead = false;
  auto id = connection.SendFromCaller(
      message, timeout_,
      [r = &reply](Result<Bytes*> result) {
        if (result) {
          r->body->swap(*result.value());
        } else {
          r->error = result.error();
        }
        r->wait.Signal();
      },
      &lead);
  if (!id) return id.error();
  // Reading the answer here spares the hand-off from the loop's thread to this one.
  if (lead && connection.ReadFor(id.value(), std::chrono::steady_clock::now() + timeout_,
                                 loop_.StopFd(), *reply.body, reply.error)) {
    if (reply.error) return *reply.error;
    return reply.body;
  }
  if (!reply.wait.Wait()) {
    // The loop stopped: nobody will answer, and the handler must not outlive this call.
    connection.Forget(id.value());
    return common::concurrency::detail::LoopCallFailure(loop_, LoopCallError::Reason::kStopped);
  }
  if (reply.error) return *reply.error;
  return reply.body;
}

void Requester::checkSession(const std::shared_ptr<Connection>& connection,
                             const common::Error& err) {
  // A session the server no longer knows (it timed out there, say) is rebuilt by reconnecting.
  if (auto st = StatusOf(err); st && SessionGone(*st)) connection->Abort(err);
}

common::Error Requester::onLoopError() {
  return common::Errorf("blocking OPC UA call on the network thread");
}

Bytes& Requester::requestBuffer() {
  thread_local Bytes buffer;
  return buffer;
}

Bytes& Requester::responseBuffer() {
  thread_local Bytes buffer;
  return buffer;
}

}  // namespace opcua
