#pragma once
// The outcome of the check command: one line per link that was tested, each ok, warn (works, but
// not as intended) or FAIL (the gateway would not work), in words a PLC programmer or integrator
// understands, and a summary; as a table for people or as JSON for scripts.
// Thread-safety: value types; a Report is filled by one thread.

#include <string>
#include <string_view>
#include <vector>

namespace commissioning {

enum class Status { Ok, Warn, Fail };
// "ok", "warn", "FAIL".
std::string_view StatusText(Status status);

struct Check {
  Status status = Status::Ok;
  std::string area;     // "settings", "node map", "PLC", "control centre"
  std::string subject;  // what was tested: "settings file", "TCP", a PLC node
  std::string text;     // what was found and, when it is not ok, what to do about it

  bool operator==(const Check&) const = default;
};

class Report {
 public:
  void Add(Check check) { checks_.push_back(std::move(check)); }
  void Ok(std::string area, std::string subject, std::string text) {
    Add({Status::Ok, std::move(area), std::move(subject), std::move(text)});
  }
  void Warn(std::string area, std::string subject, std::string text) {
    Add({Status::Warn, std::move(area), std::move(subject), std::move(text)});
  }
  void Fail(std::string area, std::string subject, std::string text) {
    Add({Status::Fail, std::move(area), std::move(subject), std::move(text)});
  }

  const std::vector<Check>& Checks() const { return checks_; }
  int Count(Status status) const;
  bool Passed() const { return Count(Status::Fail) == 0; }

 private:
  std::vector<Check> checks_;
};

// One line per check, "<status>  <area>  <subject>: <text>" with the status and area in columns,
// then "summary: N ok, N warn, N FAIL". Line breaks and other control characters inside a text
// are shown escaped, so that one check stays one line.
std::string FormatText(const Report& report);
// {"checks": [{"status", "area", "subject", "text"}...], "summary": {"ok", "warn", "fail"},
// "passed": bool}, on one line.
std::string FormatJson(const Report& report);
// 0 when nothing failed, 1 otherwise.
int ExitStatus(const Report& report);

}  // namespace commissioning
