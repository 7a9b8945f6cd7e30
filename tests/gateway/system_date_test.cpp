// Setting the clock through a stand-in "date" program, and the text forms used in the records.

#include "gateway/system_date.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/files.hpp"
#include "support/recording_logger.hpp"

namespace {

namespace fs = std::filesystem;
namespace types = tarvo::v10::types;
using namespace std::chrono_literals;

types::DateTime parse(const std::string& text) {
  return types::ParseDateTime(text).value();
}

TEST(SystemDateText, DayMinuteSecondWithoutLeadingZerosInTheReceivedOffset) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-03-05T07:04:09Z", "2024-03-5 07:4:9"},
      {"2024-12-31T23:59:59Z", "2024-12-31 23:59:59"},
      {"0999-01-01T00:00:00Z", "0999-01-1 00:0:0"},
      {"2024-03-05T07:04:09+02:00", "2024-03-5 07:4:9"},  // not converted
      {"2024-03-05T00:30:00-01:00", "2024-03-5 00:30:0"},
      {"2024-03-05T07:04:09.999Z", "2024-03-5 07:4:9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(gateway::SystemDateText(parse(in)), want) << in;
}

TEST(DurationText, GoLikeForms) {
  EXPECT_EQ(gateway::DurationText(21300ms), "21.3s");
  EXPECT_EQ(gateway::DurationText(241500ms), "4m1.5s");
  EXPECT_EQ(gateway::DurationText(3600s), "1h0m0s");
  EXPECT_EQ(gateway::DurationText(250ms), "250ms");
  EXPECT_EQ(gateway::DurationText(20s), "20s");
}

class SetSystemDateTest : public testing::Test {
 protected:
  SetSystemDateTest() { fs::create_directories(dir / "bin"); }

  // A stand-in "date" that records its arguments one per line and ends with `status`.
  void standIn(int status) {
    const fs::path script = dir / "bin" / "date";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '"
                          << (dir / "args").string() << "'; done\necho noise\nexit " << status
                          << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  std::string args() { return testsupport::ReadFile(dir / "args"); }

  testsupport::TempDir temp{"gw-date-"};
  const fs::path dir = temp.path();
  testsupport::RecordingLogger log{utils::Level::Debug};
};

TEST_F(SetSystemDateTest, RunsDateWithTheTwoArgumentsDirectly) {
  standIn(0);
  // Directories without the program come first: a missing one and the working directory (empty
  // entry).
  const std::string path = (dir / "nothing").string() + "::" + (dir / "bin").string();
  // Shell syntax in the text would be harmless anyway: no shell is involved.
  ASSERT_TRUE(gateway::setSystemDate(parse("2024-03-05T07:04:09Z"), path, log.log));
  EXPECT_EQ(args(), "--set\n2024-03-5 07:4:9\n");
  EXPECT_THAT(log.Messages(utils::Level::Info),
              testing::ElementsAre("Setting system date to: 2024-03-5 07:4:9\n"));
}

TEST_F(SetSystemDateTest, FailuresAreErrors) {
  auto missing =
      gateway::setSystemDate(parse("2024-03-05T07:04:09Z"), (dir / "bin").string(), log.log);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "exec: \"date\": executable file not found in $PATH");
  EXPECT_THAT(log.Messages(),
              testing::ElementsAre("Date binary not found, cannot set system date: exec: \"date\": "
                                   "executable file not found in $PATH\n"));
  EXPECT_FALSE(gateway::LookPath("date", ""));  // no search path finds nothing

  standIn(3);
  auto failed =
      gateway::setSystemDate(parse("2024-03-05T07:04:09Z"), (dir / "bin").string(), log.log);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "exit status 3");

  // A file that is not executable is not a candidate.
  fs::permissions(dir / "bin" / "date", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(gateway::LookPath("date", (dir / "bin").string()));
}

}  // namespace
