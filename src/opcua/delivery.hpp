#pragma once
// Hands the notifications of one subscription to a consumer on a thread of its own
// ("opcua-notify"), in the order they were pushed, through a queue of fixed capacity.
// Thread-safety: Push, Dropped and Stop may be called from any thread; the consumer runs on the
// delivery thread only.

#include <cstdint>
#include <functional>
#include <memory>

#include "common/concurrency/blocking_queue.hpp"
#include "common/concurrency/thread.hpp"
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

  Consumer consumer_;
  // Behind a pointer: DataChange is complete only in opcua/client.hpp.
  const std::unique_ptr<common::concurrency::BlockingQueue<DataChange>> queue_;
  // Declared last: started once the queue exists.
  common::concurrency::NamedThread thread_;
};

}  // namespace opcua
