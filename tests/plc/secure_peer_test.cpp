// Secured start-up against the simulated PLC offering Basic256Sha256/SignAndEncrypt at security
// levels 1 and 3 with a user-name login: endpoint choice, certificate files and their records,
// refused logins; and the client certificate kept across starts for a PLC that accepts only the
// client certificates it knows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "opcua/crypto.hpp"
#include "peers/plc_sim.hpp"
#include "plc/client_setup.hpp"
#include "support/files.hpp"
#include "support/plc_sim_suite.hpp"
#include "support/plc_trust.hpp"
#include "support/recording_logger.hpp"
#include "support/wait.hpp"

namespace plc {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The simulator is started with this login and the clients present it, so both sides have to use
// the same constants.
const std::string kUser = "operator";
const std::string kPassword = "plc-Pa55word";
const std::string kLevelStatus = R"(ns=3;s="GetStorageLevelData"."requestStatus")";

// The simulator is shared by the tests, while the working directory is new for each. A client
// therefore finds no certificate, key or trust store unless the test put one there.
class SecurePeerTest : public testsupport::PlcSimSuite<SecurePeerTest> {
 protected:
  // Runs once before the first test, so the endpoints and the login are the same for the whole
  // suite.
  static void SetUpTestSuite() { StartSim(testsupport::SecureSimOptions(kUser, kPassword)); }

  // The password is a parameter so that a test can present a wrong one with everything else
  // unchanged.
  OpcuaSetup MakeSetup(const std::string& password = kPassword) {
    OpcuaSetup s;
    s.settings.OpcuaTlsEnabled = true;
    s.settings.OpcuaUsername = kUser;
    s.settings.OpcuaPassword = password;
    // The certificate, the key and the pki directory are all placed under this directory.
    s.workDir = dir.path();
    s.log = &log.log;
    s.loop = &loop;
    s.timings.keepAliveInterval = 1h;
    return s;
  }

  testsupport::TempDir dir;
  testsupport::RecordingLogger log{utils::Level::Debug};
  // Outlives every client of a test, which does its network work on it.
  common::concurrency::Loop loop{"plc-test"};
};

TEST_F(SecurePeerTest, HighestLevelEndpointUserNameAndAFreshCertificate) {
  const auto certFile = dir / "cert.pem";
  const auto keyFile = dir / "key.pem";
  // Files that exist but hold no PEM: the client must look at their content, not only at their
  // presence, and replace them.
  testsupport::WriteFile(certFile, "stale");
  testsupport::WriteFile(keyFile, "stale");
  // Other tests of the suite may have opened sessions on the same simulator, so the new one is
  // counted from here.
  const size_t before = plc.Sessions().size();

  auto client = NewOpcuaClient(plc.EndpointUrl(), MakeSetup());
  ASSERT_TRUE(client);
  // The order shows the steps: choose the endpoint, find the certificate unusable, write
  // certificate and then key, load both, connect.
  EXPECT_THAT(
      log.Messages(utils::Level::Info),
      ElementsAre("*http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256 SignAndEncrypt",
                  "making a new client certificate: " + certFile.string() +
                      " holds no certificate in PEM form",
                  "wrote " + certFile.string() + "\n", "wrote " + keyFile.string() + "\n",
                  "Loading cert/key from " + certFile.string() + "/" + keyFile.string(),
                  "OPCUA connected"));

  auto sessions = WaitForSessions(before + 1);
  ASSERT_EQ(sessions.size(), before + 1);
  EXPECT_EQ(sessions.back().user, kUser);
  // Of the two levels on offer, 1 and 3, the client has to take the higher one. The policy id
  // confirms that the login belongs to that endpoint too.
  EXPECT_EQ(sessions.back().level, 3);
  EXPECT_EQ(sessions.back().policyId, "username_level3");
  EXPECT_EQ(sessions.back().securityPolicy, "Basic256Sha256");
  EXPECT_EQ(sessions.back().securityMode, "SignAndEncrypt");

  // The files were written anew; the certificate names the session's application URI.
  auto pair = opcua::LoadCertificateAndKey(certFile, keyFile);
  ASSERT_TRUE(pair) << pair.error();
  auto uri = opcua::CertificateApplicationUri(pair.value().certificate);
  ASSERT_TRUE(uri) << uri.error();
  // An OPC UA server may compare the URI in the certificate with the one the client states for its
  // session, so the two have to agree.
  EXPECT_EQ(uri.value(), kApplicationUri);

  // Encrypted reads, writes and subscriptions.
  plc.Set(kLevelStatus, peers::PlcValue::UInt16(0));
  // Writes 30 over the 0 set before, so the read and the first notification below can only show 30
  // if this write arrived.
  auto w = client->WriteValue(kLevelStatus, uint16_t{30});
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w.value(), Good);
  auto r = client->ReadValue(kLevelStatus);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), Value(uint16_t{30}));
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Value> first;
  ASSERT_TRUE(
      client->MonitorNode(kLevelStatus, [&](const Subscription&, const DataChangeMessage& m) {
        std::lock_guard lock(mu);
        // Only the first value is kept. A message without a value leaves first empty, so the wait
        // goes on until one has come.
        if (!first) first = m.Val;
        cv.notify_all();
      }));
  {
    std::unique_lock lock(mu);
    // The wait gives up mu while it sleeps, which lets the callback in, and holds it again for the
    // comparison that follows.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return first.has_value(); }));
    EXPECT_EQ(first, Value(uint16_t{30}));
  }
  client->Stop();
  EXPECT_TRUE(log.Exits().empty());
}

