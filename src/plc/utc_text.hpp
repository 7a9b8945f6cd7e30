#pragma once
// Times in records about certificates. Thread-safety: a pure function.

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "common/clock.hpp"

namespace plc {

// ISO 8601 in UTC ("2031-05-04T12:00:00Z"), from the calendar rather than through time_t (32 bits
// wide on some targets, too narrow for certificates that run for decades).
inline std::string UtcText(common::SystemClock::time_point t) {
  using namespace std::chrono;
  const auto date = floor<days>(t);
  const year_month_day ymd{date};
  const hh_mm_ss<seconds> time{floor<seconds>(t - date)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

}  // namespace plc
