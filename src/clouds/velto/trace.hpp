#pragma once
// Trace points of the service exchanges with the PLC. An exchange makes one Trace (a short id that
// ties its points together, and the service name) and records a point for every value that goes
// to the PLC ("inbound") and every answer that comes back ("outbound").
// Thread-safety: the free functions may run anywhere; Tracer implementations say their own rule.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "utils/logger.hpp"

namespace clouds::velto {

inline constexpr std::string_view kMeasurement = "traceLogs_gateway_SubstateDelivery";
inline constexpr std::string_view kInbound = "inbound";
inline constexpr std::string_view kOutbound = "outbound";

struct Trace {
  std::string traceId;
  std::string traceName;
  bool operator==(const Trace&) const = default;
};

// One time-series point of an upload.
struct IPoint {
  std::string Measurement;  // left out of the JSON form when empty
  std::string Time;
  double Value = 0;
  std::string TagKey;
  std::string TagValue;
  std::map<std::string, std::string> Tags;  // left out when empty; written in ascending key order
  bool operator==(const IPoint&) const = default;
};

// Four capital letters: the four lowest base-26 digits of the millisecond time since 1970, least
// significant first (0 ms: "AAAA", 1 ms: "BAAA", 26 ms: "ABAA"). Repeats every 456976 ms.
std::string GenerateTraceId(common::SystemClock::time_point now);
std::string GenerateTraceId();

Trace NewTrace(std::string traceName, common::SystemClock::time_point now);
Trace NewTrace(std::string traceName);

// `t` in UTC as 2024-03-05T08:09:10.123Z (milliseconds cut, not rounded).
std::string FormatTimestamp(common::SystemClock::time_point t);
// FormatTimestamp(now + offset), also logged at information level as "timestamp: <text>".
std::string getTimestamp(std::chrono::seconds offset, common::SystemClock::time_point now,
                         const utils::Logger& log);

// The point InfluxDbTrace records: the measurement, the time, the value and the five tags
// traceName, traceParam, traceId, direction and errorMessage ("none" when empty).
IPoint MakePoint(const Trace& trace, std::string_view traceParam, std::string_view direction,
                 double value, std::string_view errorMessage, std::string time);

// Where the services record their trace points.
class Tracer {
 public:
  virtual ~Tracer() = default;
  // Records one point of `trace`; never fails towards the caller.
  virtual void InfluxDbTrace(const Trace& trace, std::string_view traceParam,
                             std::string_view direction, double value,
                             std::string_view errorMessage = {}) = 0;
};

}  // namespace clouds::velto
