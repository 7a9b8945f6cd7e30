// The trust store against two simulated PLCs with different server certificates (each simulator
// with a certificate store of its own): a server that is not the pinned one is refused at start-up
// and when reconnecting, before it sees the password, until its certificate is moved from
// rejected/ into trusted/; a pin the gateway cannot use refuses every server likewise.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "peers/plc_sim.hpp"
#include "plc/client_setup.hpp"
#include "support/capabilities.hpp"
#include "support/files.hpp"
#include "support/opcua_certificate.hpp"
#include "support/plc_sim_suite.hpp"
#include "support/plc_trust.hpp"
#include "support/recording_logger.hpp"
#include "support/wait.hpp"

namespace plc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::string kUser = "operator";
const std::string kPassword = "plc-Pa55word";
const std::string kLevelStatus = R"(ns=3;s="GetStorageLevelData"."requestStatus")";
constexpr const char* kRefused = "the PLC's server certificate is not trusted: ";

class TrustPeerTest : public testing::Test {
 protected:
  // The second simulator's certificate store, made (with its certificate) by its first start.
  static void SetUpTestSuite() { otherPki = std::make_unique<testsupport::TempDir>("gw-pki-"); }
  static void TearDownTestSuite() { otherPki.reset(); }

  static peers::PlcSimOptions SimOptions(bool other, int port = 0) {
    auto o = testsupport::SecureSimOptions(kUser, kPassword);
    if (other) o.pkiDir = otherPki->path();
    o.port = port;
    return o;
  }

  OpcuaSetup MakeSetup() { return MakeSetup(dir.path()); }
  OpcuaSetup MakeSetup(const fs::path& in) {
    OpcuaSetup s;
    s.settings.OpcuaTlsEnabled = true;
    s.settings.OpcuaUsername = kUser;
    s.settings.OpcuaPassword = kPassword;
    s.workDir = in;
    s.pkiDir = in / "pki";
    s.log = &log.log;
    s.loop = &loop;
    s.timings.keepAliveInterval = 1h;
    s.clientTimings.reconnectInterval = 300ms;
    return s;
  }

  fs::path Trusted() const { return dir / "pki" / "trusted"; }
  fs::path Rejected() const { return dir / "pki" / "rejected"; }

  static inline std::unique_ptr<testsupport::TempDir> otherPki;
  testsupport::TempDir dir;
  testsupport::RecordingLogger log{utils::Level::Debug};
  // Outlives every client of a test, which does its network work on it.
  common::concurrency::Loop loop{"plc-test"};
};

TEST_F(TrustPeerTest, AnotherServerIsFatalAtStartUpUntilItsCertificateIsMovedIntoTrusted) {
  peers::PlcSim first(SimOptions(false));
  peers::PlcSim second(SimOptions(true));
  const auto firstCert = testsupport::PlcServerCertificate(first.EndpointUrl());
  const auto secondCert = testsupport::PlcServerCertificate(second.EndpointUrl());
  ASSERT_NE(firstCert.Sha256Hex(), secondCert.Sha256Hex());
  {
    auto client = NewOpcuaClient(first.EndpointUrl(), MakeSetup());
    ASSERT_TRUE(client);
    client->Stop();
  }
  const std::string secondName = secondCert.Sha256Hex() + ".der";

  log.Clear();
  EXPECT_EQ(NewOpcuaClient(second.EndpointUrl(), MakeSetup()), nullptr);
  EXPECT_EQ(log.Exits(), std::vector<int>{1});
  auto fatal = log.Messages(utils::Level::Fatal);
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_THAT(fatal[0], StartsWith("error in opcua client connecting :"));
  EXPECT_THAT(fatal[0],
              HasSubstr(kRefused + std::string("SHA-256 thumbprint ") + secondCert.Sha256Hex()));
  EXPECT_THAT(fatal[0], HasSubstr("trusted: " + firstCert.Sha256Hex() + ";"));
  EXPECT_THAT(fatal[0], HasSubstr("move " + (Rejected() / secondName).string() + " into " +
                                  Trusted().string()));
  EXPECT_THAT(testsupport::FileNames(Rejected()), ElementsAre(secondName));
  EXPECT_EQ(testsupport::ReadFile(Rejected() / secondName), secondCert.Der());

  // The operator accepts it.
  fs::rename(Rejected() / secondName, Trusted() / secondName);
  log.Clear();
  auto client = NewOpcuaClient(second.EndpointUrl(), MakeSetup());
  ASSERT_TRUE(client);
  EXPECT_EQ(log.Exits(), std::vector<int>{1});  // only the refused start's
  EXPECT_THAT(log.Messages(utils::Level::Fatal), IsEmpty());
  ASSERT_TRUE(client->ReadValue(kLevelStatus));
  client->Stop();
  // The refused start never opened a session: the one session is the accepted start's.
  testsupport::WaitFor([&] { return !second.Sessions().empty(); }, 10s);
  ASSERT_EQ(second.Sessions().size(), 1u);
  EXPECT_EQ(second.Sessions()[0].user, kUser);
}

