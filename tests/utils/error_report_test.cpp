#include "utils/error_report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/http_server.hpp"
#include "support/recording_logger.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using utils::Level;

TEST(DsnTest, Parses) {
  struct Case {
    std::string dsn, url, auth;
  };
  const std::vector<Case> cases = {
      {"https://abc@o1.ingest.example.io/42", "https://o1.ingest.example.io/api/42/envelope/",
       "sentry_key=abc"},
      {"http://pub:sec@127.0.0.1:9000/sub/path/7", "http://127.0.0.1:9000/sub/path/api/7/envelope/",
       "sentry_key=pub, sentry_secret=sec"},
      {"http://k@[::1]:80/3/", "http://[::1]:80/api/3/envelope/", "sentry_key=k"},
  };
  for (const auto& c : cases) {
    auto d = utils::ParseDsn(c.dsn);
    ASSERT_TRUE(d) << c.dsn << ": " << d.error();
    EXPECT_EQ(d.value().EnvelopeUrl(), c.url);
    EXPECT_THAT(d.value().AuthHeader(), testing::EndsWith(c.auth));
  }
  for (std::string bad : {"not a dsn", "ftp://k@h/1", "https://h/1", "https://@h/1", "https://k@/1",
                          "https://k@h", "https://k@h/", "https://k@h:x/1"}) {
    auto d = utils::ParseDsn(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_THAT(d.error().Text(), testing::StartsWith("invalid DSN: "));
  }
  utils::ErrorReportOptions badDsn;
  badDsn.DsnText = "https://k@h";
  EXPECT_FALSE(utils::ErrorReporter::Make(badDsn));
}

TEST(ErrorReportTest, WarningArrivesWithItsFieldsAndInfoDoesNot) {
  testsupport::TestHttpServer server(testsupport::TestHttpServer::Options{});
  utils::ErrorReportOptions options;
  options.DsnText = "http://pubkey@127.0.0.1:" + std::to_string(server.Port()) + "/42";
  options.Tags = {{"organisation", "acme"}};
  common::concurrency::Loop loop("test-http");
  auto reporter = utils::ErrorReporter::Make(options, {}, utils::HttpPoster(loop));
  ASSERT_TRUE(reporter) << reporter.error();
  std::shared_ptr<utils::ErrorReporter> shared = std::move(reporter).value();

  testsupport::RecordingLogger t;
  t.log.AddHook(std::make_shared<utils::ErrorReportHook>(shared));
  t.log.Info("all fine");
  t.log.WithField("node", "ns=3;s=\"x\"").WithField("attempt", 2).Warn("read failed: timeout");
  ASSERT_TRUE(shared->Flush(10s));
  EXPECT_EQ(shared->Sent(), 1u);

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/42/envelope/");
  EXPECT_THAT(reqs[0].headers["x-sentry-auth"], HasSubstr("sentry_key=pubkey"));
  EXPECT_EQ(reqs[0].headers["content-type"], "application/x-sentry-envelope");
  std::istringstream body(reqs[0].body);
  std::string header, item, payload;
  std::getline(body, header);
  std::getline(body, item);
  std::getline(body, payload);
  auto event = nlohmann::json::parse(payload);
  EXPECT_EQ(nlohmann::json::parse(header)["event_id"], event["event_id"]);
  EXPECT_EQ(event["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(nlohmann::json::parse(item)["length"], payload.size());
  EXPECT_EQ(event["level"], "warning");
  EXPECT_EQ(event["message"]["formatted"], "read failed: timeout");
  EXPECT_EQ(event["extra"], (nlohmann::json{{"node", "ns=3;s=\"x\""}, {"attempt", "2"}}));
  EXPECT_EQ(event["server_name"], "velto-substrate-delivery-service");
  EXPECT_EQ(event["release"], "1.0.0");
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["tags"], (nlohmann::json{{"organisation", "acme"}}));
  EXPECT_TRUE(event.contains("timestamp"));
}

TEST(ErrorReportTest, LevelsOfReports) {
  EXPECT_EQ(utils::ReportLevel(Level::Panic), "fatal");
  EXPECT_EQ(utils::ReportLevel(Level::Fatal), "fatal");
  EXPECT_EQ(utils::ReportLevel(Level::Error), "error");
  EXPECT_EQ(utils::ReportLevel(Level::Warning), "warning");
  utils::ErrorReportHook hook(nullptr);
  for (Level l : {Level::Panic, Level::Fatal, Level::Error, Level::Warning})
    EXPECT_TRUE(hook.Fires(l));
  for (Level l : {Level::Info, Level::Debug, Level::Trace}) EXPECT_FALSE(hook.Fires(l));
}

TEST(ErrorReportTest, FullQueueDropsAndCounts) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  auto poster = [&](const std::string&, const utils::HttpHeaders&, const std::string&,
                    std::chrono::milliseconds) -> common::Result<utils::HttpResponse> {
    if (calls++ == 0) {
      entered.set_value();
      released.wait();
    }
    return utils::HttpResponse{200, ""};
  };
  utils::ErrorReportOptions options;
  options.DsnText = "http://k@127.0.0.1:1/1";
  utils::ErrorReportTimings timings;
  timings.queueCapacity = 2;
  auto r = utils::ErrorReporter::Make(options, timings, poster).value();
  utils::Record rec{std::chrono::system_clock::now(), Level::Error, "x", {}};
  EXPECT_TRUE(r->Capture(rec));
  entered.get_future().wait();  // the sender holds the first report
  EXPECT_TRUE(r->Capture(rec));
  EXPECT_TRUE(r->Capture(rec));
  EXPECT_FALSE(r->Capture(rec));
  EXPECT_EQ(r->Dropped(), 1u);
  EXPECT_FALSE(r->Flush(10ms));
  release.set_value();
  EXPECT_TRUE(r->Flush(10s));
  EXPECT_EQ(r->Sent(), 3u);
}

TEST(ErrorReportTest, WithoutDsnNothingIsSent) {
  bool called = false;
  auto r =
      utils::ErrorReporter::Make({}, {}, [&](auto&&...) -> common::Result<utils::HttpResponse> {
        called = true;
        return utils::HttpResponse{};
      }).value();
  EXPECT_FALSE(r->Enabled());
  EXPECT_FALSE(r->Capture(utils::Record{{}, Level::Fatal, "x", {}}));
  EXPECT_TRUE(r->Flush(0ms));
  EXPECT_FALSE(called);
  EXPECT_EQ(r->Dropped(), 0u);
}

}  // namespace
