#pragma once
// The pending-request state of an RPC client: which request waits for its answer under which
// unique id. The frame parser only looks requests up; the client records and clears them.
// Thread-safety: implementations lock internally; every operation may run on any thread.

#include <memory>
#include <string_view>

#include "tarvo/tarvo/payload.hpp"

namespace tarvo::tarvoj {

class ClientState {
 public:
  virtual ~ClientState() = default;
  virtual void AddPendingRequest(std::string_view uniqueId,
                                 std::shared_ptr<tarvo::Request> request) = 0;
  virtual void ClearPendingRequests() = 0;
  virtual void DeletePendingRequest(std::string_view uniqueId) = 0;
  // The request waiting under `uniqueId`, or nullptr when none does.
  virtual std::shared_ptr<tarvo::Request> GetPendingRequest(std::string_view uniqueId) = 0;
  virtual bool HasPendingRequest() = 0;
};

}  // namespace tarvo::tarvoj
