/*
 * Holds what the request handlers share: their context and the fallbacks for an empty logger or
 * clock, which are the process logger and the system clock.
 */
#include "gateway/control_centre_requests.hpp"

#include <utility>

namespace gateway {

ControlCentreRequests::ControlCentreRequests(ControlCentreRequestsContext ctx)
    : ctx_(std::move(ctx)) {}

const utils::Logger& ControlCentreRequests::log() const {
  return ctx_.log != nullptr ? *ctx_.log : utils::Log;
}

utils::Entry ControlCentreRequests::logDefault(std::string_view feature) const {
  return log().WithField("message", feature);
}

std::chrono::system_clock::time_point ControlCentreRequests::now() const {
  return ctx_.now ? ctx_.now() : std::chrono::system_clock::now();
}

}  // namespace gateway