TEST_F(TrustPeerTest, AnotherServerIsRefusedAtEveryReconnectionUntilItsCertificateIsTrusted) {
  auto first = std::make_unique<peers::PlcSim>(SimOptions(false));
  const int port = first->Port();
  auto client = NewOpcuaClient(first->EndpointUrl(), MakeSetup());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->ReadValue(kLevelStatus));

  // Another device answers on the PLC's address.
  first->Stop();
  first.reset();
  peers::PlcSim second(SimOptions(true, port));
  const auto secondCert = testsupport::PlcServerCertificate(second.EndpointUrl());
  const std::string secondName = secondCert.Sha256Hex() + ".der";

  // Refused, and again at the next interval; never connected meanwhile.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return log.Find(utils::Level::Error, kRefused).size() >= 2; }, 30s));
  EXPECT_THAT(log.Find(utils::Level::Error, kRefused)[0],
              HasSubstr("SHA-256 thumbprint " + secondCert.Sha256Hex()));
  EXPECT_FALSE(client->ReadValue(kLevelStatus));
  EXPECT_THAT(testsupport::FileNames(Rejected()), ElementsAre(secondName));
  EXPECT_THAT(second.Sessions(), IsEmpty());

  // Trusted now: the next reconnection gets in, with a new session.
  fs::rename(Rejected() / secondName, Trusted() / secondName);
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return static_cast<bool>(client->ReadValue(kLevelStatus)); }, 30s));
  testsupport::WaitFor([&] { return !second.Sessions().empty(); }, 10s);
  ASSERT_EQ(second.Sessions().size(), 1u);
  EXPECT_EQ(second.Sessions()[0].user, kUser);
  client->Stop();
  EXPECT_TRUE(log.Exits().empty());
}

