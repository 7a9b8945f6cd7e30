// GetDiagnostics: the archive's name, which log files go in, the size limit, the upload target,
// and the upload itself with a stand-in curl (a script that records what it was given) and a
// scripted endpoint.

#include "gateway/diagnostics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "common/clock.hpp"
#include "gateway/fakes.hpp"
#include "support/command_output.hpp"
#include "support/files.hpp"
#include "support/recording_logger.hpp"
#include "support/wait.hpp"
#include "utils/gzip.hpp"

namespace {

namespace fs = std::filesystem;
namespace firmware = tarvo::v10::firmware;
using namespace std::chrono_literals;
using common::SystemClock;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

constexpr std::uint64_t kMiB = 1024 * 1024;

const SystemClock::time_point kNow = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} +
                                     std::chrono::hours(7) + std::chrono::minutes(4) +
                                     std::chrono::seconds(9);

using testsupport::CommandOutput;

TEST(DiagnosticsFileNameTest, IdentifierMadeSafeAndCutToTheLimit) {
  const std::string end = "-diagnostics-20240305T070409Z.tar.gz";
  EXPECT_EQ(gateway::DiagnosticsFileName("GW-01", kNow), "GW-01" + end);
  EXPECT_EQ(gateway::DiagnosticsFileName("Station Nord/3:ä", kNow), "Station_Nord_3___" + end);
  EXPECT_EQ(gateway::DiagnosticsFileName("", kNow), "gateway" + end);
  const std::string longest = gateway::DiagnosticsFileName(std::string(400, 'g'), kNow);
  EXPECT_EQ(longest.size(), 255u);
  EXPECT_EQ(longest, std::string(255 - end.size(), 'g') + end);
}

TEST(SelectLogFilesTest, BackupsWhoseRangeOverlapsTheWindow) {
  // Backups rotated at 10:00 on days 1 to 4; each covers the time since the one before.
  auto day = [](int d, int h = 10) {
    return SystemClock::time_point(std::chrono::sys_days{std::chrono::year{2024} / 3 / d} +
                                   std::chrono::hours(h));
  };
  const std::vector<utils::LogBackup> backups = {
      {"b4", day(4), true}, {"b3", day(3), true}, {"b2", day(2), true}, {"b1", day(1), true}};
  struct Case {
    std::string name;
    std::optional<SystemClock::time_point> start, stop;
    std::vector<fs::path> want;  // besides the log file
  };
  const std::vector<Case> cases = {
      {"no window", {}, {}, {"b4", "b3", "b2", "b1"}},
      {"inside one backup's range", day(2, 12), day(2, 20), {"b3"}},
      {"across two ranges", day(2, 12), day(3, 12), {"b4", "b3"}},
      {"a window that ends at a rotation", day(2, 12), day(3), {"b3"}},
      {"before the oldest rotation: the oldest has no start", day(1, 1), day(1, 2), {"b1"}},
      {"after the newest backup: the log file alone", day(4, 11), {}, {}},
      {"only a start", day(3, 12), {}, {"b4"}},
      {"only a stop", {}, day(2, 1), {"b2", "b1"}},
      {"start after stop", day(3, 12), day(2, 12), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fs::path> want = {"current.log"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(gateway::SelectLogFiles("current.log", true, backups, c.start, c.stop), want);
  }
  EXPECT_EQ(gateway::SelectLogFiles("current.log", false, {}, {}, {}), std::vector<fs::path>{});
}

TEST(FilesThatFitTest, NewestFirstUpToTheLimitWithRoomForHeadersAndGzip) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> sizes;
    std::size_t fit;
  };
  const std::vector<Case> cases = {
      {"everything fits", {5 * kMiB, 1 * kMiB, 1 * kMiB}, 3},
      {"the oldest are cut", {5 * kMiB, 20 * kMiB, 7 * kMiB, 1 * kMiB}, 2},
      // Fits as content alone, not with its header and what gzip adds to incompressible data.
      {"exactly the limit does not fit", {32 * kMiB - 4096}, 0},
      {"what does fit", {32 * kMiB - 64 * 1024}, 1},
      // Newest first: a small old file after one that does not fit stays out too.
      {"no gaps", {30 * kMiB, 5 * kMiB, 1}, 1},
      {"nothing", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gateway::FilesThatFit(4096, c.sizes, gateway::kMaxDiagnosticsArchive), c.fit);
  }
}

