#pragma once
// The callbacks of NodeAccess::OnLinkRestored, kept by an implementation of the interface: Add
// registers one for as long as its handle lives, Notify calls every registered one.
// Thread-safety: every method may be called from any thread; a handle may be dropped on any
// thread except inside a callback.

#include <cstdint>
#include <map>
#include <memory>

#include "common/concurrency/mutex.hpp"
#include "plc/node_access.hpp"

namespace plc {

class LinkEvents {
 public:
  LinkEvents();

  // Registers `callback`; dropping the handle unregisters it, after a call of it under way.
  LinkWatch Add(LinkCallback callback);
  // Calls every registered callback, one after another, on the calling thread.
  void Notify();

 private:
  struct Registry {
    common::concurrency::Mutex mu;
    std::uint64_t next GW_GUARDED_BY(mu) = 0;
    std::map<std::uint64_t, LinkCallback> callbacks GW_GUARDED_BY(mu);
  };
  std::shared_ptr<Registry> registry_;
};

}  // namespace plc
