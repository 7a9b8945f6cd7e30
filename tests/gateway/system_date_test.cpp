// Setting the clock through a stand-in "date" program, and the text forms used in the records.

#include "gateway/system_date.hpp"

#include <date/date.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "support/files.hpp"
#include "support/recording_logger.hpp"

namespace {

namespace fs = std::filesystem;
namespace types = tarvo::v10::types;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

types::DateTime parse(const std::string& text) {
  return types::ParseDateTime(text).value();
}

std::chrono::sys_seconds at(const std::string& text) {
  return parse(text).Seconds();
}

// A window that holds the times of the tests below, whenever they run.
const gateway::ClockWindow kWindow{at("2024-01-01T00:00:00Z"), at("2044-01-01T00:00:00Z")};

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
  ASSERT_TRUE(gateway::setSystemDate(parse("2024-03-05T07:04:09Z"), path, log.log, kWindow));
  EXPECT_EQ(args(), "--set\n2024-03-5 07:4:9\n");
  EXPECT_THAT(log.Messages(utils::Level::Info),
              testing::ElementsAre("Setting system date to: 2024-03-5 07:4:9\n"));
}

TEST(ClockWindow, FromTheBuildDayTwentyYearsOnAndBelowTheEndOfA32BitClock) {
  using date::year;
  struct Case {
    std::string name;
    std::chrono::sys_days build;
    int timeBits;
    std::string earliest, latest;
  };
  const std::vector<Case> cases = {
      {"64 bits", date::sys_days{year{2027} / 1 / 4}, 64, "2027-01-04T00:00:00Z",
       "2047-01-04T00:00:00Z"},
      {"leap day to leap day", date::sys_days{year{2024} / 2 / 29}, 64, "2024-02-29T00:00:00Z",
       "2044-02-29T00:00:00Z"},
      {"leap day to a year without one", date::sys_days{year{2080} / 2 / 29}, 64,
       "2080-02-29T00:00:00Z", "2100-02-28T00:00:00Z"},
      // The last second a 32-bit time_t holds is 2038-01-19T03:14:07Z: the clock would overflow
      // at its next tick.
      {"32 bits", date::sys_days{year{2027} / 1 / 4}, 32, "2027-01-04T00:00:00Z",
       "2038-01-19T03:14:06Z"},
      {"32 bits, twenty years before the end", date::sys_days{year{2010} / 1 / 1}, 32,
       "2010-01-01T00:00:00Z", "2030-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const gateway::ClockWindow w = gateway::ClockWindowFrom(c.build, c.timeBits);
    EXPECT_EQ(w.earliest, at(c.earliest));
    EXPECT_EQ(w.latest, at(c.latest));
    // Both ends belong to the window, the seconds beside them do not.
    EXPECT_TRUE(w.Contains(types::DateTime(w.earliest, 0ns)));
    EXPECT_TRUE(w.Contains(types::DateTime(w.latest, 0ns)));
    EXPECT_FALSE(w.Contains(types::DateTime(w.earliest - 1s, 999999999ns)));
    EXPECT_FALSE(w.Contains(types::DateTime(w.latest + 1s, 0ns)));
  }
  // The received offset does not matter: the instant does.
  const auto w = gateway::ClockWindowFrom(date::sys_days{year{2027} / 1 / 4}, 32);
  EXPECT_TRUE(w.Contains(parse("2038-01-19T05:14:06+02:00")));
  EXPECT_FALSE(w.Contains(parse("2038-01-19T01:14:07-02:00")));
}

TEST(ClockWindow, TheBinarysWindowStartsAtItsBuildDay) {
  const std::chrono::sys_days build = gateway::BuildDate();
  // A build is never later than the clock of the machine that runs its tests.
  EXPECT_LE(build, std::chrono::floor<date::days>(std::chrono::system_clock::now()));
  EXPECT_GE(build, date::sys_days{date::year{2026} / 1 / 1});
  const gateway::ClockWindow w = gateway::BuildClockWindow();
  const gateway::ClockWindow want = gateway::ClockWindowFrom(build);
  EXPECT_EQ(w.earliest, want.earliest);
  EXPECT_EQ(w.latest, want.latest);
}

TEST_F(SetSystemDateTest, ATimeOutsideTheWindowIsRefusedWithoutRunningDate) {
  standIn(0);
  const std::string path = (dir / "bin").string();
  for (const std::string time : {"1971-06-01T12:00:00Z", "2099-12-31T23:59:59Z",
                                 "9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z"}) {
    SCOPED_TRACE(time);
    log.out.Clear();
    log.Clear();
    // The binary's own window, as the gateway uses it.
    ASSERT_TRUE(gateway::setSystemDate(parse(time), path, log.log));
    EXPECT_FALSE(fs::exists(dir / "args")) << "date ran";
    EXPECT_THAT(log.Messages(), testing::ElementsAre(testing::StartsWith(
                                    "Refused to set system date to " + time + ": outside ")));
    EXPECT_EQ(log.Messages(utils::Level::Warning).size(), 1u);
  }
  // Before anything else: no search for the program either.
  ASSERT_TRUE(gateway::setSystemDate(parse("2099-12-31T23:59:59+01:00"), "", log.log, kWindow));
  EXPECT_THAT(log.Messages(),
              testing::Contains("Refused to set system date to 2099-12-31T22:59:59Z: outside "
                                "2024-01-01T00:00:00Z to 2044-01-01T00:00:00Z"));
  EXPECT_THAT(log.Messages(), testing::Each(Not(HasSubstr("Date binary not found"))));

  // The current time is inside the binary's window, and "date" gets it.
  const auto now = types::NewDateTime(std::chrono::system_clock::now());
  ASSERT_TRUE(gateway::setSystemDate(now, path, log.log));
  EXPECT_EQ(args(), "--set\n" + gateway::SystemDateText(now) + "\n");
}

TEST_F(SetSystemDateTest, FailuresAreErrors) {
  auto missing = gateway::setSystemDate(parse("2024-03-05T07:04:09Z"), (dir / "bin").string(),
                                        log.log, kWindow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "exec: \"date\": executable file not found in $PATH");
  EXPECT_THAT(log.Messages(),
              testing::ElementsAre("Date binary not found, cannot set system date: exec: \"date\": "
                                   "executable file not found in $PATH\n"));
  EXPECT_FALSE(gateway::LookPath("date", ""));  // no search path finds nothing

  // Failures of the program itself: its exit status, the signal that ended it, or the call that
  // could not start it, with the path.
  const std::string program = (dir / "bin" / "date").string();
  const std::pair<std::string, std::string> cases[] = {
      {"#!/bin/sh\nexit 3\n", "exit status 3"},
      {"#!/bin/sh\nkill -KILL $$\n", "signal: killed"},
      {"exit 0\n", "fork/exec " + program + ": exec format error"},  // no interpreter line
  };
  for (const auto& [script, want] : cases) {
    SCOPED_TRACE(want);
    std::ofstream(dir / "bin" / "date") << script;
    fs::permissions(dir / "bin" / "date", fs::perms::owner_all);
    auto failed = gateway::setSystemDate(parse("2024-03-05T07:04:09Z"), (dir / "bin").string(),
                                         log.log, kWindow);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), want);
  }

  // A file that is not executable is not a candidate.
  fs::permissions(dir / "bin" / "date", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(gateway::LookPath("date", (dir / "bin").string()));
}

