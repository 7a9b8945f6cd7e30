// The status line's figures: the control centre's and the PLC's state, request counts with
// thousands separators, the last error cut to one short line.

#include "gateway/status_board.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "support/files.hpp"

namespace {

using gateway::StatusBoard;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::Not;

TEST(StatusBoardTest, StatesOfTheControlCentreAndThePlc) {
  // Options that are not named keep their defaults. The next board shows that a control centre
  // counts as configured unless told otherwise, since it starts out registering.
  StatusBoard unconfigured({.configured = false});
  EXPECT_EQ(unconfigured.Line(),
            "control centre: unconfigured | PLC: not connected | requests: 0 served, 0 open");
  StatusBoard testMode({.testMode = true});
  EXPECT_EQ(testMode.Line(),
            "control centre: registering | PLC: test mode | requests: 0 served, 0 open");

  StatusBoard board({.plcSecurity = "Basic256Sha256"});
  // Elapsed seconds and times of day come from the running clock, so from here on the line is
  // matched by pattern.
  board.Registered();
  board.PlcLink(true);
  EXPECT_THAT(board.Line(), ContainsRegex("^control centre: registered [0-9]+ s \\| PLC: "
                                          "connected, Basic256Sha256 \\| "));
  // The part in brackets appears only once a heartbeat has been answered; the pattern before this
  // had none.
  board.HeartbeatAnswered();
  EXPECT_THAT(board.Line(), ContainsRegex("^control centre: registered [0-9]+ s \\(heartbeat "
                                          "[0-9]+ s ago\\) \\| "));
  // A link that was up and dropped shows since when, unlike "not connected" on a board that never
  // had one.
  board.PlcLink(false);
  EXPECT_THAT(board.Line(),
              ContainsRegex("\\| PLC: link lost since [0-9]{2}:[0-9]{2}:[0-9]{2} \\|"));
  // A failed heartbeat or boot: registering again, without the old heartbeat.
  board.Registering();
  EXPECT_THAT(board.Line(), ContainsRegex("^control centre: registering \\| "));
}

TEST(StatusBoardTest, RequestsServedAndOpenWithThousandsSeparators) {
  StatusBoard board({});
  const std::vector<std::pair<int, std::string>> checkpoints = {
      {1, "1"}, {999, "999"}, {1000, "1,000"}, {1204, "1,204"}, {1000000, "1,000,000"}};
  // Carried over from one checkpoint to the next, so each round serves only the difference: after
  // 999, one more request reaches 1,000.
  int served = 0;
  for (const auto& [count, text] : checkpoints) {
    while (served < count) {
      (void)board.Serve();
      ++served;
    }
    EXPECT_THAT(board.Line(), HasSubstr("requests: " + text + " served, 0 open"));
  }
  {
    // A request is open as long as the object from Serve lives and counts as served when it is
    // destroyed. With two held, the line still says 1,000,000 served; after the block it says
    // 1,000,002. ServeOn with a null board gives an object that counts nowhere.
    const auto a = board.Serve();
    const auto b = StatusBoard::ServeOn(&board);
    const auto none = StatusBoard::ServeOn(nullptr);
    EXPECT_THAT(board.Line(), HasSubstr("requests: 1,000,000 served, 2 open"));
  }
  EXPECT_THAT(board.Line(), HasSubstr("requests: 1,000,002 served, 0 open"));
}

TEST(StatusBoardTest, LastErrorIsOneShortLineOfValidText) {
  testsupport::UseFixedZone();
  // 11:03:55 in UTC; the line is expected to show 12:03:55, local time in the fixed zone, one hour
  // ahead.
  const auto at = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours(11) +
                  std::chrono::minutes(3) + std::chrono::seconds(55);
  struct Case {
    std::string text;
    std::string shown;
  };
  // 92 ASCII bytes, then a two-byte character across the cut at 93.
  const std::string head(92, 'r');
  // Up to 96 bytes are shown whole; longer text is cut to 93 and three dots. Each line break
  // character becomes one space, so \r\n leaves two. In the last case the two-byte character fills
  // bytes 93 and 94, so it is dropped entirely and 92 bytes remain.
  const std::vector<Case> cases = {
      {R"(read failed on "GetStorageLevelData"."level")",
       R"(read failed on "GetStorageLevelData"."level")"},
      {"first line\nsecond\r\nthird", "first line second  third"},
      {std::string(96, 'x'), std::string(96, 'x')},
      {std::string(97, 'x'), std::string(93, 'x') + "..."},
      {head + "\xc3\xa4" + "tail", head + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    StatusBoard board({});
    board.LastError(at, c.text);
    const std::string line = board.Line();
    EXPECT_THAT(line, testing::EndsWith(" | last error 12:03:55 " + c.shown));
    EXPECT_TRUE(common::IsValidUtf8(line));
  }
  StatusBoard quiet({});
  EXPECT_THAT(quiet.Line(), Not(HasSubstr("last error")));
}

}  // namespace
