#pragma once
// The dispatch table of incoming requests: per profile, the application's handler (set at run time,
// or none) and, per action the peer may send in that profile, the handler operation that answers
// it. Each profile registers its rows once, when the table is built; actions of a profile without
// a row are those that only this side sends.
// Thread-safety: Add while the table is built, before it is shared; SetHandler and Dispatch from
// any thread at any time.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include "common/concurrency/mutex.hpp"
#include "common/result.hpp"
#include "tarvo/tarvo/payload.hpp"

namespace tarvo {

class IncomingTable {
 public:
  using Answer = common::Result<std::shared_ptr<Response>>;

  // The row of the action of `operation`'s request type in `profile`: a request of that action is
  // answered by `operation` of the profile's handler. Every row of a profile names the same
  // handler type; throws std::logic_error otherwise.
  template <class Handler, class Req, class Conf>
  void Add(std::string_view profile,
           common::Result<std::shared_ptr<Conf>> (Handler::*operation)(const Req&)) {
    static_assert(Req::kFeatureName == Conf::kFeatureName, "records of different features");
    addRow(profile, typeid(Handler), Req::kFeatureName,
           [operation](void* handler, const Request& request) {
             auto answer =
                 (static_cast<Handler*>(handler)->*operation)(static_cast<const Req&>(request));
             if (!answer) return Answer(answer.error());
             return Answer(std::shared_ptr<Response>(std::move(answer).value()));
           });
  }

  // Sets the handler of `profile` (nullptr: none). Throws std::logic_error for a profile without
  // rows or a handler of another type than its rows name.
  template <class Handler>
  void SetHandler(std::string_view profile, std::shared_ptr<Handler> handler) {
    common::concurrency::MutexLock lock(mu_);
    auto it = profiles_.find(profile);
    if (it == profiles_.end() || it->second.handlerType != typeid(Handler)) {
      throw std::logic_error("no incoming requests of this handler type in profile " +
                             std::string(profile));
    }
    it->second.handler = std::move(handler);
  }

  // The handler's answer to `request` of `action` in `profile`; nullopt when nobody serves it:
  // the profile has no handler, or no row for the action.
  std::optional<Answer> Dispatch(std::string_view profile, std::string_view action,
                                 const Request& request) const GW_EXCLUDES(mu_);

 private:
  using Operation = std::function<Answer(void* handler, const Request& request)>;
  struct Profile {
    std::type_index handlerType;
    std::shared_ptr<void> handler;
    std::map<std::string, Operation, std::less<>> operations;
  };

  void addRow(std::string_view profile, std::type_index handlerType, std::string_view action,
              Operation operation) GW_EXCLUDES(mu_);

  mutable common::concurrency::Mutex mu_;
  std::map<std::string, Profile, std::less<>> profiles_ GW_GUARDED_BY(mu_);
};

}  // namespace tarvo