TEST(UploadTargetTest, SchemesAndLocations) {
  const std::string name = "GW-diagnostics-20240305T070409Z.tar.gz";
  struct Case {
    std::string location;
    std::string url;
    std::string shown;
    bool tls;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"ftp://user:pa%40ss@logs.example.com/diag/",
       "ftp://user:pa%40ss@logs.example.com/diag/" + name,
       "ftp://user@logs.example.com/diag/",
       false,
       {"--ftp-pasv"}},
      {"FTP://logs.example.com:2121/diag",
       "ftp://logs.example.com:2121/diag/" + name,
       "FTP://logs.example.com:2121/diag",
       false,
       {"--ftp-pasv"}},
      {"ftp://u@10.1.2.3", "ftp://u@10.1.2.3/" + name, "ftp://u@10.1.2.3", false, {"--ftp-pasv"}},
      // Explicit TLS (AUTH TLS) on the usual port, implicit on its own port 990.
      {"ftps://u:p@logs.example.com/in/",
       "ftp://u:p@logs.example.com/in/" + name,
       "ftps://u@logs.example.com/in/",
       true,
       {"--ftp-pasv", "--ssl-reqd"}},
      {"ftps://u:p@logs.example.com:990/in",
       "ftps://u:p@logs.example.com:990/in/" + name,
       "ftps://u@logs.example.com:990/in",
       true,
       {"--ftp-pasv"}},
      {"https://cc.example.com/upload?token=abc#part",
       "https://cc.example.com/upload/" + name + "?token=abc",
       "https://cc.example.com/upload?token=abc#part",
       true,
       {"--fail"}},
      {"http://[::1]:8080/", "http://[::1]:8080/" + name, "http://[::1]:8080/", false, {"--fail"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    auto t = gateway::UploadTargetFor(c.location, name);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t.value().url, c.url);
    EXPECT_EQ(t.value().shown, c.shown);
    EXPECT_EQ(gateway::ShownLocation(c.location), c.shown);
    EXPECT_EQ(t.value().tls, c.tls);
    EXPECT_EQ(t.value().args, c.args);
  }
  const std::pair<std::string, std::string> refused[] = {
      {"sftp://u:secret@host/dir", "scheme sftp of sftp://u@host/dir is not supported"},
      {"file:///etc/passwd", "scheme file of file:///etc/passwd is not supported"},
      {"/var/diag", "the location /var/diag names no scheme"},
      {"ftp:///dir", "the location ftp:///dir names no host"},
      {"ftp://u:secret@host/a dir", "the location ftp://u@host/a dir holds a blank"},
      {"ftp://host/x\ny", "holds a blank or a control character"},
  };
  for (const auto& [location, text] : refused) {
    SCOPED_TRACE(location);
    auto t = gateway::UploadTargetFor(location, name);
    ASSERT_FALSE(t);
    EXPECT_THAT(t.error().Text(), HasSubstr(text));
    EXPECT_THAT(t.error().Text(), Not(HasSubstr("secret")));
  }
}

// A gateway's state and log directories, a stand-in curl and the Diagnostics under test.
class DiagnosticsTest : public testing::Test {
 protected:
  DiagnosticsTest() {
    testsupport::UseFixedZone();
    for (const char* d : {"bin", "log", "state", "runs"}) fs::create_directories(dir / d);
    // Records its arguments and its standard input, keeps a copy of the file it is to upload,
    // then does what the file "behaviour" says (nothing: success).
    const fs::path curl = dir / "bin" / "curl";
    std::ofstream(curl) << "#!/bin/sh\nd='" << (dir / "runs").string() << "'\n"
                        << "n=$(($(cat \"$d/count\" 2>/dev/null || echo 0) + 1)); echo $n > "
                           "\"$d/count\"\n"
                        << "printf '%s\\n' \"$@\" > \"$d/args.$n\"\n"
                        << "cat > \"$d/config.$n\"\n"
                        << "while [ $# -gt 0 ]; do [ \"$1\" = --upload-file ] && cp \"$2\" "
                           "\"$d/upload.$n\"; shift; done\n"
                        << "[ -f \"$d/behaviour\" ] && . \"$d/behaviour\"\nexit 0\n";
    fs::permissions(curl, fs::perms::owner_all);
    testsupport::WriteFile(log(), "current records\n");
  }
  ~DiagnosticsTest() override {
    if (diagnostics) diagnostics->Stop();
  }

