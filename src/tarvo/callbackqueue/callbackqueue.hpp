#pragma once
// Callbacks of requests waiting for their results, kept per key in the order they were queued.
// TryQueue runs the sending step under the queue's lock, so when several threads send at once the
// callbacks stand in the same order as the requests they sent.
// Thread-safety: every operation may run on any thread; callbacks are called by the caller of
// Dequeue, never under the queue's lock.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/concurrency/mutex.hpp"
#include "common/result.hpp"
#include "tarvo/tarvo/payload.hpp"

namespace tarvo::callbackqueue {

// Receives a request's result: the confirmation or the error.
using Callback = std::function<void(common::Result<std::shared_ptr<tarvo::Response>> result)>;

class CallbackQueue {
 public:
  // Appends `callback` under `id` and runs `send`; when `send` fails the callback is taken back
  // out and its error returned.
  common::Result<void> TryQueue(std::string_view id,
                                const std::function<common::Result<void>()>& send,
                                Callback callback) GW_EXCLUDES(callbacksMutex_);
  // The first callback under `id`, removed from the queue; nullopt when there is none.
  std::optional<Callback> Dequeue(std::string_view id) GW_EXCLUDES(callbacksMutex_);
  // How many callbacks wait under `id`.
  std::size_t Size(std::string_view id) const GW_EXCLUDES(callbacksMutex_);

 private:
  mutable common::concurrency::Mutex callbacksMutex_;
  // A key is present only with at least one callback.
  std::map<std::string, std::deque<Callback>, std::less<>> callbacks_
      GW_GUARDED_BY(callbacksMutex_);
};

std::shared_ptr<CallbackQueue> New();

}  // namespace tarvo::callbackqueue
