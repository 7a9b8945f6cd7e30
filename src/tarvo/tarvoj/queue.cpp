/*
 * Holds the client's waiting requests as shared pointers to const bundles, so an entry obtained
 * from Peek stays usable after another thread pops it or clears the queue. Public operations take
 * the mutex once and then work on the deque. The private full() expects that lock to be held,
 * which lets Push test for room and append as one step.
 */
#include "tarvo/tarvoj/queue.hpp"

namespace tarvo::tarvoj {

using common::concurrency::MutexLock;

void FIFOClientQueue::Init() {
  MutexLock lock(mutex_);
  elements_.clear();
}

bool FIFOClientQueue::IsEmpty() const {
  MutexLock lock(mutex_);
  return elements_.empty();
}

// A capacity of 0 or less returns false before the cast, which would turn a negative number into a
// huge one. With capacity 2, the second Push succeeds and the third fails.
bool FIFOClientQueue::full() const {
  return capacity_ > 0 && elements_.size() >= static_cast<std::size_t>(capacity_);
}

bool FIFOClientQueue::IsFull() const {
  MutexLock lock(mutex_);
  return full();
}

std::shared_ptr<const RequestBundle> FIFOClientQueue::Peek() const {
  MutexLock lock(mutex_);
  return elements_.empty() ? nullptr : elements_.front();
}

std::shared_ptr<const RequestBundle> FIFOClientQueue::Pop() {
  MutexLock lock(mutex_);
  if (elements_.empty()) return nullptr;
  auto front = std::move(elements_.front());
  elements_.pop_front();
  return front;
}

common::Result<void> FIFOClientQueue::Push(RequestBundle element) {
  // The bundle is built before the lock is taken, so other threads wait only for the check and the
  // append.
  auto bundle = std::make_shared<const RequestBundle>(std::move(element));
  MutexLock lock(mutex_);
  if (full()) return common::Error(std::string(kQueueFullText));
  elements_.push_back(std::move(bundle));
  return common::Ok();
}

std::size_t FIFOClientQueue::Size() const {
  MutexLock lock(mutex_);
  return elements_.size();
}

std::shared_ptr<FIFOClientQueue> NewFIFOClientQueue(int capacity) {
  return std::make_shared<FIFOClientQueue>(capacity);
}

}  // namespace tarvo::tarvoj
