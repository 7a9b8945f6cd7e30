/*
 * Keeps the context of the Core request handlers and resolves their logger and clock, falling back
 * to the process logger and the system clock.
 */
#include "gateway/core_requests.hpp"

#include <utility>

namespace gateway {

CoreRequests::CoreRequests(CoreRequestsContext ctx) : ctx_(std::move(ctx)) {}

const utils::Logger& CoreRequests::log() const {
  return ctx_.log != nullptr ? *ctx_.log : utils::Log;
}

utils::Entry CoreRequests::logDefault(std::string_view feature) const {
  return log().WithField("message", feature);
}

std::chrono::system_clock::time_point CoreRequests::now() const {
  return ctx_.now ? ctx_.now() : std::chrono::system_clock::now();
}

}  // namespace gateway
