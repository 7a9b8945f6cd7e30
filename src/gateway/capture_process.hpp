#pragma once
// How the answers of the delivery services become a CaptureProcess confirmation: the status for a
// service error code and the process values of a result or of an error code.
// Thread-safety: pure functions (apart from the record they may write).

#include <chrono>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "services/substrate_delivery/substrate_delivery.hpp"
#include "tarvo/v10/types/types.hpp"
#include "utils/logger.hpp"

namespace gateway {

// "OnHold" for 10, "InProgress" for 20, "Rejected" for 40 and 9005, "Cancelled" for 90, else
// "Error".
std::string_view CaptureStatusForCode(int code);

// One process value stamped `now`, with a sampled value (value and measurand only) per field of
// the result. No result: the record "unknown service type" and an empty process value.
tarvo::v10::types::ProcessValue ConvertToProcessValue(const substrate_delivery::ServiceValue& value,
                                                      common::SystemClock::time_point now,
                                                      const utils::Logger& log);

// One process value stamped `now` whose only sampled value carries `code` as "errorCode".
std::vector<tarvo::v10::types::ProcessValue> ConvertErrorCodeToProcessValue(
    int code, common::SystemClock::time_point now);

}  // namespace gateway
