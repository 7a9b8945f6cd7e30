// Remote diagnostics served by the gateway binary, against the simulated control centre and real
// servers: GetDiagnostics uploads the logs with curl to an FTP server (Debian's python3-pyftpdlib,
// plain and FTPS) and to HTTPS servers taking a PUT (tests/support's HTTP server), and
// TriggerMessage makes the gateway send a message at once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "peers/cc_sim.hpp"
#include "support/certificates.hpp"
#include "support/command_output.hpp"
#include "support/http_server.hpp"
#include "support/ports.hpp"
#include "support/wait.hpp"
#include "system/gateway_process.hpp"
#include "system/shared_peers.hpp"
#include "system/upload_servers.hpp"
#include "utils/rotating_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using peers::CcFrame;
using systest::Gateway;
using testing::HasSubstr;
using testing::Not;
using SysClock = std::chrono::system_clock;

const std::string kUser = "GW-DIAG";
const std::string kPassword = "pw-diag";
const std::string kLogDir = "/var/log/velto-substrate-delivery";

using testsupport::CommandOutput;

std::string iso(SysClock::time_point t) {
  const std::time_t s = SysClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool isStatus(const CcFrame& f) {
  return f.MessageType() == 2 && f.Action() == "DiagnosticsStatusNotification";
}

class DiagnosticsSystemTest : public systest::PeersSystemTest {
 protected:
  static void SetUpTestSuite() { StartPeers(kUser, kPassword); }

  // Starts the binary with curl on its search path, in UTC (the backups' names are local time).
  static void start(Gateway& g, std::vector<std::string> env = {}, std::string prepare = "") {
    cc_->Answer(systest::BootAnswer("Accepted", 30, "${now}"));
    fs::create_directories(g.Dir() / "bin");
    fs::create_symlink("/usr/bin/curl", g.Dir() / "bin" / "curl");
    systest::GatewayOptions o = Options();
    o.env = std::move(env);
    o.env.push_back("TZ=UTC");
    o.prepare = std::move(prepare);
    StartRegistered(g, o);
  }

  // The gateway's answer to a request of the control centre, and its position among the frames.
  static CcFrame ask(const std::string& action, const json& payload) {
    auto answer = cc_->CallAndWait(action, payload, 10s);
    if (!answer) {
      ADD_FAILURE() << "no answer to " << action;
      return {};
    }
    return *answer;
  }
  static std::string diagnostics(const json& payload) {
    const CcFrame answer = ask("GetDiagnostics", payload);
    EXPECT_EQ(answer.MessageType(), 3) << answer.text;
    return answer.Payload().value("fileName", "");
  }

  // The statuses the gateway sent since the frames were cleared, once there are `n`.
  static std::vector<std::string> statuses(std::size_t n, std::chrono::milliseconds timeout = 30s) {
    std::vector<std::string> out;
    testsupport::WaitFor(
        [&] {
          out.clear();
          for (const CcFrame& f : cc_->Frames())
            if (isStatus(f)) out.push_back(f.Payload().value("status", ""));
          return out.size() >= n;
        },
        timeout);
    return out;
  }
  // The time a status arrived.
  static SysClock::time_point statusTime(const std::string& status) {
    for (const CcFrame& f : cc_->Frames())
      if (isStatus(f) && f.Payload().value("status", "") == status) return f.time;
    ADD_FAILURE() << "no status " << status;
    return {};
  }

  // The first request of `action` the gateway sent after the frame `after` (an answer of its
  // own): the two stand in that order on the link.
  static std::optional<CcFrame> sentAfter(const CcFrame& after, const std::string& action) {
    std::optional<CcFrame> found;
    testsupport::WaitFor(
        [&] {
          bool seen = false;
          for (const CcFrame& f : cc_->Frames()) {
            if (f.MessageType() == 3 && f.UniqueId() == after.UniqueId()) seen = true;
            if (f.MessageType() == 2 && f.Action() == action) {
              if (!seen) {
                ADD_FAILURE() << action << " sent before the answer " << after.text;
                return true;
              }
              found = f;
              return true;
            }
          }
          return false;
        },
        10s);
    return found;
  }
};

TEST_F(DiagnosticsSystemTest, TriggeredMessagesFollowTheirAnswer) {
  Gateway g;
  start(g);
  cc_->ClearFrames();
  for (const std::string message :
       {"Heartbeat", "DiagnosticsStatusNotification", "FirmwareStatusNotification"}) {
    SCOPED_TRACE(message);
    const CcFrame answer = ask("TriggerMessage", {{"requestedMessage", message}, {"deviceId", 1}});
    EXPECT_EQ(answer.Payload(), json({{"status", "Accepted"}})) << answer.text;
    auto sent = sentAfter(answer, message);
    ASSERT_TRUE(sent) << g.Stderr();
    if (message != "Heartbeat") {
      EXPECT_EQ(sent->Payload(), json({{"status", "Idle"}}));
    }
    cc_->ClearFrames();
  }
  for (const std::string message : {"MeterValues", "StatusNotification"}) {
    SCOPED_TRACE(message);
    EXPECT_EQ(ask("TriggerMessage", {{"requestedMessage", message}}).Payload(),
              json({{"status", "NotImplemented"}}));
  }
  // Answered as before this profile had a handler.
  const CcFrame update = ask("UpdateFirmware", {{"location", "https://cc/fw.bin"},
                                                {"retrieveDate", "2024-05-01T10:00:00Z"}});
  EXPECT_EQ(update.json,
            json::array({4, update.UniqueId(), "NotSupported",
                         "unsupported action UpdateFirmware on Velto Gateway", json::object()}));

  // The triggered boot's answer is applied: heartbeats every second instead of every 30.
  cc_->Answer(systest::BootAnswer("Accepted", 1, "${now}").Times(1));
  const CcFrame boot = ask("TriggerMessage", {{"requestedMessage", "BootNotification"}});
  EXPECT_EQ(boot.Payload(), json({{"status", "Accepted"}}));
  auto sent = sentAfter(boot, "BootNotification");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Payload(),
            json({{"veltoGatewayModel", "VG-Model"}, {"firmwareVersion", "1.0.7"}}));
  EXPECT_EQ(cc_->WaitForCalls("Heartbeat", 3, 6s).size(), 3u) << g.Stderr();
  Interrupt(g);
}

