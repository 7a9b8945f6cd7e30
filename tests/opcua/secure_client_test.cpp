// The client over Basic256Sha256 against the loopback fake server, which checks the client's
// proofs and can break its own.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_server.hpp"
#include "opcua/client.hpp"
#include "opcua/endpoints.hpp"
#include "opcua/status_codes.hpp"
#include "support/opcua_certificate.hpp"
#include "support/opcua_secure.hpp"
#include "support/wait.hpp"

namespace opcua {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

using testsupport::WaitFor;

// The static local makes the certificate on the first call and hands out the same object
// afterwards, so the cost of a key is paid once per test process although every test gets its own
// fixture.
const testsupport::TestCertificate& ServerCert() {
  static const auto c = testsupport::MakeTestCertificate("urn:fake:server");
  return c;
}
// The URI here differs from the one in Settings(), which lets a test tell which of the two the
// client announced.
const testsupport::TestCertificate& ClientCert() {
  static const auto c = testsupport::MakeTestCertificate("urn:velto:gateway:unit");
  return c;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own server, and
// counters and faults do not carry over from one test to the next.
class SecureClientTest : public ::testing::Test {
 protected:
  // The 50 ms reconnect interval keeps a reconnection well inside the 5 s waits of the tests.
  ClientSettings Settings() {
    ClientSettings s;
    s.applicationUri = "urn:settings-uri";
    s.timings.requestTimeout = 2000ms;
    s.timings.reconnectInterval = 50ms;
    return s;
  }

  // EXPECT rather than ASSERT, because ASSERT returns void and this function returns a value.
  // After a failure the test goes on with default options.
  ConnectOptions Options(Client& client, Identity identity) {
    auto o = testsupport::SecureConnectOptions(client, server.EndpointUrl(), std::move(identity),
                                               ClientCert().pair);
    EXPECT_TRUE(o) << o.error();
    return o ? o.value() : ConnectOptions{};
  }

  FakeServer server{ServerCert().pair};
};

TEST_F(SecureClientTest, SessionIsSignedAndThePasswordEncryptedWithTheLatestNonce) {
  server.SetValue(NodeId(1, 5u), Variant(int16_t{4}));
  Client client(Settings());
  auto r = client.Connect(Options(client, UserNameIdentity{"", "operator", "pa55word", ""}));
  ASSERT_TRUE(r) << r.error();
  auto stats = server.GetStats();
  // The certificate's URI wins over "urn:settings-uri" from the settings.
  EXPECT_EQ(stats.lastApplicationUri, "urn:velto:gateway:unit");
  EXPECT_EQ(stats.validClientSignatures, 1);
  // This id comes from the endpoint's token policy, not from the identity handed to Connect().
  EXPECT_EQ(stats.lastUserPolicyId, "secure-user-policy");
  EXPECT_EQ(stats.lastUserName, "operator");
  EXPECT_EQ(stats.lastPassword, "pa55word");
  EXPECT_EQ(stats.lastPasswordAlgorithm, "http://www.w3.org/2001/04/xmlenc#rsa-oaep");

  auto v = client.Read(NodeId(1, 5u));
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v.value().value->Get<int16_t>(), 4);
  ASSERT_TRUE(client.Write(NodeId(1, 5u), Variant(int16_t{9})));
  EXPECT_EQ(*client.Read(NodeId(1, 5u)).value().value->Get<int16_t>(), 9);

  // A new channel re-activates the same session: signature and password go with the nonce of the
  // last activation, which the server checks.
  server.DropConnections();
  // The server's count is waited for first. Right after the drop the client may still report
  // Connected, so a wait on its state alone could pass before anything was reconnected.
  ASSERT_TRUE(WaitFor([&] { return server.GetStats().activateSession == 2; }, 5s));
  // The server counts the activation before the client has handled the answer, hence the second
  // wait.
  ASSERT_TRUE(WaitFor([&] { return client.State() == ConnectionState::Connected; }, 5s));
  stats = server.GetStats();
  // Still one: the second activation took up the existing session instead of creating another.
  EXPECT_EQ(stats.createSession, 1);
  EXPECT_EQ(stats.validClientSignatures, 2);
  EXPECT_EQ(stats.invalidClientSignatures, 0);
  EXPECT_EQ(stats.lastPassword, "pa55word");
  EXPECT_TRUE(client.Read(NodeId(1, 5u)));
}

TEST_F(SecureClientTest, ServerThatCannotProveItsKeyOrSendsWrongNoncesIsRefused) {
  struct Case {
    std::string name;
    FakeServer::SecureFaults faults;
    StatusCode expected;
  };
  FakeServer::SecureFaults badSignature, shortChannelNonce, longChannelNonce, doubleChannelNonce,
      shortSessionNonce;
  // Each object carries a single fault, so a refusal can be put down to it alone.
  badSignature.breakSessionSignature = true;
  // Basic256Sha256 uses nonces of 32 bytes. The lengths 16, 33 and 64 try one too short, one a
  // single byte too long and one exactly doubled, so a check for "at least 32" would not pass.
  shortChannelNonce.channelNonceLength = 16;
  longChannelNonce.channelNonceLength = 33;
  doubleChannelNonce.channelNonceLength = 64;
  shortSessionNonce.sessionNonceLength = 16;
  const Case cases[] = {
      {"session signature broken", badSignature, status::BadApplicationSignatureInvalid},
      {"16-byte channel nonce", shortChannelNonce, status::BadNonceInvalid},
      {"33-byte channel nonce", longChannelNonce, status::BadNonceInvalid},
      {"64-byte channel nonce", doubleChannelNonce, status::BadNonceInvalid},
      {"16-byte session nonce", shortSessionNonce, status::BadNonceInvalid},
  };
  for (const auto& c : cases) {
    server.SetSecureFaults(c.faults);
    // The server serves all the cases and its counters add up, so each case compares with the
    // count taken just before it.
    const int activationsBefore = server.GetStats().activateSession;
    Client client(Settings());
    auto r = client.Connect(Options(client, UserNameIdentity{"", "operator", "pa55word", ""}));
    ASSERT_FALSE(r) << c.name;
    // The status is compared as well as the failure, since a timeout or a dropped connection would
    // also make Connect() fail.
    EXPECT_EQ(StatusOf(r.error()), c.expected) << c.name << ": " << r.error();
    // Nothing was signed for, and no password sent to, a server that failed its proof.
    EXPECT_EQ(server.GetStats().activateSession, activationsBefore) << c.name;
    EXPECT_EQ(client.State(), ConnectionState::Disconnected) << c.name;
  }
}

TEST_F(SecureClientTest, RenewalsKeepOneChannelAndItsSequenceNumbers) {
  FakeServer::SecureFaults shortTokens;
  shortTokens.tokenLifetimeMs = 200;
  server.SetSecureFaults(shortTokens);
  server.SetValue(NodeId(1, 5u), Variant(int16_t{1}));
  auto settings = Settings();
  // Lowered to the 200 ms the server grants, so that the client accepts such short tokens.
  settings.timings.minChannelLifetime = 200ms;
  Client client(settings);
  auto options = Options(client, AnonymousIdentity{});
  // Counted after Options(), so that any connection opened while fetching the endpoints is left
  // out and Connect() accounts for exactly one more.
  const int connectionsBefore = server.GetStats().connections;
  ASSERT_TRUE(client.Connect(options));
  const auto until = std::chrono::steady_clock::now() + 1s;
  // Reading about every 10 ms keeps requests under way around each renewal, where a mix-up of old
  // and new keys would show.
  while (std::chrono::steady_clock::now() < until) {
    auto v = client.Read(NodeId(1, 5u));
    ASSERT_TRUE(v) << v.error();
    std::this_thread::sleep_for(10ms);
  }
  // Renewed every 150 ms on the one connection; a sequence number that started again, or keys
  // that did not match, would have made the server drop it.
  const auto stats = server.GetStats();
  // One second holds about six renewals (1000 / 150) besides the first open. Asking for four
  // leaves room for a slow machine.
  EXPECT_GE(stats.opens, 4);
  EXPECT_EQ(stats.connections, connectionsBefore + 1);
  EXPECT_EQ(stats.createSession, 1);
}

}  // namespace
}  // namespace opcua