TEST_F(SecurePeerTest, WrongPasswordIsFatal) {
  EXPECT_EQ(NewOpcuaClient(plc.EndpointUrl(), MakeSetup("wr0ng-S3cret")), nullptr);
  EXPECT_EQ(log.Exits(), std::vector<int>{1});
  auto fatal = log.Messages(utils::Level::Fatal);
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_THAT(fatal[0], StartsWith("error in opcua client connecting :"));
  // Servers differ in how they refuse a login, so either status will do.
  EXPECT_THAT(fatal[0], ::testing::AnyOf(HasSubstr("BadUserAccessDenied"),
                                         HasSubstr("BadIdentityTokenRejected")));
  // The record goes to a log, so the password must not turn up in it.
  EXPECT_THAT(fatal[0], ::testing::Not(HasSubstr("wr0ng-S3cret")));
}

TEST_F(SecurePeerTest, UnloadableCertificateGoesOnWithoutOne) {
  // The key file cannot be written: the certificate is loaded without its key, which fails.
  std::filesystem::create_directory(dir / "key.pem");
  // The directory in the key's place makes opening the file for writing fail, whatever rights the
  // test runs with.
  EXPECT_EQ(NewOpcuaClient(plc.EndpointUrl(), MakeSetup()), nullptr);
  auto info = log.Messages(utils::Level::Info);
  // Guards the indexes below. Entry 0 is the chosen endpoint, which is not looked at here.
  ASSERT_EQ(info.size(), 6u);
  EXPECT_EQ(info[1],
            "making a new client certificate: " + (dir / "cert.pem").string() + " does not exist");
  // The certificate is written before the key is tried, so it is on disk although its key is not.
  EXPECT_EQ(info[2], "wrote " + (dir / "cert.pem").string() + "\n");
  EXPECT_THAT(info[3],
              StartsWith("failed to open " + (dir / "key.pem").string() + " for writing: "));
  EXPECT_THAT(info[4], StartsWith("Loading cert/key from "));
  // A certificate that cannot be loaded is reported at Info level and does not stop the start. The
  // fatal record comes only from connecting.
  EXPECT_THAT(info[5], StartsWith("Failed to load certificate: "));
  // Basic256Sha256 needs a client certificate: connecting fails.
  auto fatal = log.Messages(utils::Level::Fatal);
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_THAT(fatal[0], StartsWith("error in opcua client connecting :"));
}

TEST_F(SecurePeerTest, FirstUsePinsTheServerCertificate) {
  // Fetched apart from the client under test, so the stored file can be compared with what the
  // server really presents.
  const auto server = testsupport::PlcServerCertificate(plc.EndpointUrl());
  const auto trusted = dir / "pki" / "trusted";
  auto client = NewOpcuaClient(plc.EndpointUrl(), MakeSetup());
  ASSERT_TRUE(client);
  client->Stop();
  // The trusted directory holds a single file, named after the SHA-256 thumbprint in hex, and its
  // content is the certificate in DER form.
  EXPECT_THAT(testsupport::FileNames(trusted), ElementsAre(server.Sha256Hex() + ".der"));
  EXPECT_EQ(testsupport::ReadFile(trusted / (server.Sha256Hex() + ".der")), server.Der());
  // Only the owner may enter the directory: whoever can add a file there decides which servers are
  // trusted.
  EXPECT_EQ(std::filesystem::status(trusted).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(dir / "pki" / "rejected").permissions(),
            std::filesystem::perms::owner_all);
  auto pinned = log.Find(utils::Level::Warning,
                         "trusting the PLC's server certificate on first use, stored as " +
                             (trusted / (server.Sha256Hex() + ".der")).string() + ": ");
  // First use is a warning and appears once. It gives the file, the thumbprint and the subject, so
  // an operator can compare them with the PLC.
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_THAT(pinned[0], HasSubstr("SHA-256 thumbprint " + server.Sha256Hex()));
  EXPECT_THAT(pinned[0], HasSubstr("subject \"" + server.Subject() + "\""));

  // The next start meets the pinned certificate: no record about it.
  log.Clear();
  // Uses the same working directory, so the pinned file is found. The old client is already
  // stopped when the assignment releases it.
  client = NewOpcuaClient(plc.EndpointUrl(), MakeSetup());
  ASSERT_TRUE(client);
  client->Stop();
  EXPECT_THAT(log.Find(utils::Level::Warning, "trusting"), ::testing::IsEmpty());
  // Still one file: meeting the known certificate again adds nothing.
  EXPECT_THAT(testsupport::FileNames(trusted), ElementsAre(server.Sha256Hex() + ".der"));
}