TEST_F(SetSystemDateTest, EmptyAndRelativeSearchPathEntriesAreSkipped) {
  // A "date" in the working directory and below it, as someone with write access there could
  // plant one; only absolute entries may find a program.
  standIn(0);
  const fs::path oldWork = fs::current_path();
  fs::current_path(dir);
  fs::copy_file(dir / "bin" / "date", dir / "date");
  for (const std::string path : {"", ":", "::/nonexistent", ".", "bin", "./bin:", "bin/../bin"}) {
    EXPECT_FALSE(gateway::LookPath("date", path)) << '"' << path << '"';
  }
  EXPECT_EQ(gateway::LookPath("date", "bin::" + (dir / "bin").string()).value(),
            (dir / "bin" / "date").string());
  fs::current_path(oldWork);
}

TEST_F(SetSystemDateTest, TheProgramGetsAMinimalEnvironmentAndOnlyTheStandardDescriptors) {
  // The stand-in records its environment and the files its shell holds open (its PATH holds only
  // the stand-in's directory, so the tools are named in full).
  const fs::path script = dir / "bin" / "date";
  std::ofstream(script) << "#!/bin/sh\n/usr/bin/env > '" << (dir / "env").string()
                        << "'\n/bin/ls -l /proc/$$/fd > '" << (dir / "fds").string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  // A secret of the kind .env puts into the environment, and a descriptor opened without
  // close-on-exec, as libraries and sockets may leave them.
  ::setenv("GW_TEST_SECRET", "s3cret", 1);
  ::setenv("LANG", "C.UTF-8", 1);
  const fs::path marker = dir / "open-descriptor-marker";
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);

  const std::string path = (dir / "bin").string() + ":relative:";
  auto set = gateway::setSystemDate(parse("2024-03-05T07:04:09Z"), path, log.log, kWindow);
  ::close(fd);
  ::unsetenv("GW_TEST_SECRET");
  ASSERT_TRUE(set) << set.error();

  std::map<std::string, std::string> env;
  std::istringstream lines(testsupport::ReadFile(dir / "env"));
  for (std::string l; std::getline(lines, l);)
    env[l.substr(0, l.find('='))] = l.substr(l.find('=') + 1);
  env.erase("PWD");  // the shell's own
  std::map<std::string, std::string> want = {{"PATH", (dir / "bin").string()}, {"LANG", "C.UTF-8"}};
  if (const char* tz = std::getenv("TZ")) want["TZ"] = tz;
  EXPECT_EQ(env, want);
  const std::string fds = testsupport::ReadFile(dir / "fds");
  EXPECT_THAT(fds, HasSubstr("/dev/null"));
  EXPECT_THAT(fds, Not(HasSubstr(marker.filename().string())));
}

}  // namespace