TEST_F(DiagnosticsSystemTest, FtpUploadHoldsTheLogAndTheBackupsOfTheWindow) {
  Gateway g;
  systest::FtpServer ftp({g.Dir() / "ftp", "loguser", "log pass"});
  fs::create_directories(g.Dir() / "ftp" / "diag");
  // Backups rotated one to four days ago, each gzip'd with a line naming its day.
  const auto now = SysClock::now();
  std::string prepare = "mkdir -p -m 755 " + kLogDir;
  std::vector<std::string> names;
  for (int day = 4; day >= 1; --day) {
    const fs::path backup =
        utils::BackupName(kLogDir + "/velto-substrate-delivery.log", now - day * 24h, false);
    names.push_back(backup.filename().string() + ".gz");
    prepare += " && echo 'records of day -" + std::to_string(day) + "' | gzip > " +
               backup.string() + ".gz";
  }
  start(g, {}, prepare);
  cc_->ClearFrames();

  // From 60 to 53 hours ago: inside the range of the backup rotated two days ago.
  const std::string location =
      "ftp://loguser:log%20pass@127.0.0.1:" + std::to_string(ftp.Port()) + "/diag/";
  const CcFrame answer =
      ask("GetDiagnostics",
          {{"location", location}, {"startTime", iso(now - 60h)}, {"stopTime", iso(now - 53h)}});
  const std::string name = answer.Payload().value("fileName", "");
  EXPECT_TRUE(
      std::regex_match(name, std::regex("GW-DIAG-diagnostics-[0-9]{8}T[0-9]{6}Z\\.tar\\.gz")))
      << name;
  ASSERT_TRUE(sentAfter(answer, "DiagnosticsStatusNotification"));
  EXPECT_EQ(statuses(2), (std::vector<std::string>{"Uploading", "Uploaded"}))
      << g.Stderr() << ftp.Log();

  const fs::path archive = g.Dir() / "ftp" / "diag" / name;
  ASSERT_TRUE(fs::exists(archive));
  EXPECT_EQ(CommandOutput("tar -tzf " + archive.string()),
            "diagnostics.txt\nvelto-substrate-delivery.log\n" + names[2] + "\n");
  const fs::path out = g.Dir() / "unpacked";
  fs::create_directories(out);
  ASSERT_EQ(CommandOutput("tar -xzf " + archive.string() + " -C " + out.string() + " && echo ok"),
            "ok\n");
  EXPECT_EQ(CommandOutput("gunzip -c " + (out / names[2]).string()), "records of day -2\n");
  EXPECT_THAT(testsupport::ReadFile(out / "velto-substrate-delivery.log"),
              HasSubstr("diagnostics requested: upload to ftp://loguser@127.0.0.1"));
  const std::string info = testsupport::ReadFile(out / "diagnostics.txt");
  EXPECT_THAT(info, HasSubstr("gateway identifier: GW-DIAG\nversion: 1.0.0\n"));
  EXPECT_THAT(info, HasSubstr("GatewayPassword:********"));
  EXPECT_THAT(info, Not(HasSubstr(kPassword)));
  EXPECT_THAT(info, HasSubstr("node map:\nGetStorageLocationNode:"));

  // Built in the state directory and gone from there; the records name no password.
  EXPECT_TRUE(testsupport::WaitFor([&] { return !fs::exists(g.Work() / name); }, 5s));
  EXPECT_THAT(g.Stderr(),
              HasSubstr("diagnostics " + name + " uploaded to ftp://loguser@127.0.0.1:" +
                        std::to_string(ftp.Port()) + "/diag/"));
  EXPECT_THAT(g.Stderr(), Not(HasSubstr("log%20pass")));
  Interrupt(g);
}

