/*
 * Builds the pieces of a trace point: the short id taken from the clock, the UTC time text and the
 * tagged IPoint that joins them. The overloads without a time argument read common::SystemClock
 * and hand over to the ones that take `now`, so a caller with a fixed time gets a repeatable
 * result. Nothing here keeps state between calls.
 */
#include "clouds/velto/trace.hpp"

#include <date/date.h>

#include <cstdint>

#include "common/clock.hpp"

namespace clouds::velto {

std::string GenerateTraceId(common::SystemClock::time_point now) {
  std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::string id;
  id.reserve(4);
  // Digits are taken from the low end: 1000 ms leaves the remainders 12, 12, 1 and 0, which gives
  // "MMBA".
  for (int i = 0; i < 4; ++i) {
    // Kept a letter even for a clock before 1970.
    id.push_back(static_cast<char>('A' + ((ms % 26) + 26) % 26));
    ms /= 26;
  }
  return id;
}

std::string GenerateTraceId() {
  return GenerateTraceId(common::SystemClock::now());
}

Trace NewTrace(std::string traceName, common::SystemClock::time_point now) {
  return Trace{GenerateTraceId(now), std::move(traceName)};
}

Trace NewTrace(std::string traceName) {
  return NewTrace(std::move(traceName), common::SystemClock::now());
}

std::string FormatTimestamp(common::SystemClock::time_point t) {
  // The floored time has millisecond precision, which makes %T print three decimals.
  return date::format("%FT%TZ", date::floor<std::chrono::milliseconds>(t));
}

std::string getTimestamp(std::chrono::seconds offset, common::SystemClock::time_point now,
                         const utils::Logger& log) {
  std::string text = FormatTimestamp(now + offset);
  log.Infof("timestamp: {}", text);
  return text;
}

IPoint MakePoint(const Trace& trace, std::string_view traceParam, std::string_view direction,
                 double value, std::string_view errorMessage, std::string time) {
  // TagKey and TagValue stay empty; the details travel in Tags instead.
  IPoint p;
  p.Measurement = std::string(kMeasurement);
  p.Time = std::move(time);
  p.Value = value;
  p.Tags = {
      {"traceName", trace.traceName},
      {"traceParam", std::string(traceParam)},
      {"traceId", trace.traceId},
      {"direction", std::string(direction)},
      {"errorMessage", errorMessage.empty() ? std::string("none") : std::string(errorMessage)},
  };
  return p;
}

}  // namespace clouds::velto
