/*
 * Fills and consults the per-profile table that answers incoming requests. addRow, reached through
 * the typed Add, creates a profile without a handler on its first row and fixes its handler type.
 * Dispatch looks up the handler and the operation under the mutex, then calls them once it is
 * released.
 */
#include "tarvo/tarvo/incoming.hpp"

namespace tarvo {

void IncomingTable::addRow(std::string_view profile, std::type_index handlerType,
                           std::string_view action, Operation operation) {
  common::concurrency::MutexLock lock(mu_);
  auto it = profiles_.find(profile);
  if (it == profiles_.end()) {
    it = profiles_.emplace(std::string(profile), Profile{handlerType, nullptr, {}}).first;
  } else if (it->second.handlerType != handlerType) {
    // Operations cast the untyped handler pointer back to their own handler type, so one profile
    // cannot mix types.
    throw std::logic_error("incoming requests of two handler types in profile " +
                           std::string(profile));
  }
  it->second.operations[std::string(action)] = std::move(operation);
}

std::optional<IncomingTable::Answer> IncomingTable::Dispatch(std::string_view profile,
                                                             std::string_view action,
                                                             const Request& request) const {
  std::shared_ptr<void> handler;
  Operation operation;
  {
    common::concurrency::MutexLock lock(mu_);
    auto p = profiles_.find(profile);
    if (p == profiles_.end() || !p->second.handler) return std::nullopt;
    auto op = p->second.operations.find(action);
    if (op == p->second.operations.end()) return std::nullopt;
    // Sharing ownership keeps the handler alive during the call even if SetHandler replaces it
    // meanwhile.
    handler = p->second.handler;
    operation = op->second;
  }
  // The handler runs outside the lock: it may take long, and may set handlers itself.
  return operation(handler.get(), request);
}

}  // namespace tarvo
