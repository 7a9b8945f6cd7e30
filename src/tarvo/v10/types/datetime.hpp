#pragma once
// Date-times on the wire: RFC 3339 text in UTC with whole seconds ("2024-05-17T06:30:05Z") when
// written; ISO 8601 date and time with optional fraction and zone when read.
// Thread-safety: a value.

#include <chrono>
#include <compare>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"

namespace tarvo {
class JsonWriter;
class ReadContext;
}  // namespace tarvo

namespace tarvo::v10::types {

// A point in time with nanosecond resolution and the offset from UTC it was read or made with.
// The default value is the zero instant, 0001-01-01T00:00:00Z.
class DateTime {
 public:
  DateTime() = default;
  // The instant `seconds` + `nanoseconds` after 1970-01-01T00:00:00Z, kept with `offset`.
  DateTime(std::chrono::sys_seconds seconds, std::chrono::nanoseconds nanoseconds,
           std::chrono::seconds offset = std::chrono::seconds(0));

  // Whole seconds since the epoch (floor) and the nanoseconds past them (0 to 999999999).
  std::chrono::sys_seconds Seconds() const { return seconds_; }
  std::chrono::nanoseconds Nanoseconds() const { return std::chrono::nanoseconds(nanos_); }
  std::chrono::seconds Offset() const { return std::chrono::seconds(offset_); }
  // The instant on the system clock; instants outside its range are clamped to it.
  common::SystemClock::time_point TimePoint() const;

  // The instant in UTC as "YYYY-MM-DDTHH:MM:SSZ"; fractions of a second are dropped.
  std::string FormatTimestamp() const;
  // FormatTimestamp as a JSON text.
  common::Result<std::string> MarshalJSON() const;
  // Reads a raw JSON value: null leaves the value unchanged; anything not enclosed in double
  // quotes fails with "timestamp not enclosed in double quotes"; the characters between the quotes
  // are read as they stand as an ISO 8601 date-time.
  common::Result<void> UnmarshalJSON(std::string_view raw);

  // Instants compare equal whatever their offsets.
  friend bool operator==(const DateTime& a, const DateTime& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const DateTime& a, const DateTime& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  // 0001-01-01T00:00:00Z
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  std::chrono::sys_seconds seconds_{std::chrono::seconds(kZeroUnixSeconds)};
  std::int32_t nanos_ = 0;
  std::int32_t offset_ = 0;
};

DateTime NewDateTime(common::SystemClock::time_point time);

// Whether the date-time is present and is the zero instant.
bool DateTimeIsNull(const std::optional<DateTime>& dateTime);
bool DateTimeIsNull(const DateTime& dateTime);

// Reads ISO 8601 text: YYYY-MM-DD, "T" (or "t"), hh:mm:ss, an optional fraction of a second
// ("." or "," and digits), and an optional zone: "Z" (or "z"), or +hh:mm, +hhmm, +hh (or "-").
// Text without a zone is UTC. Instants outside the years 0000 to 9999 in UTC are refused, since
// they could not be written back in the same form.
common::Result<DateTime> ParseDateTime(std::string_view text);

// Field hooks for record tables (found by argument-dependent lookup).
bool readJsonValue(const nlohmann::json& j, DateTime& out, tarvo::ReadContext& ctx);
void writeJsonValue(tarvo::JsonWriter& w, const DateTime& v);

}  // namespace tarvo::v10::types
