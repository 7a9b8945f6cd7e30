#include "tarvo/v10/types/datetime.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "tarvo/tarvo/json_writer.hpp"
#include "tarvo/tarvo/read_context.hpp"

namespace tarvo::v10::types {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Failure texts quote the input, cut to a sensible length.
std::string quoted(std::string_view text) {
  constexpr std::size_t kMax = 64;
  if (text.size() <= kMax) return fmt::format("\"{}\"", text);
  // text[cut] is the first byte left out. While it is a UTF-8 continuation byte the cut moves
  // back, so no character is split: with a two-byte character at bytes 63 and 64, the cut ends at
  // 63.
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("\"{}...\"", text.substr(0, cut));
}

// A forward cursor over text it does not own, so the text must outlive it. At the end peek() gives
// a null character, which makes accept() and digits() fail there without bounds checks of their
// own. skip() checks nothing and is meant for use after peek() has shown a character.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool done() const { return pos_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[pos_]; }
  bool accept(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // Exactly `n` decimal digits.
  bool digits(int n, int& out) {
    // On failure the digits already read stay consumed and `out` holds a partial number, so the
    // caller has to give up rather than try another form.
    out = 0;
    for (int i = 0; i < n; ++i) {
      const char c = peek();
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
      ++pos_;
    }
    return true;
  }
  bool isDigit() const { return peek() >= '0' && peek() <= '9'; }
  void skip() { ++pos_; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

DateTime::DateTime(std::chrono::sys_seconds seconds, std::chrono::nanoseconds nanoseconds,
                   std::chrono::seconds offset)
    : seconds_(seconds), offset_(static_cast<std::int32_t>(offset.count())) {
  // Nanoseconds may be negative or exceed a second; the floor carries whole seconds over and keeps
  // the rest from 0 to 999999999. For 10 s and -1 ns, `extra` is -1 s, which gives 9 s and
  // 999999999 ns.
  auto extra = std::chrono::floor<std::chrono::seconds>(nanoseconds);
  seconds_ += extra;
  nanos_ = static_cast<std::int32_t>((nanoseconds - extra).count());
}

common::SystemClock::time_point DateTime::TimePoint() const {
  using Duration = common::SystemClock::duration;
  // Clamp in seconds first, so the conversion to the clock's resolution cannot overflow.
  const auto lo = std::chrono::floor<std::chrono::seconds>(common::SystemClock::time_point::min());
  const auto hi = std::chrono::floor<std::chrono::seconds>(common::SystemClock::time_point::max()) -
                  std::chrono::seconds(1);
  if (seconds_ <= lo) return common::SystemClock::time_point::min();
  if (seconds_ >= hi) return common::SystemClock::time_point::max();
  return common::SystemClock::time_point(
             std::chrono::duration_cast<Duration>(seconds_.time_since_epoch())) +
         std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(nanos_));
}

std::string DateTime::FormatTimestamp() const {
  // Floor rather than truncation keeps the time of day non-negative before 1970: one second before
  // the epoch falls on day -1 with 86399 seconds, giving 1969-12-31T23:59:59Z.
  const auto days = std::chrono::floor<date::days>(seconds_);
  const date::year_month_day ymd{days};
  const auto secondsOfDay = (seconds_ - days).count();
  int year = static_cast<int>(ymd.year());
  std::string text;
  if (year < 0) {
    text.push_back('-');
    year = -year;
  }
  // The buffer has room for four year digits, so higher ones go in front: 12345 becomes "1"
  // followed by "2345".
  if (year > 9999) text += std::to_string(year / 10000);
  // "YYYY-MM-DDTHH:MM:SSZ", digits filled in from the right of each field.
  char buf[] = "0000-00-00T00:00:00Z";
  const auto put = [&buf](int at, int width, long long value) {
    for (int i = at + width - 1; i >= at; --i, value /= 10)
      buf[i] = static_cast<char>('0' + value % 10);
  };
  put(0, 4, year % 10000);
  put(5, 2, static_cast<unsigned>(ymd.month()));
  put(8, 2, static_cast<unsigned>(ymd.day()));
  put(11, 2, secondsOfDay / 3600);
  // For 23405 seconds of the day the three fields are 6, 390 % 60 = 30 and 5, hence 06:30:05.
  put(14, 2, secondsOfDay / 60 % 60);
  put(17, 2, secondsOfDay % 60);
  text.append(buf, sizeof buf - 1);
  return text;
}

common::Result<std::string> DateTime::MarshalJSON() const {
  // Appended rather than `"\"" + text`: GCC 12 at -O3 reports a false -Wrestrict overlap inside
  // std::string for a literal put in front of a string.
  std::string quoted = "\"";
  // The text consists of digits, signs, colons, T and Z, so nothing in it needs escaping.
  quoted += FormatTimestamp();
  quoted += '"';
  return quoted;
}

common::Result<void> DateTime::UnmarshalJSON(std::string_view raw) {
  if (raw == "null") return common::Ok();
  // The length check comes first because a lone quote is both the front and the back of its text.
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') {
    return common::Error("timestamp not enclosed in double quotes");
  }
  GW_TRY(parsed, ParseDateTime(raw.substr(1, raw.size() - 2)));
  *this = parsed;
  return common::Ok();
}

common::Result<DateTime> ParseDateTime(std::string_view text) {
  const auto fail = [&](std::string_view why) {
    return common::Errorf("cannot parse {} as an ISO 8601 date-time: {}", quoted(text), why);
  };
  Scanner s(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!s.digits(4, year)) return fail("expected a four-digit year");
  if (!s.accept('-') || !s.digits(2, month)) return fail("expected -MM after the year");
  if (!s.accept('-') || !s.digits(2, day)) return fail("expected -DD after the month");
  if (!s.accept('T') && !s.accept('t')) return fail("expected T between date and time");
  if (!s.digits(2, hour)) return fail("expected a two-digit hour");
  if (!s.accept(':') || !s.digits(2, minute)) return fail("expected :mm after the hour");
  if (!s.accept(':') || !s.digits(2, second)) return fail("expected :ss after the minutes");

  std::int64_t nanos = 0;
  if (s.accept('.') || s.accept(',')) {
    if (!s.isDigit()) return fail("expected digits after the decimal sign");
    // The first digit counts tenths: ".25" adds 2 * 100000000 and 5 * 10000000, giving 250000000.
    // After nine digits the scale is 0, so a fraction of whatever length cannot overflow.
    std::int64_t scale = kNanosPerSecond / 10;
    while (s.isDigit()) {
      nanos += (s.peek() - '0') * scale;  // digits beyond nanoseconds add 0
      scale /= 10;
      s.skip();
    }
  }

  int offsetSeconds = 0;
  if (s.accept('Z') || s.accept('z')) {
    // UTC
  } else if (s.peek() == '+' || s.peek() == '-') {
    const int sign = s.peek() == '-' ? -1 : 1;
    s.skip();
    // The minutes stay 0 for the short form +hh. "+0530" gives 5 * 3600 + 30 * 60 = 19800 seconds,
    // and the sign applies to hours and minutes alike.
    int oh = 0, om = 0;
    if (!s.digits(2, oh)) return fail("expected a two-digit offset hour");
    if (s.accept(':')) {
      if (!s.digits(2, om)) return fail("expected two-digit offset minutes");
    } else if (s.isDigit()) {
      if (!s.digits(2, om)) return fail("expected two-digit offset minutes");
    }
    if (oh > 23) return fail("offset hour out of range");
    if (om > 59) return fail("offset minutes out of range");
    offsetSeconds = sign * (oh * 3600 + om * 60);
  }
  // This also refuses a malformed zone, since a character that starts no zone is left unread
  // above.
  if (!s.done()) return fail("unexpected text after the date-time");

  if (month < 1 || month > 12) return fail("month out of range");
  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  // ok() knows the length of each month, so 2024-02-29 passes and 2023-02-29 fails.
  if (day < 1 || !ymd.ok()) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  // A leap second written as 60 is refused.
  if (second > 59) return fail("second out of range");

  const std::chrono::sys_seconds local = date::sys_days{ymd} + std::chrono::hours(hour) +
                                         std::chrono::minutes(minute) +
                                         std::chrono::seconds(second);
  // Local time is ahead of UTC by the offset: 08:30:05+02:00 becomes 06:30:05Z.
  const std::chrono::sys_seconds utc = local - std::chrono::seconds(offsetSeconds);
  // Only instants that are written back in the same four-digit form are accepted.
  const date::year utcYear = date::year_month_day{std::chrono::floor<date::days>(utc)}.year();
  // Checked after the shift, because the offset can cross the limit: 0000-01-01T00:00:00+01:00 has
  // a valid year as written but falls in the year before 0000 in UTC.
  if (utcYear < date::year{0} || utcYear > date::year{9999}) {
    return fail("the instant lies outside the years 0000 to 9999 in UTC");
  }
  return DateTime(utc, std::chrono::nanoseconds(nanos), std::chrono::seconds(offsetSeconds));
}

DateTime NewDateTime(common::SystemClock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  return DateTime(seconds, std::chrono::duration_cast<std::chrono::nanoseconds>(time - seconds));
}

bool DateTimeIsNull(const DateTime& dateTime) {
  // Equality ignores the offset, so 0001-01-01T01:00:00+01:00 counts as null too.
  return dateTime == DateTime();
}

bool DateTimeIsNull(const std::optional<DateTime>& dateTime) {
  // An absent value gives false, so callers that treat absent and zero alike must test for both.
  return dateTime.has_value() && DateTimeIsNull(*dateTime);
}

bool readJsonValue(const nlohmann::json& j, DateTime& out, tarvo::ReadContext& ctx) {
  // Unlike UnmarshalJSON, this refuses a JSON null. On every failure `out` keeps its former value.
  if (!j.is_string()) return ctx.Fail("timestamp not enclosed in double quotes");
  // The characters between the quotes as they stand: an escape sequence ("\u005a" for Z) is no
  // part of a date-time.
  const std::string* written = ctx.WrittenText(j);
  auto parsed = ParseDateTime(written != nullptr ? *written : j.get_ref<const std::string&>());
  if (!parsed) return ctx.Fail(parsed.error().Text());
  out = parsed.value();
  return true;
}

void writeJsonValue(tarvo::JsonWriter& w, const DateTime& v) {
  w.String(v.FormatTimestamp());
}

}  // namespace tarvo::v10::types
