#include "opcua/requests.hpp"

#include "common/concurrency/loop.hpp"
#include "opcua/session.hpp"

namespace opcua {

bool Requester::onLoopThread() const {
  return loop_ != nullptr && loop_->RunningInThisThread();
}

void Requester::stamp(RequestHeader& header) {
  header.timestamp = DateTime::Now();
  header.requestHandle = NextHandle();
  header.timeoutHint = static_cast<uint32_t>(timeout_.count());
}

void Requester::checkSession(Channel& channel, uint64_t epoch, const common::Error& err) {
  // A session the server no longer knows (it timed out there, say) is rebuilt by reconnecting.
  if (auto st = StatusOf(err); st && SessionGone(*st)) channel.Abort(epoch, err);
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