  fs::path log() const { return dir / "log" / "velto-substrate-delivery.log"; }
  fs::path backup(SystemClock::time_point t, const std::string& text) {
    fs::path p = utils::BackupName(log(), t, true);
    p += ".gz";
    testsupport::WriteFile(p, utils::Gzip(text).value());
    return p;
  }
  void behave(const std::string& script) {
    testsupport::WriteFile(dir / "runs" / "behaviour", script);
  }
  int runs() const {
    auto text = testsupport::ReadFile(dir / "runs" / "count");
    return text.empty() ? 0 : std::stoi(text);
  }
  std::string runFile(const std::string& kind, int n) const {
    return testsupport::ReadFile(dir / "runs" / (kind + "." + std::to_string(n)));
  }

  gateway::DiagnosticsContext context() {
    gateway::DiagnosticsContext ctx;
    ctx.gatewayId = "GW-7";
    ctx.settings.GatewayId = "GW-7";
    ctx.settings.GatewayPassword = "gw-secret";
    ctx.settings.OpcuaPassword = "opcua-secret";
    ctx.nodes = std::make_shared<configs::SubstrateDeliveryServiceConfig>(configs::DefaultConfig());
    ctx.logFile = log();
    ctx.workDir = dir / "state";
    ctx.searchPath = (dir / "bin").string() + ":/usr/bin:/bin";
    ctx.timings.retryIntervalUnit = 10ms;
    ctx.log = &records.log;
    ctx.clock = common::WallClock::Fixed(kNow);
    return ctx;
  }
  void make(gateway::DiagnosticsContext ctx) {
    diagnostics = std::make_unique<gateway::Diagnostics>(std::move(ctx), *endpoint);
  }
  std::string request(const std::string& location, std::optional<int> retries = {},
                      std::optional<int> retryInterval = {},
                      std::optional<SystemClock::time_point> start = {},
                      std::optional<SystemClock::time_point> stop = {}) {
    firmware::GetDiagnosticsRequest r;
    r.Location = location;
    r.Retries = retries;
    r.RetryInterval = retryInterval;
    if (start) r.StartTime = tarvo::v10::types::NewDateTime(*start);
    if (stop) r.StopTime = tarvo::v10::types::NewDateTime(*stop);
    auto answer = diagnostics->OnGetDiagnostics(r);
    EXPECT_TRUE(answer);
    return answer ? answer.value()->FileName : "";
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& s : endpoint->Sent("DiagnosticsStatusNotification")) {
      out.push_back(
          std::static_pointer_cast<firmware::DiagnosticsStatusNotificationRequest>(s.request)
              ->Status);
    }
    return out;
  }
  bool waitIdle() {
    return testsupport::WaitFor([&] { return diagnostics->Status() == "Idle"; }, 10s);
  }

  testsupport::TempDir dir{"gw-diag-"};
  testsupport::RecordingLogger records;
  std::shared_ptr<gwtest::FakeGateway> endpoint = std::make_shared<gwtest::FakeGateway>();
  std::unique_ptr<gateway::Diagnostics> diagnostics;
};

