/*
 * Pushes go straight into a bounded queue, and one thread pops them and calls the consumer until a
 * stop is requested.
 */
#include "opcua/delivery.hpp"

#include "opcua/client.hpp"

namespace opcua {

Delivery::Delivery(size_t capacity, Consumer consumer)
    : consumer_(std::move(consumer)),
      queue_(std::make_unique<common::concurrency::BlockingQueue<DataChange>>(capacity)),
      thread_("opcua-notify", [this](std::stop_token stop) { run(std::move(stop)); }) {}

Delivery::~Delivery() {
  Stop();
}

bool Delivery::Push(DataChange change) {
  return queue_->TryPush(std::move(change)) == common::concurrency::PushResult::kPushed;
}

uint64_t Delivery::Dropped() const {
  return queue_->Dropped();
}

void Delivery::Stop() {
  // A second Stop, such as the destructor's after an explicit one, returns here because the thread
  // has already been joined.
  if (!thread_.Joinable()) return;
  thread_.RequestStop();
  thread_.Join();
  // Not closed: a later push is kept (and never delivered), as before a stop.
  queue_->Clear();
}

void Delivery::run(std::stop_token stop) {
  while (auto change = queue_->Pop(stop)) consumer_(*change);
}

}  // namespace opcua
