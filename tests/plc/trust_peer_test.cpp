// The trust store against two simulated PLCs with different server certificates (each simulator
// with a certificate store of its own): a server that is not the pinned one is refused at start-up
// and when reconnecting, before it sees the password, until its certificate is moved from
// rejected/ into trusted/.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "peers/plc_sim.hpp"
#include "plc/client_setup.hpp"
#include "support/files.hpp"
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

  OpcuaSetup MakeSetup() {
    OpcuaSetup s;
    s.settings.OpcuaTlsEnabled = true;
    s.settings.OpcuaUsername = kUser;
    s.settings.OpcuaPassword = kPassword;
    s.workDir = dir.path();
    s.pkiDir = dir / "pki";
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

}  // namespace
}  // namespace plc