TEST_F(DiagnosticsSystemTest, RefusedLoginAndUnreachableServerWithRetries) {
  Gateway g;
  systest::FtpServer ftp({g.Dir() / "ftp", "loguser", "right"});
  start(g);
  cc_->ClearFrames();
  EXPECT_FALSE(diagnostics({{"location", "ftp://loguser:wrong-pw@127.0.0.1:" +
                                             std::to_string(ftp.Port()) + "/"}})
                   .empty());
  EXPECT_EQ(statuses(2), (std::vector<std::string>{"Uploading", "UploadFailed"})) << g.Stderr();
  EXPECT_THAT(g.Stderr(),
              HasSubstr("failed (try 1 of 1): exit status 67: curl: (67) Access denied"));

  // Two retries a second apart: three tries, the last about two seconds after the first.
  cc_->ClearFrames();
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  EXPECT_FALSE(diagnostics({{"location", "ftp://u:also-secret@" + closed + "/diag"},
                            {"retries", 2},
                            {"retryInterval", 1}})
                   .empty());
  EXPECT_EQ(statuses(2), (std::vector<std::string>{"Uploading", "UploadFailed"})) << g.Stderr();
  const auto took = statusTime("UploadFailed") - statusTime("Uploading");
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 20s);
  const std::string records = g.Stderr();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_THAT(records,
                HasSubstr("diagnostics upload to ftp://u@" + closed + "/diag failed (try " +
                          std::to_string(attempt) + " of 3): exit status 7"));
  }
  EXPECT_THAT(records, Not(HasSubstr("(try 4 of")));
  EXPECT_THAT(records, Not(HasSubstr("wrong-pw")));
  EXPECT_THAT(records, Not(HasSubstr("also-secret")));
  Interrupt(g);
}

TEST_F(DiagnosticsSystemTest, OneUploadAtATime) {
  Gateway g;
  testsupport::SilentListener silent;
  start(g);
  cc_->ClearFrames();
  // A server that never greets keeps the first upload running.
  EXPECT_FALSE(diagnostics({{"location", "ftp://127.0.0.1:" + std::to_string(silent.Port()) + "/"}})
                   .empty());
  EXPECT_EQ(statuses(1), std::vector<std::string>{"Uploading"});
  EXPECT_EQ(ask("GetDiagnostics", {{"location", "ftp://127.0.0.1:1/"}}).Payload(), json::object());
  ask("TriggerMessage", {{"requestedMessage", "DiagnosticsStatusNotification"}});
  EXPECT_EQ(statuses(2).back(), "Uploading");

  silent.Close();
  EXPECT_EQ(statuses(3).back(), "UploadFailed") << g.Stderr();
  ask("TriggerMessage", {{"requestedMessage", "DiagnosticsStatusNotification"}});
  EXPECT_EQ(statuses(4).back(), "Idle");
  Interrupt(g);
}

