/*
 * Renders the collected checks as an aligned table or as JSON, and reduces them to an exit status.
 * The summaries and the exit status all rest on Report::Count, directly or through Passed, so they
 * agree with each other. The table escapes control characters through oneLine, while the JSON form
 * passes the raw texts on and leaves escaping to the library.
 */
#include "commissioning/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace commissioning {
namespace {

// Control characters as escapes: a value from a settings file or a PLC must not break the table.
std::string oneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Where char is signed, a UTF-8 byte such as 0xc3 would be negative and pass for a control
    // character. As unsigned it is copied unchanged, while 0x1b becomes the four characters \x1b.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string_view StatusText(Status status) {
  switch (status) {
    case Status::Ok:
      return "ok";
    case Status::Warn:
      return "warn";
    case Status::Fail:
      return "FAIL";
  }
  // Reached only by a value outside the enumeration, which then reads as a failure rather than as
  // ok.
  return "FAIL";
}

int Report::Count(Status status) const {
  return static_cast<int>(std::count_if(checks_.begin(), checks_.end(),
                                        [status](const Check& c) { return c.status == status; }));
}

std::string FormatText(const Report& report) {
  std::size_t areaWidth = 0;
  for (const Check& c : report.Checks()) areaWidth = std::max(areaWidth, c.area.size());
  std::string out;
  for (const Check& c : report.Checks()) {
    // Four columns fit "warn" and "FAIL". With the areas "PLC" and "control centre" the second
    // column is 14 wide, so "PLC" is followed by 11 spaces of padding.
    out += fmt::format("{:<4}  {:<{}}  {}: {}\n", StatusText(c.status), oneLine(c.area), areaWidth,
                       oneLine(c.subject), oneLine(c.text));
  }
  out += fmt::format("summary: {} ok, {} warn, {} FAIL\n", report.Count(Status::Ok),
                     report.Count(Status::Warn), report.Count(Status::Fail));
  return out;
}

std::string FormatJson(const Report& report) {
  // Made an array explicitly: a default value is null, and a report without checks would print
  // null instead of [].
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  for (const Check& c : report.Checks()) {
    checks.push_back({{"status", StatusText(c.status)},
                      {"area", c.area},
                      {"subject", c.subject},
                      {"text", c.text}});
  }
  nlohmann::ordered_json j = {{"checks", std::move(checks)},
                              {"summary",
                               {{"ok", report.Count(Status::Ok)},
                                {"warn", report.Count(Status::Warn)},
                                {"fail", report.Count(Status::Fail)}}},
                              {"passed", report.Passed()}};
  // Texts from files or the PLC may hold bytes that are not UTF-8: replaced, never a failure.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

int ExitStatus(const Report& report) {
  // Warnings alone give 0, and so does an empty report, which has no failure to count.
  return report.Passed() ? 0 : 1;
}

}  // namespace commissioning