TEST_F(DiagnosticsTest, UploadsTheArchiveOnceTheAnswerIsOutThenRemovesIt) {
  backup(kNow - 72h, "three days ago\n");
  backup(kNow - 48h, "two days ago\n");
  backup(kNow - 24h, "yesterday\n");
  make(context());

  const std::string name =
      request("ftp://loguser:log%20pass@logs.example.com/gw/", {}, {}, kNow - 60h, kNow - 30h);
  EXPECT_EQ(name, "GW-7-diagnostics-20240305T070409Z.tar.gz");
  EXPECT_EQ(diagnostics->Status(), "Uploading");
  // Nothing before the answer has been written.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs(), 0);
  EXPECT_TRUE(statuses().empty());
  endpoint->RunAfterReply(true);
  ASSERT_TRUE(waitIdle());
  EXPECT_THAT(statuses(), ElementsAre("Uploading", "Uploaded"));
  ASSERT_EQ(runs(), 1);

  // The credentials travel on standard input only.
  EXPECT_EQ(runFile("config", 1),
            "url = \"ftp://loguser:log%20pass@logs.example.com/gw/" + name + "\"\n");
  const std::string args = runFile("args", 1);
  EXPECT_THAT(args, Not(HasSubstr("log%20pass")));
  EXPECT_THAT(args, HasSubstr("--disable\n"));
  EXPECT_THAT(args, HasSubstr("--ftp-pasv\n"));
  EXPECT_THAT(args, Not(HasSubstr("--capath")));  // no TLS on plain ftp

  // The window (60 h to 30 h ago) takes the backups rotated 48 h and 24 h ago.
  const fs::path upload = dir / "runs" / "upload.1";
  EXPECT_EQ(CommandOutput("tar -tzf " + upload.string()),
            "diagnostics.txt\nvelto-substrate-delivery.log\n" +
                utils::BackupName(log(), kNow - 24h, true).filename().string() + ".gz\n" +
                utils::BackupName(log(), kNow - 48h, true).filename().string() + ".gz\n");
  EXPECT_EQ(CommandOutput("tar -xzOf " + upload.string() + " velto-substrate-delivery.log"),
            "current records\n");
  const std::string info = CommandOutput("tar -xzOf " + upload.string() + " diagnostics.txt");
  EXPECT_THAT(info, HasSubstr("gateway identifier: GW-7\nversion: 1.0.0\n"));
  EXPECT_THAT(info, HasSubstr("uptime: "));
  EXPECT_THAT(info, HasSubstr("GatewayPassword:********"));
  EXPECT_THAT(info, Not(HasSubstr("gw-secret")));
  EXPECT_THAT(info, Not(HasSubstr("opcua-secret")));
  EXPECT_THAT(info, HasSubstr("node map:\nGetStorageLocationNode:"));
  EXPECT_THAT(info, HasSubstr("  velto-substrate-delivery.log (16 bytes)\n"));
  // Built in the state directory, and gone after the upload.
  EXPECT_TRUE(fs::is_empty(dir / "state"));
  EXPECT_THAT(
      records.Messages(utils::Level::Info),
      testing::Contains("diagnostics " + name + " uploaded to ftp://loguser@logs.example.com/gw/"));
}

TEST_F(DiagnosticsTest, NoFileNameWithoutLogsOrWhileAnUploadRuns) {
  auto ctx = context();
  ctx.logFile = dir / "nowhere" / "velto-substrate-delivery.log";
  make(ctx);
  EXPECT_EQ(request("ftp://host/"), "");
  EXPECT_TRUE(records.WaitFor("no log file to send"));

  make(context());
  behave("sleep 30\n");
  const std::string first = request("ftp://host/");
  ASSERT_FALSE(first.empty());
  endpoint->RunAfterReply(true);
  ASSERT_TRUE(testsupport::WaitFor([&] { return runs() == 1; }));
  EXPECT_EQ(request("ftp://other/"), "");
  EXPECT_TRUE(records.WaitFor("an upload of diagnostics is running already"));
  // A stop kills the running curl at once; the archive goes.
  const auto stopping = std::chrono::steady_clock::now();
  diagnostics->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  EXPECT_TRUE(fs::is_empty(dir / "state"));
  EXPECT_THAT(statuses(), ElementsAre("Uploading"));

  // An answer that could not be written starts nothing.
  make(context());
  behave("");
  ASSERT_FALSE(request("ftp://host/").empty());
  endpoint->RunAfterReply(false);
  EXPECT_EQ(diagnostics->Status(), "Idle");
  EXPECT_FALSE(request("ftp://host/").empty());
}