TEST_F(TrustPeerTest, APinThatCannotBeUsedRefusesTheServerAtStartUp) {
  // The operator pinned plcA before the first start; the gateway cannot use that file, and the
  // server answering is another one.
  peers::PlcSim plc(SimOptions(true));
  const auto serverCert = testsupport::PlcServerCertificate(plc.EndpointUrl());
  const std::string pinPem = testsupport::MakeTestCertificate("urn:plc:a", 2048).certPem;
  std::string garbled = pinPem;
  garbled.replace(garbled.size() / 2, 40, std::string(40, '#'));
  struct Case {
    std::string name;
    std::function<void(const fs::path& file, const fs::path& aside)> make;
    std::string why;
    bool withoutFileAccessOverride = false;
  };
  const std::vector<Case> cases{
      {"a symbolic link",
       [&](const fs::path& file, const fs::path& aside) {
         testsupport::WriteFile(aside / "plcA.pem", pinPem);
         fs::create_symlink(aside / "plcA.pem", file);
       },
       "is a symbolic link, which the trust store does not follow"},
      {"a garbled file",
       [&](const fs::path& file, const fs::path&) { testsupport::WriteFile(file, garbled); },
       "holds no certificate (DER or PEM)"},
      // The service's capabilities: root, but no CAP_DAC_OVERRIDE.
      {"another user's file with mode 0600",
       [&](const fs::path& file, const fs::path&) {
         testsupport::WriteFile(file, pinPem);
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0) << "the test runs as root";
         ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
       },
       "cannot be read: permission denied", true},
  };
  std::vector<std::unique_ptr<testsupport::TempDir>> dirs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dirs.push_back(std::make_unique<testsupport::TempDir>());
    const fs::path in = dirs.back()->path();
    const fs::path trusted = in / "pki" / "trusted";
    fs::create_directories(trusted);
    fs::permissions(in / "pki", fs::perms::owner_all);
    fs::permissions(trusted, fs::perms::owner_all);
    c.make(trusted / "plcA.pem", in);
    if (HasFatalFailure()) return;
    // A logger of its own: after a fatal record a logger writes nothing more.
    testsupport::RecordingLogger caseLog{utils::Level::Debug};
    OpcuaSetup setup = MakeSetup(in);
    setup.log = &caseLog.log;
    {
      std::optional<testsupport::WithoutFileAccessOverride> reduced;
      if (c.withoutFileAccessOverride) reduced.emplace();
      EXPECT_EQ(NewOpcuaClient(plc.EndpointUrl(), setup), nullptr);
    }
    EXPECT_EQ(caseLog.Exits(), std::vector<int>{1});
    auto fatal = caseLog.Messages(utils::Level::Fatal);
    ASSERT_EQ(fatal.size(), 1u) << ::testing::PrintToString(caseLog.Messages());
    EXPECT_THAT(fatal[0], StartsWith("error in opcua client connecting :"));
    EXPECT_THAT(fatal[0],
                HasSubstr(kRefused + std::string("SHA-256 thumbprint ") + serverCert.Sha256Hex()));
    EXPECT_THAT(fatal[0], HasSubstr("; trusted: none; unusable entry: " +
                                    (trusted / "plcA.pem").string() + " " + c.why + "; "));
    EXPECT_THAT(testsupport::FileNames(trusted), ElementsAre("plcA.pem"));
  }

  // Once the operator replaced the last pin with the server's certificate, the gateway gets in:
  // that is the first session the server ever had, so none of the refused starts sent the user
  // name and password.
  const fs::path trusted = dirs.back()->path() / "pki" / "trusted";
  fs::remove(trusted / "plcA.pem");
  testsupport::WriteFile(trusted / "plc.der", serverCert.Der());
  auto client = NewOpcuaClient(plc.EndpointUrl(), MakeSetup(dirs.back()->path()));
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->ReadValue(kLevelStatus));
  client->Stop();
  testsupport::WaitFor([&] { return !plc.Sessions().empty(); }, 10s);
  ASSERT_EQ(plc.Sessions().size(), 1u);
  EXPECT_EQ(plc.Sessions()[0].user, kUser);
}

TEST_F(TrustPeerTest, APinThatCannotBeUsedRefusesAnotherServerAtEveryReconnection) {
  auto first = std::make_unique<peers::PlcSim>(SimOptions(false));
  const int port = first->Port();
  const auto firstCert = testsupport::PlcServerCertificate(first->EndpointUrl());
  auto client = NewOpcuaClient(first->EndpointUrl(), MakeSetup());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->ReadValue(kLevelStatus));
  const fs::path pin = Trusted() / (firstCert.Sha256Hex() + ".der");
  ASSERT_TRUE(fs::exists(pin));

  // The pinned file is damaged, and another device answers on the PLC's address.
  testsupport::WriteFile(pin, "damaged");
  first->Stop();
  first.reset();
  peers::PlcSim second(SimOptions(true, port));

  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return log.Find(utils::Level::Error, kRefused).size() >= 2; }, 30s));
  EXPECT_THAT(log.Find(utils::Level::Error, kRefused)[0],
              HasSubstr("; trusted: none; unusable entry: " + pin.string() +
                        " holds no certificate (DER or PEM); "));
  EXPECT_FALSE(client->ReadValue(kLevelStatus));
  EXPECT_THAT(testsupport::FileNames(Trusted()), ElementsAre(pin.filename().string()));
  client->Stop();
  EXPECT_THAT(second.Sessions(), IsEmpty());
  EXPECT_TRUE(log.Exits().empty());
}

}  // namespace
}  // namespace plc
