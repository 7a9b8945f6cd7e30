/*
 * Keeps one slot made of an id and a request, which change together under the mutex. An empty id
 * marks the slot as free, so an empty id is never stored and never matches.
 */
#include "tarvo/tarvoj/state.hpp"

namespace tarvo::tarvoj {

void clientState::AddPendingRequest(std::string_view uniqueId,
                                    std::shared_ptr<tarvo::Request> request) {
  common::concurrency::MutexLock lock(mutex_);
  // A second request is dropped silently while one is pending; the caller must delete or clear the
  // first one before adding another.
  if (uniqueId.empty() || !requestID_.empty()) return;
  requestID_ = std::string(uniqueId);
  pendingRequest_ = std::move(request);
}

void clientState::ClearPendingRequests() {
  common::concurrency::MutexLock lock(mutex_);
  requestID_.clear();
  pendingRequest_.reset();
}

void clientState::DeletePendingRequest(std::string_view uniqueId) {
  common::concurrency::MutexLock lock(mutex_);
  // With "17" pending, deleting "18" changes nothing, so a late or foreign answer cannot free the
  // slot.
  if (requestID_.empty() || requestID_ != uniqueId) return;
  requestID_.clear();
  pendingRequest_.reset();
}

std::shared_ptr<tarvo::Request> clientState::GetPendingRequest(std::string_view uniqueId) {
  common::concurrency::MutexLock lock(mutex_);
  if (requestID_.empty() || requestID_ != uniqueId) return nullptr;
  return pendingRequest_;
}

bool clientState::HasPendingRequest() {
  common::concurrency::MutexLock lock(mutex_);
  return !requestID_.empty();
}

std::shared_ptr<ClientState> NewClientState() {
  return std::make_shared<clientState>();
}

}  // namespace tarvo::tarvoj
