#include "plc/link_events.hpp"

#include <utility>

namespace plc {

LinkEvents::LinkEvents() : registry_(std::make_shared<Registry>()) {}

LinkWatch LinkEvents::Add(LinkCallback callback) {
  std::uint64_t id = 0;
  {
    common::concurrency::MutexLock lock(registry_->mu);
    id = ++registry_->next;
    registry_->callbacks.emplace(id, std::move(callback));
  }
  // The handle may outlive this object: it holds the registry only weakly.
  std::weak_ptr<Registry> weak = registry_;
  static char token;
  return LinkWatch(&token, [weak, id](void*) {
    if (auto r = weak.lock()) {
      common::concurrency::MutexLock lock(r->mu);
      r->callbacks.erase(id);
    }
  });
}

void LinkEvents::Notify() {
  // Under the lock, so that a dropped handle never sees its callback run afterwards. The
  // callbacks are short and never call back into the registry.
  common::concurrency::MutexLock lock(registry_->mu);
  for (auto& [id, callback] : registry_->callbacks) {
    if (callback) callback();
  }
}

}  // namespace plc
