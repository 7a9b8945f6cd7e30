/*
 * Keeps a first-in, first-out line of callbacks per key, matching results to requests by order
 * alone. Queueing and sending happen under one lock, so Dequeue cannot run between them, and
 * `send` must not call back into the same queue.
 */
#include "tarvo/callbackqueue/callbackqueue.hpp"

#include <stdexcept>

namespace tarvo::callbackqueue {

common::Result<void> CallbackQueue::TryQueue(std::string_view id,
                                             const std::function<common::Result<void>()>& send,
                                             Callback callback) {
  common::concurrency::MutexLock lock(callbacksMutex_);
  auto it = callbacks_.find(id);
  if (it == callbacks_.end())
    it = callbacks_.emplace(std::string(id), std::deque<Callback>{}).first;
  it->second.push_back(std::move(callback));
  auto sent = send();
  if (!sent) {
    // The lock is still held, so the last entry is the one just added.
    it->second.pop_back();
    if (it->second.empty()) callbacks_.erase(it);
  }
  return sent;
}

std::optional<Callback> CallbackQueue::Dequeue(std::string_view id) {
  common::concurrency::MutexLock lock(callbacksMutex_);
  auto it = callbacks_.find(id);
  if (it == callbacks_.end()) return std::nullopt;
  // Emptied keys are erased at once, so an empty line here means that rule was broken.
  if (it->second.empty()) throw std::logic_error("Internal CallbackQueue inconsistency");
  Callback first = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) callbacks_.erase(it);
  return first;
}

std::size_t CallbackQueue::Size(std::string_view id) const {
  common::concurrency::MutexLock lock(callbacksMutex_);
  auto it = callbacks_.find(id);
  return it == callbacks_.end() ? 0 : it->second.size();
}

std::shared_ptr<CallbackQueue> New() {
  return std::make_shared<CallbackQueue>();
}

}  // namespace tarvo::callbackqueue
