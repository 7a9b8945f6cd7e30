#include "gateway/control_centre_requests.hpp"

#include <stdexcept>
#include <utility>

namespace gateway {

ControlCentreRequests::ControlCentreRequests(ControlCentreRequestsContext ctx)
    : ctx_(std::move(ctx)) {
  if (ctx_.log == nullptr) throw std::invalid_argument("ControlCentreRequests: no logger");
  if (ctx_.testState == nullptr) ctx_.testState = &ownTestState_;
}

const utils::Logger& ControlCentreRequests::log() const {
  return *ctx_.log;
}

utils::Entry ControlCentreRequests::logDefault(std::string_view feature) const {
  return log().WithField("message", feature);
}

std::chrono::system_clock::time_point ControlCentreRequests::now() const {
  return ctx_.now ? ctx_.now() : std::chrono::system_clock::now();
}

}  // namespace gateway
