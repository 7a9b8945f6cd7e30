#include "utils/logger_setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/concurrency/loop.hpp"
#include "support/files.hpp"
#include "support/http_server.hpp"
#include "support/recording_logger.hpp"
#include "utils/http_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

TEST(IsWriteableTest, Cases) {
  testsupport::TempDir dir;
  fs::create_directories(dir / "open");
  fs::create_directories(dir / "closed");
  ::chmod((dir / "closed").c_str(), 0555);
  testsupport::WriteFile(dir / "file", "");
  struct Case {
    fs::path path;
    bool want;
    std::string line;
  };
  const std::vector<Case> cases = {
      {dir / "missing", false, "Path doesn't exist"},
      {dir / "file", false, "Path isn't a directory"},
      {dir / "closed", false, "Write permission bit is not set on this file for user"},
      {dir / "open", true, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    EXPECT_EQ(utils::isWriteable(c.path, [&](std::string_view l) { lines.emplace_back(l); }),
              c.want)
        << c.path;
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_THAT(lines, ElementsAre(c.line)) << c.path;
    }
  }
}

class ConfigureLoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::UseFixedZone();
    options.varLogDir = dir / "var-log" / "velto-substrate-delivery";
    options.workDir = dir / "work";
    options.errorOutput = stderrSink.Writer();
    options.plainLine = [this](std::string_view l) { plainLines.emplace_back(l); };
  }
  fs::path WorkLog() const { return dir / "work" / "log" / "velto-substrate-delivery.log"; }

  testsupport::TempDir dir;
  utils::LoggerSetupOptions options;
  testsupport::Sink stderrSink;
  std::vector<std::string> plainLines;
  testsupport::RecordingLogger logger{utils::Level::Info, utils::TimeLayout::Rfc3339};
};

TEST_F(ConfigureLoggerTest, WithoutVarLogRecordsGoToStderrAndWorkingDirectoryLog) {
  auto res = ConfigureLogger(logger.log, options);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res.value().logPath, WorkLog());
  EXPECT_THAT(plainLines, ElementsAre("Path doesn't exist"));
  EXPECT_FALSE(fs::exists(dir / "work" / "log"));  // created by the first record
  logger.log.Debug("hidden");
  logger.log.WithField("message", "CaptureProcess")
      .Infof("CaptureProcess request received. ServiceId: {}", "sd");
  const std::string want =
      "level=info msg=\"CaptureProcess request received. ServiceId: sd\" message=CaptureProcess\n";
  EXPECT_THAT(stderrSink.Text(),
              testing::MatchesRegex("time=\"[A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] [0-9]{4} "
                                    "[0-9:]{8} \\+0100\" " +
                                    want.substr(0, want.size() - 1) + "\n"));
  EXPECT_EQ(testsupport::ReadFile(WorkLog()), stderrSink.Text());
  EXPECT_FALSE(res.value().reporter->Enabled());
}

TEST_F(ConfigureLoggerTest, DebugModeAndVarLogDirectory) {
  fs::create_directories(options.varLogDir);
  options.DebugMode = true;
  auto res = ConfigureLogger(logger.log, options);
  ASSERT_TRUE(res);
  EXPECT_TRUE(plainLines.empty());
  logger.log.Debug("visible");
  EXPECT_THAT(testsupport::ReadFile(options.varLogDir / "velto-substrate-delivery.log"),
              HasSubstr("level=debug msg=visible"));
  EXPECT_THAT(stderrSink.Text(), HasSubstr("level=debug msg=visible"));
}

TEST_F(ConfigureLoggerTest, OversizedRecordReachesStderrOnly) {
  auto res = ConfigureLogger(logger.log, options);
  ASSERT_TRUE(res);
  // Every value is cut after 8 KiB, so only a record with many fields outgrows the file: 700 of
  // 8 KiB each.
  utils::Fields fields;
  for (int i = 0; i < 700; ++i)
    fields.emplace_back(std::string("f").append(std::to_string(i)), std::string(8192, 'x'));
  logger.log.WithFields(fields).Info("many fields");
  EXPECT_THAT(stderrSink.Text(), HasSubstr("xxxxxxxx"));
  EXPECT_THAT(
      logger.out.Text(),
      testing::MatchesRegex(
          "Failed to write to log, write length [0-9]+ exceeds maximum file size 5242880\n"));
  EXPECT_FALSE(fs::exists(WorkLog()));
}

TEST_F(ConfigureLoggerTest, AMessageLargerThanTheFileIsCutAndReachesTheFile) {
  auto res = ConfigureLogger(logger.log, options);
  ASSERT_TRUE(res);
  logger.log.Info(std::string(6 * 1024 * 1024, 'x'));
  const std::string file = testsupport::ReadFile(WorkLog());
  EXPECT_THAT(file, testing::EndsWith(" level=info msg=\"" + std::string(8192, 'x') +
                                      "...[cut, 6291456 bytes]\"\n"));
  EXPECT_EQ(stderrSink.Text(), file);
  EXPECT_EQ(logger.out.Text(), "");
}

TEST_F(ConfigureLoggerTest, UnreadableDsnFailsAndLeavesTheLoggerAlone) {
  options.SentryDsn = "no-dsn-here";
  auto res = ConfigureLogger(logger.log, options);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Text(), testing::StartsWith("error-tracking client set-up: invalid DSN"));
  logger.log.Info("still here");
  EXPECT_THAT(logger.out.Text(), HasSubstr("still here"));
}

TEST_F(ConfigureLoggerTest, WarningsBecomeReportsWithTheOrganisationTag) {
  testsupport::TestHttpServer server(testsupport::TestHttpServer::Options{});
  options.SentryDsn = "http://key@127.0.0.1:" + std::to_string(server.Port()) + "/9";
  options.SentryOrganisation = "acme";
  common::concurrency::Loop loop("test-net");
  options.poster = utils::HttpPoster(loop);
  auto res = ConfigureLogger(logger.log, options);
  ASSERT_TRUE(res);
  logger.log.Info("not reported");
  logger.log.Error("reported");
  ASSERT_TRUE(res.value().reporter->Flush(10s));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].body, HasSubstr("\"formatted\":\"reported\""));
  EXPECT_THAT(reqs[0].body, HasSubstr("\"tags\":{\"organisation\":\"acme\"}"));
}

}  // namespace
