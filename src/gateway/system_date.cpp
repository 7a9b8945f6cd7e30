#include "gateway/system_date.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/clock.hpp"

namespace gateway {

// Adding the offset gives the wall-clock time at the value's own offset, and floor splits it into
// day and time of day. Day, minutes and seconds are not padded: 5 March 2024, 07:04:09 gives
// "2024-03-5 07:4:9".
std::string SystemDateText(const tarvo::v10::types::DateTime& time) {
  const auto local = time.Seconds() + time.Offset();
  const auto day = std::chrono::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss hms{local - day};
  return fmt::format("{:04}-{:02}-{} {:02}:{}:{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::chrono::sys_days BuildDate() {
  // YYYYMMDD, one number so that the three parts come from one reading of the clock.
  constexpr long kDate = GW_BUILD_DATE;
  static_assert(kDate > 19700101 && kDate < 100000000, "GW_BUILD_DATE is not YYYYMMDD");
  constexpr date::year_month_day day{date::year{static_cast<int>(kDate / 10000)},
                                     date::month{static_cast<unsigned>(kDate / 100 % 100)},
                                     date::day{static_cast<unsigned>(kDate % 100)}};
  static_assert(day.ok(), "GW_BUILD_DATE is not a date");
  return date::sys_days{day};
}

ClockWindow ClockWindowFrom(std::chrono::sys_days buildDate, int timeBits) {
  const date::year_month_day from{buildDate};
  date::year_month_day to = from + date::years{20};
  if (!to.ok()) to = to.year() / to.month() / date::last;
  ClockWindow window{buildDate, date::sys_days{to}};
  if (timeBits <= 32) {
    const std::chrono::sys_seconds last{std::chrono::seconds(INT32_MAX - 1)};
    window.latest = std::min(window.latest, last);
  }
  return window;
}

ClockWindow BuildClockWindow() {
  return ClockWindowFrom(BuildDate());
}

common::Result<void> setSystemDate(const tarvo::v10::types::DateTime& newTime,
                                   std::string_view searchPath, const utils::Logger& log,
                                   const ClockWindow& window) {
  if (!window.Contains(newTime)) {
    log.Warnf("Refused to set system date to {}: outside {} to {}", newTime.FormatTimestamp(),
              TimeText(window.earliest), TimeText(window.latest));
    return common::Ok();
  }
  auto program = LookPath("date", searchPath);
  if (!program) {
    log.Infof("Date binary not found, cannot set system date: {}\n", program.error().Text());
    return program.error();
  }
  const std::string text = SystemDateText(newTime);
  log.Infof("Setting system date to: {}\n", text);
  // What "date" needs and nothing more: the secrets a .env file put into our environment stay.
  std::vector<std::string> environment = {"PATH=" + utils::AbsoluteSearchPath(searchPath)};
  for (const char* name : {"TZ", "LANG"}) {
    if (const char* value = std::getenv(name))
      environment.push_back(std::string(name) + "=" + value);
  }
  return RunProgram(program.value(), {"--set", text}, environment);
}

// Parts below a millisecond are cut off, and leading zero units are left out: 250 ms gives
// "250ms", 90 s "1m30s", 3600 s "1h0m0s". The sign is taken off first, so the divisions work on a
// positive count.
std::string DurationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const bool negative = d < nanoseconds::zero();
  std::int64_t ms = duration_cast<milliseconds>(negative ? -d : d).count();
  std::string out = negative ? "-" : "";
  if (ms < 1000) return out + fmt::format("{}ms", ms);
  const std::int64_t hours = ms / 3600000;
  ms %= 3600000;
  const std::int64_t minutes = ms / 60000;
  ms %= 60000;
  std::string seconds = fmt::format("{}", ms / 1000);
  // 1050 ms leaves 50, padded to "050" and trimmed to "05", so the text is "1.05s". The remainder
  // is not zero here, so the trimming stops at a digit.
  if (ms % 1000 != 0) {
    std::string frac = fmt::format("{:03}", ms % 1000);
    while (frac.back() == '0') frac.pop_back();
    seconds += "." + frac;
  }
  if (hours > 0) return out + fmt::format("{}h{}m{}s", hours, minutes, seconds);
  if (minutes > 0) return out + fmt::format("{}m{}s", minutes, seconds);
  return out + seconds + "s";
}

std::string TimeText(common::SystemClock::time_point t) {
  return tarvo::v10::types::NewDateTime(t).FormatTimestamp();
}

}  // namespace gateway
