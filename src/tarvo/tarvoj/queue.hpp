#pragma once
// The request queue of the RPC client: requests in the order they were sent. The front entry is
// the one in flight once the dispatcher has written it, and it stays at the front until it is
// completed.
// Thread-safety: every operation may run on any thread (FIFOClientQueue locks internally).

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "common/concurrency/mutex.hpp"
#include "common/result.hpp"
#include "tarvo/tarvoj/frames.hpp"

namespace tarvo::tarvoj {

// One queued request: its Call and the Call's wire bytes, made once when it is queued.
struct RequestBundle {
  ::tarvo::tarvoj::Call Call;
  std::string Data;
};

inline constexpr std::string_view kQueueFullText = "request queue is full, cannot push new element";

class RequestQueue {
 public:
  virtual ~RequestQueue() = default;
  // Empties the queue; the capacity stays.
  virtual void Init() = 0;
  virtual bool IsEmpty() const = 0;
  virtual bool IsFull() const = 0;
  // The front entry, or nullptr.
  virtual std::shared_ptr<const RequestBundle> Peek() const = 0;
  // Removes and returns the front entry, or nullptr.
  virtual std::shared_ptr<const RequestBundle> Pop() = 0;
  // Appends, or fails with kQueueFullText.
  virtual common::Result<void> Push(RequestBundle element) = 0;
  virtual std::size_t Size() const = 0;
};

class FIFOClientQueue final : public RequestQueue {
 public:
  // `capacity` 0 or less: unbounded.
  explicit FIFOClientQueue(int capacity) : capacity_(capacity) {}

  void Init() override;
  bool IsEmpty() const override;
  bool IsFull() const override;
  std::shared_ptr<const RequestBundle> Peek() const override;
  std::shared_ptr<const RequestBundle> Pop() override;
  common::Result<void> Push(RequestBundle element) override;
  std::size_t Size() const override;

 private:
  bool full() const GW_REQUIRES(mutex_);

  mutable common::concurrency::Mutex mutex_;
  std::deque<std::shared_ptr<const RequestBundle>> elements_ GW_GUARDED_BY(mutex_);
  const int capacity_;
};

std::shared_ptr<FIFOClientQueue> NewFIFOClientQueue(int capacity);

}  // namespace tarvo::tarvoj
