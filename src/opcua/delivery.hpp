#pragma once
// Hands the notifications of one subscription to a consumer on a thread of its own, in the order
// they were pushed, through a queue of fixed capacity. Thread-safety: Push, Dropped and Stop may
// be called from any thread; the consumer runs on the delivery thread only.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "opcua/types.hpp"

namespace opcua {

struct DataChange;

class Delivery {
 public:
  using Consumer = std::function<void(DataChange&)>;

  Delivery(size_t capacity, Consumer consumer);
  // Stops and joins the delivery thread.
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Queues a notification; when the queue is full it is dropped and counted, and false returned.
  bool Push(DataChange change);
  uint64_t Dropped() const;
  // Ends delivery: notifications still queued are discarded. Must not be called by the consumer.
  void Stop();

 private:
  void run(std::stop_token stop);

  const size_t capacity_;
  Consumer consumer_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<DataChange> queue_;
  uint64_t dropped_ = 0;
  std::jthread thread_;
};

}  // namespace opcua
