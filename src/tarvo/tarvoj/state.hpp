#pragma once
// The pending-request state of the RPC client: at most one request waits for its answer.
// Thread-safety: every operation takes the state's lock; any thread.

#include <memory>
#include <string>
#include <string_view>

#include "common/concurrency/mutex.hpp"
#include "tarvo/tarvoj/client_state.hpp"

namespace tarvo::tarvoj {

class clientState final : public ClientState {
 public:
  // Records the request only when `uniqueId` is not empty and nothing is pending.
  void AddPendingRequest(std::string_view uniqueId,
                         std::shared_ptr<tarvo::Request> request) override;
  void ClearPendingRequests() override;
  // Clears the pending request only when `uniqueId` is its id.
  void DeletePendingRequest(std::string_view uniqueId) override;
  std::shared_ptr<tarvo::Request> GetPendingRequest(std::string_view uniqueId) override;
  bool HasPendingRequest() override;

 private:
  common::concurrency::Mutex mutex_;
  std::string requestID_ GW_GUARDED_BY(mutex_);  // empty: none pending
  std::shared_ptr<tarvo::Request> pendingRequest_ GW_GUARDED_BY(mutex_);
};

std::shared_ptr<ClientState> NewClientState();

}  // namespace tarvo::tarvoj
