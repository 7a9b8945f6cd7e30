// Other programs run as children: input through standard input, what their standard error says,
// and the time-out and stop that kill them. (The clock setting's tests cover the search path, the
// environment and the descriptors.)

#include "utils/child_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/files.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

common::Result<void> shell(const std::string& script, const utils::ProgramOptions& options = {}) {
  return utils::RunProgram("/bin/sh", {"-c", script}, {"PATH=/usr/bin:/bin"}, options);
}

TEST(RunProgramTest, InputArrivesOnStandardInputAndTheErrorTextEndsWithWhatTheProgramSaid) {
  testsupport::TempDir dir;
  utils::ProgramOptions options;
  options.input = "url = \"ftp://user:secret@host/\"\n";
  options.keepStderr = 64;
  ASSERT_TRUE(shell("cat > '" + (dir / "in").string() + "'", options));
  EXPECT_EQ(testsupport::ReadFile(dir / "in"), *options.input);

  struct Case {
    std::string script;
    std::size_t keep;
    std::string text;
    int status;
  };
  const std::vector<Case> cases = {
      {"echo >&2; echo 'curl: (60) SSL certificate problem' >&2; echo 'More details: ...' >&2; "
       "exit 60",
       4096, "exit status 60: curl: (60) SSL certificate problem", 60},
      {"echo 'said nothing useful' >&2; exit 3", 0, "exit status 3", 3},
      // Only what was kept counts; the rest of a long complaint is dropped.
      {"echo 0123456789abcdef >&2; exit 1", 10, "exit status 1: 0123456789", 1},
      {"exit 2", 4096, "exit status 2", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    utils::ProgramOptions o;
    o.keepStderr = c.keep;
    auto ran = shell(c.script, o);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().Text(), c.text);
    ASSERT_NE(ran.error().Detail<utils::ProgramEnd>(), nullptr);
    EXPECT_EQ(ran.error().Detail<utils::ProgramEnd>()->exitStatus, c.status);
  }
}

TEST(RunProgramTest, InputThatIsNotReadNeitherBlocksNorEndsTheCaller) {
  utils::ProgramOptions options;
  options.input = std::string(4 << 20, 'x');  // far more than a socket buffer holds
  // A program that ends without reading: the rest of the input is dropped.
  EXPECT_TRUE(shell("exit 0", options));
  // One that never reads nor ends: the time-out still holds.
  options.timeout = 300ms;
  const auto start = Clock::now();
  auto ran = shell("sleep 30", options);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Text(), "killed: no end within 300 ms");
  EXPECT_TRUE(ran.error().Detail<utils::ProgramEnd>()->timedOut);
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(RunProgramTest, AStopKillsTheProgram) {
  std::stop_source stop;
  utils::ProgramOptions options;
  options.stop = stop.get_token();
  options.keepStderr = 4096;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto start = Clock::now();
  auto ran = shell("sleep 30", options);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Text(), "killed: stopped");
  EXPECT_TRUE(ran.error().Detail<utils::ProgramEnd>()->stopped);
  EXPECT_LT(Clock::now() - start, 10s);
  // A stop requested before the start kills at once.
  auto late = shell("sleep 30", options);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "killed: stopped");
}

}  // namespace