TEST_F(DiagnosticsTest, FailedTriesAreRepeatedApartAndEndInUploadFailed) {
  make(context());
  // curl names the location in its complaint; the password never reaches a record.
  behave("echo 'curl: (7) Failed to connect to ftp://u:pw-secret@host: refused' >&2; exit 7\n");
  ASSERT_FALSE(request("ftp://u:pw-secret@host/", 2, 5).empty());  // 5 units of 10 ms
  const auto start = std::chrono::steady_clock::now();
  endpoint->RunAfterReply(true);
  ASSERT_TRUE(waitIdle());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(runs(), 3);
  EXPECT_THAT(statuses(), ElementsAre("Uploading", "UploadFailed"));
  const auto errors = records.Messages(utils::Level::Error);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0],
            "diagnostics upload to ftp://u@host/ failed (try 1 of 3): exit status 7: curl: (7) "
            "Failed to connect to ftp://u:xxxxx@host: refused");
  EXPECT_THAT(errors[2], HasSubstr("(try 3 of 3)"));
  for (const auto& line : records.Lines()) EXPECT_THAT(line, Not(HasSubstr("pw-secret")));
  EXPECT_TRUE(fs::is_empty(dir / "state"));

  // A stop ends the wait between tries at once.
  records.Clear();
  ASSERT_FALSE(request("ftp://u:pw-secret@host/", 5, 360000).empty());  // an hour apart
  endpoint->RunAfterReply(true);
  ASSERT_TRUE(records.WaitFor(utils::Level::Error, "diagnostics upload"));
  const auto stopping = std::chrono::steady_clock::now();
  diagnostics->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  EXPECT_EQ(runs(), 4);
  EXPECT_TRUE(fs::is_empty(dir / "state"));
}

TEST_F(DiagnosticsTest, AnotherSchemeFailsAtOnceAndTlsChecksBothTrustAnchors) {
  auto ctx = context();
  ctx.settings.CaCertificate = "/etc/velto-gateway/ca.pem";
  make(ctx);
  ASSERT_FALSE(request("sftp://u:p@host/").empty());
  endpoint->RunAfterReply(true);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(runs(), 0);
  EXPECT_THAT(statuses(), ElementsAre("UploadFailed"));
  EXPECT_THAT(records.Messages(utils::Level::Error),
              ElementsAre("diagnostics upload to sftp://u@host/ failed: scheme sftp of "
                          "sftp://u@host/ is not supported (ftp, ftps, http, https)"));

  ASSERT_FALSE(request("https://cc.example.com/diag").empty());
  endpoint->RunAfterReply(true);
  ASSERT_TRUE(testsupport::WaitFor([&] { return statuses().size() == 3; }, 10s));
  EXPECT_EQ(runFile("config", 1),
            "url = \"https://cc.example.com/diag/GW-7-diagnostics-20240305T070409Z.tar.gz\"\n");
  EXPECT_THAT(runFile("args", 1),
              HasSubstr("--fail\n--capath\n/etc/ssl/certs\n--cacert\n/etc/velto-gateway/ca.pem\n"));
}

TEST_F(DiagnosticsTest, TheArchiveStaysWithinTheLimitNewestFilesFirst) {
  // Incompressible backups: what the limit counts is what the archive takes.
  std::mt19937 random(7);
  auto noise = [&](std::uint64_t size) {
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(random());
    return s;
  };
  testsupport::WriteFile(log(), noise(3 * kMiB));
  auto plain = [&](SystemClock::time_point t, std::uint64_t size) {
    const fs::path p = utils::BackupName(log(), t, true);
    testsupport::WriteFile(p, noise(size));
    return p.filename().string();
  };
  const std::string newer = plain(kNow - 2h, 20 * kMiB);
  const std::string cut = plain(kNow - 3h, 9 * kMiB);
  const std::string older = plain(kNow - 4h, 1 * kMiB);
  make(context());
  ASSERT_FALSE(request("ftp://host/").empty());
  endpoint->RunAfterReply(true);
  ASSERT_TRUE(waitIdle());
  const fs::path upload = dir / "runs" / "upload.1";
  EXPECT_LE(fs::file_size(upload), gateway::kMaxDiagnosticsArchive);
  EXPECT_GT(fs::file_size(upload), 23 * kMiB);
  EXPECT_EQ(CommandOutput("tar -tzf " + upload.string()),
            "diagnostics.txt\nvelto-substrate-delivery.log\n" + newer + "\n");
  const std::string info = CommandOutput("tar -xzOf " + upload.string() + " diagnostics.txt");
  EXPECT_THAT(info, HasSubstr("left out to keep the archive within 33554432 bytes:\n  " + cut +
                              " (9437184 bytes)\n  " + older + " (1048576 bytes)\n"));
}

}  // namespace
