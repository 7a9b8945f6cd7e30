// Date-time text: reading ISO 8601, writing RFC 3339 in UTC with whole seconds.

#include "tarvo/v10/types/datetime.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tarvo::testing {
namespace {

using v10::types::DateTime;
using v10::types::ParseDateTime;

TEST(DateTime, ReadsIsoFormsWithTheirOffset) {
  struct Case {
    std::string text;
    std::string utc;  // FormatTimestamp
    // The fraction of the second alone, kept apart from the formatted text, which shows whole
    // seconds.
    std::int64_t nanos;
    // Signed distance from UTC as written in the text; -0130 gives -(3600 + 1800) = -5400.
    std::int64_t offsetSeconds;
  };
  // The UTC text is the local time minus the offset: 06:30:05 at -0130 becomes 08:00:05, and half
  // past midnight at +01:00 moves back into the previous year. Text without an offset counts as
  // UTC. Offsets may be written +02:00, -0130 or +05, the fraction may follow a comma, and digits
  // beyond the ninth are cut off rather than rounded.
  const Case cases[] = {
      {"2024-05-17T06:30:05.123+02:00", "2024-05-17T04:30:05Z", 123000000, 7200},
      {"2024-05-17T06:30:05", "2024-05-17T06:30:05Z", 0, 0},
      {"2024-05-17t06:30:05z", "2024-05-17T06:30:05Z", 0, 0},
      {"2024-05-17T06:30:05-0130", "2024-05-17T08:00:05Z", 0, -5400},
      {"2024-05-17T06:30:05+05", "2024-05-17T01:30:05Z", 0, 18000},
      {"2024-05-17T06:30:05,5Z", "2024-05-17T06:30:05Z", 500000000, 0},
      {"2024-05-17T06:30:05.123456789123Z", "2024-05-17T06:30:05Z", 123456789, 0},
      {"2024-02-29T23:59:59.999999999+00:00", "2024-02-29T23:59:59Z", 999999999, 0},
      {"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00Z", 0, 3600},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", 0, 0},
  };
  for (const auto& c : cases) {
    auto dt = ParseDateTime(c.text);
    // Fatal, because reading value() below needs a successful parse.
    ASSERT_TRUE(dt) << c.text << ": " << dt.error();
    EXPECT_EQ(dt.value().FormatTimestamp(), c.utc) << c.text;
    EXPECT_EQ(dt.value().Nanoseconds().count(), c.nanos) << c.text;
    EXPECT_EQ(dt.value().Offset().count(), c.offsetSeconds) << c.text;
  }
}

TEST(DateTime, RefusesMalformedText) {
  // Day limits follow the month and the leap year, so 29 February fails in 2023 but passes in 2024
  // above. Neither hour 24 nor second 60 is accepted. The last two texts are well formed; they
  // fail only after conversion to UTC, where 00:30 at +01:00 falls before year 0000 and 23:59:59
  // at -01:00 falls after year 9999.
  const std::pair<std::string, std::string> cases[] = {
      {"2024-13-01T00:00:00Z", "month out of range"},
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"2024-04-31T00:00:00Z", "day out of range"},
      {"2024-05-00T00:00:00Z", "day out of range"},
      {"2024-05-17T24:00:00Z", "hour out of range"},
      {"2024-05-17T06:60:00Z", "minute out of range"},
      {"2024-05-17T06:30:60Z", "second out of range"},
      {"2024-05-17T06:30:05+24:00", "offset hour out of range"},
      {"2024-05-17T06:30:05+02:60", "offset minutes out of range"},
      {"2024-05-17", "expected T between date and time"},
      {"2024-5-17T06:30:05Z", "expected -MM after the year"},
      {"2024-05-17 06:30:05Z", "expected T between date and time"},
      {"2024-05-17T06:30:05.Z", "expected digits after the decimal sign"},
      {"2024-05-17T06:30:05Zjunk", "unexpected text after the date-time"},
      {"2024-05-17T06:30:05+2", "expected a two-digit offset hour"},
      {"", "expected a four-digit year"},
      {"0000-01-01T00:30:00+01:00", "the instant lies outside the years 0000 to 9999 in UTC"},
      {"9999-12-31T23:59:59-01:00", "the instant lies outside the years 0000 to 9999 in UTC"},
  };
  for (const auto& [text, why] : cases) {
    auto dt = ParseDateTime(text);
    ASSERT_FALSE(dt) << text;
    // The message is compared whole, so it pins both the quoted input and the one reason given for
    // it.
    EXPECT_EQ(dt.error().Text(), "cannot parse \"" + text + "\" as an ISO 8601 date-time: " + why);
  }
  // Long input is quoted cut short.
  auto long_ = ParseDateTime(std::string(100, 'x'));
  ASSERT_FALSE(long_);
  // Of the 100 characters the first 64 are quoted, and the three dots mark the cut.
  EXPECT_EQ(long_.error().Text(), "cannot parse \"" + std::string(64, 'x') +
                                      "...\" as an ISO 8601 date-time: expected a four-digit year");
}