TEST_F(DiagnosticsSystemTest, TlsUploadsTrustTheSystemRootsAndCaCertificate) {
  Gateway g;
  const fs::path dir = g.Dir();
  // ca_certificate holds the first CA; the second is one of the system's roots (in the binary's
  // private /etc); the third is trusted by nobody.
  testsupport::TestCa configured("diagnostics test CA (configured)");
  testsupport::TestCa system("diagnostics test CA (system)");
  testsupport::TestCa stranger("diagnostics test CA (stranger)");
  testsupport::WriteFile(dir / "configured-ca.pem", configured.CertificatePem());
  testsupport::WriteFile(dir / "system-ca.pem", system.CertificatePem());
  auto serverFiles = [&](const testsupport::TestCa& ca, const std::string& name) {
    const auto pair = ca.Issue("localhost", {"localhost"}, {"127.0.0.1"});
    testsupport::WriteFile(dir / (name + ".pem"), pair.certificate);
    testsupport::WriteFile(dir / (name + ".key"), pair.key);
    return std::make_pair(dir / (name + ".pem"), dir / (name + ".key"));
  };
  auto https = [&](const testsupport::TestCa& ca, const std::string& name) {
    const auto [cert, key] = serverFiles(ca, name);
    testsupport::TestHttpServer::Options o;
    o.status = 201;
    o.certFile = cert.string();
    o.keyFile = key.string();
    return std::make_unique<testsupport::TestHttpServer>(o);
  };
  auto viaConfigured = https(configured, "configured");
  auto viaSystem = https(system, "system");
  auto untrusted = https(stranger, "stranger");
  const auto [ftpCert, ftpKey] = serverFiles(configured, "ftps");
  systest::FtpServer ftps({dir / "ftps", "u", "p", ftpCert, ftpKey});

  const std::string install =
      "cp " + (dir / "system-ca.pem").string() +
      " /etc/ssl/certs/gw-diagnostics-test.pem && ln -s gw-diagnostics-test.pem "
      "/etc/ssl/certs/$(openssl x509 -hash -noout -in " +
      (dir / "system-ca.pem").string() + ").0";
  start(g, {"CA_CERTIFICATE=" + (dir / "configured-ca.pem").string()}, install);

  struct Case {
    std::string location;
    std::string outcome;
    testsupport::TestHttpServer* server;
    std::string path;  // the PUT's target without the name
  };
  const std::vector<Case> cases = {
      {viaConfigured->Url() + "/upload", "Uploaded", viaConfigured.get(), "/upload/"},
      {viaSystem->Url() + "/in/", "Uploaded", viaSystem.get(), "/in/"},
      {untrusted->Url() + "/", "UploadFailed", nullptr, ""},
      {"ftps://u:p@127.0.0.1:" + std::to_string(ftps.Port()) + "/", "Uploaded", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    cc_->ClearFrames();
    const std::string name = diagnostics({{"location", c.location}});
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(statuses(2), (std::vector<std::string>{"Uploading", c.outcome})) << g.Stderr();
    if (c.server != nullptr) {
      ASSERT_TRUE(c.server->WaitForRequests(1, 5s));
      const auto request = c.server->Requests().at(0);
      EXPECT_EQ(request.method, "PUT");
      EXPECT_EQ(request.target, c.path + name);
      testsupport::WriteFile(dir / "put.tar.gz", request.body);
      EXPECT_THAT(CommandOutput("tar -tzf " + (dir / "put.tar.gz").string()),
                  HasSubstr("diagnostics.txt\nvelto-substrate-delivery.log\n"));
    }
    if (c.location.rfind("ftps", 0) == 0) {
      EXPECT_TRUE(fs::exists(dir / "ftps" / name)) << ftps.Log();
    }
  }
  EXPECT_TRUE(untrusted->Requests().empty());
  EXPECT_THAT(g.Stderr(), HasSubstr("exit status 60: curl: (60) SSL certificate problem"));
  Interrupt(g);
}

}  // namespace
