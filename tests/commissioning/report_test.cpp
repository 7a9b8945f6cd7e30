/*
 * Pins down the two printed forms of a report and the exit status drawn from it. Checks go into a
 * Report one by one; FormatText lays them out as a table for people, FormatJson as a single line
 * for scripts, and both keep the order of adding and give the counts. The expected text is exact,
 * so a change of spacing or wording shows up here.
 */
#include "commissioning/report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <tuple>

namespace {

using commissioning::Report;
using commissioning::Status;

// The text and JSON tests share this report and depend on its order and its counts: two ok, one
// warn, one fail.
Report Sample() {
  Report r;
  r.Ok("settings", "settings file", "read /etc/velto-gateway/tarvo-substrate-delivery-config.yaml");
  r.Warn("node map", "node map file", "missing");
  r.Fail("PLC", "\"Authorization\".\"idTag\"",
         "is Int16 on the PLC, the gateway expects String (node map Authorization.IdTag)");
  r.Ok("control centre", "close", "a normal close (1000)");
  return r;
}

TEST(ReportTest, TextHasOneLinePerCheckInColumnsAndASummary) {
  // The area column is as wide as the longest area plus two spaces: "control centre" has 14
  // characters, so "settings" with 8 is followed by 8 spaces.
  EXPECT_EQ(commissioning::FormatText(Sample()),
            "ok    settings        settings file: read "
            "/etc/velto-gateway/tarvo-substrate-delivery-config.yaml\n"
            "warn  node map        node map file: missing\n"
            "FAIL  PLC             \"Authorization\".\"idTag\": is Int16 on the PLC, the gateway "
            "expects String (node map Authorization.IdTag)\n"
            "ok    control centre  close: a normal close (1000)\n"
            "summary: 2 ok, 1 warn, 1 FAIL\n");
}

// A value from a settings file or the PLC cannot break the table into more lines.
TEST(ReportTest, ControlCharactersStayOnTheirLine) {
  Report r;
  r.Ok("settings", "values", "{GatewayId:gw\nFAIL fake\r\x1b[31m\t}");
  // With one area the column shrinks to its 8 characters. The escape byte comes out as the four
  // visible characters \x1b, so a terminal does not act on it.
  EXPECT_EQ(commissioning::FormatText(r),
            "ok    settings  values: {GatewayId:gw\\nFAIL fake\\r\\x1b[31m\\t}\n"
            "summary: 1 ok, 0 warn, 0 FAIL\n");
}

TEST(ReportTest, JsonForScripts) {
  const std::string text = commissioning::FormatJson(Sample());
  ASSERT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);  // one line
  const auto j = nlohmann::json::parse(text);
  ASSERT_EQ(j["checks"].size(), 4u);
  EXPECT_EQ(j["checks"][2],
            (nlohmann::json{{"status", "FAIL"},
                            {"area", "PLC"},
                            {"subject", "\"Authorization\".\"idTag\""},
                            {"text",
                             "is Int16 on the PLC, the gateway expects String (node map "
                             "Authorization.IdTag)"}}));
  EXPECT_EQ(j["summary"], (nlohmann::json{{"ok", 2}, {"warn", 1}, {"fail", 1}}));
  EXPECT_EQ(j["passed"], false);
  // Bytes that are not UTF-8 are replaced, never a failure.
  Report bad;
  // The byte 0xff occurs nowhere in valid UTF-8, and nlohmann's dump throws on such input unless
  // told to replace or ignore it.
  bad.Ok("PLC", "node", "holds \xff");
  EXPECT_NO_THROW(std::ignore = nlohmann::json::parse(commissioning::FormatJson(bad)));
}

TEST(ReportTest, ExitStatusIsOneExactlyWhenSomethingFailed) {
  Report r;
  EXPECT_EQ(commissioning::ExitStatus(r), 0);
  r.Warn("PLC", "client certificate", "temporary");
  EXPECT_EQ(commissioning::ExitStatus(r), 0);
  r.Fail("PLC", "TCP", "refused");
  EXPECT_EQ(commissioning::ExitStatus(r), 1);
}

}  // namespace