TEST(DateTime, WritesUtcDroppingTheFraction) {
  auto dt = ParseDateTime("2024-05-17T08:30:05.9+02:00");
  ASSERT_TRUE(dt);
  // The written form loses both the fraction and the original offset: 08:30:05.9+02:00 comes out
  // as 06:30:05Z. Writing a value and reading it back therefore need not restore it exactly.
  EXPECT_EQ(dt.value().MarshalJSON().value(), "\"2024-05-17T06:30:05Z\"");
  // Before the epoch the fraction is dropped too, not rounded toward the epoch.
  dt = ParseDateTime("1969-12-31T23:59:59.5Z");
  ASSERT_TRUE(dt);
  // Cutting toward zero on a count from the epoch would turn half a second before 1970 into
  // 1970-01-01T00:00:00Z. The expected result rounds down to the earlier second.
  EXPECT_EQ(dt.value().FormatTimestamp(), "1969-12-31T23:59:59Z");
}

TEST(DateTime, UnmarshalJson) {
  DateTime dt = ParseDateTime("2020-01-01T00:00:00Z").value();
  const DateTime before = dt;
  // A JSON null succeeds and leaves the old value in place; it does not reset it.
  EXPECT_TRUE(dt.UnmarshalJSON("null"));
  EXPECT_EQ(dt, before);

  // Both quotes must be there as two separate characters, so a lone quote fails just like text
  // with only one end quoted or no text at all.
  for (std::string_view raw : {"5", "\"", "\"2024-05-17T06:30:05Z", "2024-05-17T06:30:05Z\"", ""}) {
    auto r = dt.UnmarshalJSON(raw);
    ASSERT_FALSE(r) << raw;
    EXPECT_EQ(r.error().Text(), "timestamp not enclosed in double quotes");
  }
  // The failed reads above must leave the value as it was, not half overwritten.
  EXPECT_EQ(dt, before);
  // Escapes are not decoded: the text between the quotes is read as it stands.
  EXPECT_FALSE(dt.UnmarshalJSON(R"("2024-05-17T06:30:05\u005a")"));

  ASSERT_TRUE(dt.UnmarshalJSON("\"2024-05-17T06:30:05.123+02:00\""));
  EXPECT_EQ(dt.FormatTimestamp(), "2024-05-17T04:30:05Z");
  EXPECT_EQ(dt.Offset(), std::chrono::hours(2));
}

TEST(DateTime, NullMeansThePresentZeroInstant) {
  EXPECT_TRUE(v10::types::DateTimeIsNull(DateTime()));
  // Null here means a value that is present and holds the zero instant. An empty optional is a
  // different state and gives false, and so does a time one second into year 1.
  EXPECT_TRUE(v10::types::DateTimeIsNull(std::optional<DateTime>(DateTime())));
  EXPECT_FALSE(v10::types::DateTimeIsNull(std::optional<DateTime>()));
  EXPECT_FALSE(v10::types::DateTimeIsNull(ParseDateTime("0001-01-01T00:00:01Z").value()));
}

TEST(DateTime, WrapsSystemClockTimes) {
  const auto now = std::chrono::system_clock::now();
  const DateTime dt = v10::types::NewDateTime(now);
  // The clock's full precision survives the round trip; only the text form drops the fraction.
  EXPECT_EQ(dt.TimePoint(), now);
  EXPECT_EQ(dt.Offset().count(), 0);
  EXPECT_LT(DateTime(), dt);
  // The zero instant lies outside the clock's range and is clamped to its start.
  EXPECT_EQ(DateTime().TimePoint(), std::chrono::system_clock::time_point::min());
}

}  // namespace
}  // namespace tarvo::testing
