#pragma once
// Setting the system clock from the control centre's time through the program "date", and the
// text forms of times and durations in the gateway's records.
// Thread-safety: free functions without shared state.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "tarvo/v10/types/datetime.hpp"
#include "utils/child_process.hpp"
#include "utils/logger.hpp"

namespace gateway {

// The text "date --set" is given: 2024-03-5 07:4:9 for 2024-03-05T07:04:09Z. Year with four
// digits, month and hour with two, day, minute and second without leading zeros; in the offset the
// time was received with, never converted to local time.
std::string SystemDateText(const tarvo::v10::types::DateTime& time);

// Looking programs up and running them: see utils/child_process.hpp.
using utils::LookPath;
using utils::RunProgram;

// Finds "date" on `searchPath` and runs it with "--set" and SystemDateText(newTime), logging as
// the clock setting does. The program's environment holds PATH (the absolute entries of
// `searchPath`), and TZ and LANG when this process has them.
common::Result<void> setSystemDate(const tarvo::v10::types::DateTime& newTime,
                                   std::string_view searchPath, const utils::Logger& log);

// A duration as 21.3s, 4m1.5s, 1h0m0s or 250ms (milliseconds resolution).
std::string DurationText(std::chrono::nanoseconds d);

// A point in time as RFC 3339 text in UTC with whole seconds.
std::string TimeText(std::chrono::system_clock::time_point t);

}  // namespace gateway
