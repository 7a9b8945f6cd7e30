#include "opcua/delivery.hpp"

#include "opcua/client.hpp"

namespace opcua {

Delivery::Delivery(size_t capacity, Consumer consumer)
    : capacity_(capacity),
      consumer_(std::move(consumer)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

Delivery::~Delivery() {
  Stop();
}

bool Delivery::Push(DataChange change) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(change));
  }
  cv_.notify_one();
  return true;
}

uint64_t Delivery::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void Delivery::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  std::lock_guard lock(mu_);
  queue_.clear();
}

void Delivery::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    DataChange change;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      change = std::move(queue_.front());
      queue_.pop_front();
    }
    consumer_(change);
  }
}

}  // namespace opcua
