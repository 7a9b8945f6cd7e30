#pragma once
// Setting the system clock from the control centre's time through the program "date", and the
// text forms of times and durations in the gateway's records.
// Thread-safety: free functions without shared state.

#include <chrono>
#include <climits>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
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

// The times the clock may be set to, both ends included. A clock years off would make the log
// pruning delete every backup and every certificate look expired or not yet valid, so the control
// centre's time is taken only when it is plausible for this binary.
struct ClockWindow {
  std::chrono::sys_seconds earliest;
  std::chrono::sys_seconds latest;
  bool Contains(const tarvo::v10::types::DateTime& time) const {
    return time.Seconds() >= earliest && time.Seconds() <= latest;
  }
};

// The day the binary was built, in UTC: the day of SOURCE_DATE_EPOCH when the build was configured
// with it set (reproducible builds), else the day of the configure run (GW_BUILD_DATE, made in
// src/gateway/CMakeLists.txt). No clock that runs this binary can honestly be earlier.
std::chrono::sys_days BuildDate();

// From the start of `buildDate` to the same time 20 years later (28 February for a 29 February
// that year lacks). With a `timeBits`-bit time_t of 32 bits the window ends before
// 2038-01-19T03:14:07Z, the last second such a clock can hold, since the clock would overflow at
// its next tick.
ClockWindow ClockWindowFrom(std::chrono::sys_days buildDate,
                            int timeBits = static_cast<int>(sizeof(std::time_t) * CHAR_BIT));

// The window of this binary: ClockWindowFrom(BuildDate()).
ClockWindow BuildClockWindow();

// Finds "date" on `searchPath` and runs it with "--set" and SystemDateText(newTime), logging as
// the clock setting does. The program's environment holds PATH (the absolute entries of
// `searchPath`), and TZ and LANG when this process has them. A time outside `window` is refused
// with a warning record naming it, before anything else: no program is looked for or run, and the
// answer is success, since the boot goes on either way.
common::Result<void> setSystemDate(const tarvo::v10::types::DateTime& newTime,
                                   std::string_view searchPath, const utils::Logger& log,
                                   const ClockWindow& window = BuildClockWindow());

// A duration as 21.3s, 4m1.5s, 1h0m0s or 250ms (milliseconds resolution).
std::string DurationText(std::chrono::nanoseconds d);

// A point in time as RFC 3339 text in UTC with whole seconds.
std::string TimeText(common::SystemClock::time_point t);

}  // namespace gateway