// Industrial servers accept a client certificate once the operator has put it into their trust
// list; this one takes the first it meets. A restart must present the same certificate again.
TEST(ClientCertificatePeerTest, TheCertificateAcceptedOnceServesAfterARestart) {
  testsupport::TempDir dir;
  // The server's own trust list starts empty and belongs to this test alone, so the first client
  // certificate it meets is the one made below.
  testsupport::TempDir serverPki("gw-pki-");
  auto options = testsupport::SecureSimOptions(kUser, kPassword);
  options.pkiDir = serverPki.path();
  options.checkClientCertificates = true;
  // Declared after its pki directory, so the simulator is gone before that directory is removed.
  peers::PlcSim plc(options);
  testsupport::RecordingLogger log{utils::Level::Debug};
  // The clients do their network work on it; it outlives them.
  common::concurrency::Loop loop("plc-test");
  OpcuaSetup setup;
  setup.loop = &loop;
  setup.settings.OpcuaTlsEnabled = true;
  setup.settings.OpcuaUsername = kUser;
  setup.settings.OpcuaPassword = kPassword;
  setup.workDir = dir.path();
  setup.log = &log.log;
  setup.timings.keepAliveInterval = 1h;
  const auto certFile = dir / "cert.pem";
  const auto keyFile = dir / "key.pem";
  const std::string endpointRecord =
      "*http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256 SignAndEncrypt";
  const std::string loading = "Loading cert/key from " + certFile.string() + "/" + keyFile.string();

  // First start: new files, which the server now trusts.
  auto client = NewOpcuaClient(plc.EndpointUrl(), setup);
  ASSERT_TRUE(client) << ::testing::PrintToString(log.Messages(utils::Level::Fatal));
  client->Stop();
  // Releases the first client completely, so the second start has only the files on disk to go by,
  // as after a real restart.
  client.reset();
  EXPECT_THAT(
      log.Messages(utils::Level::Info),
      ElementsAre(endpointRecord,
                  "making a new client certificate: " + certFile.string() + " does not exist",
                  "wrote " + certFile.string() + "\n", "wrote " + keyFile.string() + "\n", loading,
                  "OPCUA connected"));
  // Both files are kept as text to show later that the second start did not rewrite them.
  const std::string cert = testsupport::ReadFile(certFile);
  const std::string key = testsupport::ReadFile(keyFile);

  // Second start: the same files, accepted again.
  log.Clear();
  client = NewOpcuaClient(plc.EndpointUrl(), setup);
  ASSERT_TRUE(client) << ::testing::PrintToString(log.Messages(utils::Level::Fatal));
  EXPECT_TRUE(client->ReadValue(kLevelStatus));
  client->Stop();
  client.reset();
  // No record of making or writing files: the pair found on disk is loaded as it is.
  EXPECT_THAT(log.Messages(utils::Level::Info),
              ElementsAre(endpointRecord, loading, "OPCUA connected"));
  EXPECT_EQ(testsupport::ReadFile(certFile), cert);
  EXPECT_EQ(testsupport::ReadFile(keyFile), key);
  // The private key may be read and written by its owner only.
  EXPECT_EQ(std::filesystem::status(keyFile).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  testsupport::WaitFor([&] { return plc.Sessions().size() >= 2; }, 10s);
  // Exactly two sessions, one for each start. The wait only gives the second event time to arrive;
  // this line is the check.
  EXPECT_EQ(plc.Sessions().size(), 2u);

  // What a new certificate meets there: a start that had to make one is refused.
  std::filesystem::remove(keyFile);
  log.Clear();
  // The server already trusts the first certificate and accepts no other by itself, so the
  // replacement is refused.
  EXPECT_EQ(NewOpcuaClient(plc.EndpointUrl(), setup), nullptr);
  // The certificate file was still there, but it is of no use without its key, so a missing key
  // alone leads to a new pair.
  EXPECT_THAT(log.Messages(utils::Level::Info),
              ::testing::Contains("making a new client certificate: " + keyFile.string() +
                                  " does not exist"));
  // The old certificate was overwritten, so putting the old key file back would not restore the
  // accepted pair.
  EXPECT_NE(testsupport::ReadFile(certFile), cert);
  auto fatal = log.Messages(utils::Level::Fatal);
  ASSERT_EQ(fatal.size(), 1u);
  // The refusal shows up in connecting. Choosing the endpoint and making the files had gone
  // through before.
  EXPECT_THAT(fatal[0], StartsWith("error in opcua client connecting :"));
}

}  // namespace
}  // namespace plc
