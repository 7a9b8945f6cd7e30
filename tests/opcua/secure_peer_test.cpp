// The client over Basic256Sha256/SignAndEncrypt against the simulated PLC (node-opcua), which
// offers that security at levels 1 and 3 besides None and accepts one user-name login.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "opcua/client.hpp"
#include "opcua/endpoints.hpp"
#include "opcua/status_codes.hpp"
#include "peers/plc_sim.hpp"
#include "support/opcua_certificate.hpp"
#include "support/opcua_secure.hpp"
#include "support/plc_sim_suite.hpp"
#include "support/wait.hpp"

namespace opcua {
namespace {

using namespace std::chrono_literals;

// Raw strings, because the double quotes belong to the node identifier. The tests use this node as
// an Int16 and the status below as a UInt16.
const std::string kLevel = R"(ns=3;s="GetStorageLevelData"."level")";
const std::string kLevelStatus = R"(ns=3;s="GetStorageLevelData"."requestStatus")";
const std::string kUser = "operator";
const std::string kPassword = "s3cret-Pa55";
// Short enough that the channel is renewed about every second.
constexpr int kTokenLifetimeMs = 1500;

// Meant for the well-formed constants above: the parse result is unwrapped without a check.
NodeId Node(const std::string& text) {
  return NodeId::Parse(text).value();
}

using testsupport::WaitFor;

// Collects the values a subscription delivers. The handler and the polling test may run on
// different threads, so both go through the mutex.
struct Changes {
  std::mutex mu;
  std::vector<int16_t> values;

  DataChangeHandler Handler() {
    return [this](uint32_t, const DataChange& c) {
      std::lock_guard l(mu);
      // A change without a value, or with one that is not an Int16, is not recorded, so the sizes
      // the tests wait for count Int16 values only.
      if (c.value.value && c.value.value->Get<int16_t>())
        values.push_back(*c.value.value->Get<int16_t>());
    };
  }
  // Returns a copy made under the lock, so the caller can compare it while further changes arrive.
  std::vector<int16_t> Values() {
    std::lock_guard l(mu);
    return values;
  }
};

// One simulator serves the whole suite and its session list carries over from test to test. The
// tests therefore take the number of sessions before connecting and check the difference, not a
// fixed total.
class SecurePeerTest : public testsupport::PlcSimSuite<SecurePeerTest> {
 protected:
  static void SetUpTestSuite() {
    // The simulator is told the one login it accepts; the tests use the same two constants to log
    // in or to deviate from them.
    peers::PlcSimOptions o = testsupport::SecureSimOptions(kUser, kPassword);
    o.tokenLifetimeMs = kTokenLifetimeMs;
    StartSim(std::move(o));
    certificate = std::make_unique<testsupport::TestCertificate>(
        testsupport::MakeTestCertificate("urn:velto:gateway:test"));
  }
  static void TearDownTestSuite() {
    // This function hides the base class's one of the same name, and GoogleTest calls only the one
    // it finds here, so the base's teardown has to be called by hand.
    PlcSimSuite::TearDownTestSuite();
    certificate.reset();
  }

  ClientSettings Settings() {
    ClientSettings s;
    // The session must announce the certificate's URI, whatever the settings say.
    s.applicationUri = "urn:not-the-certificates";
    // The simulator grants tokens shorter than the client takes by default.
    s.timings.minChannelLifetime = std::chrono::milliseconds(kTokenLifetimeMs);
    // Counts every entry into Reconnecting, so a test can show that the connection held throughout
    // and was not quietly replaced. The clients are locals of the test bodies and are gone before
    // the fixture whose counter this touches.
    s.onStateChange = [this](ConnectionState st, const common::Error*) {
      if (st == ConnectionState::Reconnecting) ++reconnections;
    };
    return s;
  }

  // The options of the secured start-up: endpoints, choice, identity, certificate.
  ConnectOptions SecureOptions(Client& client, Identity identity) {
    // The certificate is the suite's, so SetUpTestSuite() must have run before any options are
    // built.
    auto o = testsupport::SecureConnectOptions(client, plc.EndpointUrl(), std::move(identity),
                                               certificate->pair);
    EXPECT_TRUE(o) << o.error();
    return o ? o.value() : ConnectOptions{};
  }

  // Static like the suite hooks that make and drop it, so one key pair is enough for all the
  // tests.
  static inline std::unique_ptr<testsupport::TestCertificate> certificate;
  // Atomic, since the state callback may come from a thread other than the one that reads it.
  std::atomic<int> reconnections{0};
};

TEST_F(SecurePeerTest, UserNameSessionOnTheLevelThreeEndpointReadsWritesAndSubscribes) {
  // Set before connecting, so that both the read and the first notification below find 7.
  plc.Set(kLevel, peers::PlcValue::Int16(7));
  Client client(Settings());
  auto options = SecureOptions(client, UserNameIdentity{"", kUser, kPassword, ""});
  // The simulator offers the wanted security at levels 1 and 3. The policy id shows that level 3
  // was chosen and that the identity was completed from that same endpoint.
  EXPECT_EQ(std::get<UserNameIdentity>(options.identity).policyId, "username_level3");
  const auto sessionsBefore = plc.Sessions().size();
  auto r = client.Connect(options);
  ASSERT_TRUE(r) << r.error();

  // The simulator may list the session a little after Connect() has returned, so the test waits
  // for it. The newest session is the last in the list.
  auto sessions = WaitForSessions(sessionsBefore + 1);
  ASSERT_EQ(sessions.size(), sessionsBefore + 1);
  EXPECT_EQ(sessions.back().user, kUser);
  EXPECT_EQ(sessions.back().level, 3);
  EXPECT_EQ(sessions.back().securityPolicy, "Basic256Sha256");
  EXPECT_EQ(sessions.back().securityMode, "SignAndEncrypt");

  auto level = client.Read(Node(kLevel));
  ASSERT_TRUE(level) << level.error();
  // Get() gives a null pointer when the value has another type, so this check must come before the
  // dereference.
  ASSERT_NE(level.value().value->Get<int16_t>(), nullptr);
  EXPECT_EQ(*level.value().value->Get<int16_t>(), 7);

  auto w = client.Write(Node(kLevelStatus), Variant(uint16_t{10}));
  // Two results are looked at: whether the request went through at all, and then the status the
  // server gave for this one node.
  ASSERT_TRUE(w) << w.error();
  EXPECT_TRUE(w.value().IsGood());
  // Asked of the simulator itself, so the write is proved to have arrived and not merely to have
  // been acknowledged.
  EXPECT_TRUE(plc.WaitForWrite(kLevelStatus, peers::PlcValue::UInt16(10), 5s));

  Changes changes;
  ASSERT_TRUE(client.Subscribe({Node(kLevel)}, SubscriptionSettings{}, changes.Handler()));
  // A new subscription first reports the current value. Waiting for that 7 before changing
  // anything keeps it from being overtaken by the 8.
  ASSERT_TRUE(WaitFor([&] { return changes.Values().size() == 1; }, 10s));
  // The steps are spaced out so that 8 is seen before 9 replaces it; set together, they could
  // reach the client as 9 alone.
  plc.Run({peers::PlcStep::Set(0, kLevel, peers::PlcValue::Int16(8)),
           peers::PlcStep::Set(200, kLevel, peers::PlcValue::Int16(9))});
  // Waits for three or more, so that a surplus notification ends the wait and then fails the exact
  // comparison below, instead of running into the timeout.
  ASSERT_TRUE(WaitFor([&] { return changes.Values().size() >= 3; }, 10s));
  EXPECT_EQ(changes.Values(), (std::vector<int16_t>{7, 8, 9}));
  EXPECT_EQ(reconnections.load(), 0);
}

TEST_F(SecurePeerTest, IdentitiesOverTheSecuredChannel) {
  struct Case {
    std::string name;
    Identity identity;
    bool accepted;
  };
  // The two refused logins each have one wrong part: the right user with another password, and an
  // unknown user with the right password.
  const Case cases[] = {
      {"anonymous", AnonymousIdentity{}, true},
      {"wrong password", UserNameIdentity{"", kUser, "wr0ng-Pa55", ""}, false},
      {"unknown user", UserNameIdentity{"", "intruder", kPassword, ""}, false},
  };
  for (const auto& c : cases) {
    Client client(Settings());
    auto options = SecureOptions(client, c.identity);
    // Taken afresh for each case, because the accepted anonymous login has already added a session
    // to the list.
    const auto sessionsBefore = plc.Sessions().size();
    auto r = client.Connect(options);
    if (c.accepted) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(WaitForSessions(sessionsBefore + 1).size(), sessionsBefore + 1) << c.name;
      EXPECT_FALSE(plc.Sessions().back().user.has_value()) << c.name;
      EXPECT_TRUE(client.Read(Node(kLevel))) << c.name;
      // Only refused cases go further, and those all hold a UserNameIdentity. The std::get calls
      // below would throw for the anonymous one.
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    const auto st = StatusOf(r.error());
    ASSERT_TRUE(st) << c.name << ": " << r.error();
    // Either code is a proper refusal of a login, and the choice between them is the server's, so
    // the test accepts both.
    EXPECT_TRUE(*st == status::BadUserAccessDenied || *st == status::BadIdentityTokenRejected)
        << c.name << ": " << r.error();
    const auto& user = std::get<UserNameIdentity>(c.identity).userName;
    // The message has to name the user, so that an operator can see which login failed, but must
    // not carry the password that was tried.
    EXPECT_NE(r.error().Text().find("the server refused user \"" + user + "\""), std::string::npos)
        << r.error();
    EXPECT_EQ(r.error().Text().find(std::get<UserNameIdentity>(c.identity).password),
              std::string::npos)
        << "the error shows the password: " << r.error();
    EXPECT_EQ(client.State(), ConnectionState::Disconnected) << c.name;
    // A refused login leaves no entry in the simulator's list of sessions.
    EXPECT_EQ(plc.Sessions().size(), sessionsBefore) << c.name;
  }
}

TEST_F(SecurePeerTest, VerifierDecidesOnTheChannelsCertificateBeforeTheSession) {
  // Keeps what the verifier was shown. The strings are copies, so they can be looked at after the
  // callback has returned.
  struct Seen {
    std::string der, endpointUrl, serverUri;
    bool reconnecting = true;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  // Read by the verifier and changed by the test between the two connects, both under the mutex.
  bool accept = false;
  ClientSettings settings = Settings();
  // Records every call before answering, so refused checks are counted too. The answer follows the
  // flag: first an error, later Ok.
  settings.verifyServerCertificate = [&](const ServerCertificateCheck& c) -> common::Result<void> {
    std::lock_guard l(mu);
    seen.push_back({c.certificate.Der(), std::string(c.endpointUrl),
                    std::string(c.serverApplicationUri), c.reconnecting});
    if (accept) return common::Ok();
    return common::Errorf("not this server");
  };
  Client client(settings);
  auto options = SecureOptions(client, UserNameIdentity{"", kUser, kPassword, ""});
  // The certificate the endpoint list announced, parsed so that its DER form can be compared with
  // the one the channel presented.
  const auto endpointCert = Certificate::FromDer(options.serverCertificate.data).value();
  const auto sessionsBefore = plc.Sessions().size();

  auto r = client.Connect(options);
  ASSERT_FALSE(r);
  // The verifier's own words must survive into the error that Connect() returns.
  EXPECT_NE(r.error().Text().find("not this server"), std::string::npos) << r.error();
  EXPECT_EQ(client.State(), ConnectionState::Disconnected);
  {
    // The lock is confined to this block. Held across the second Connect(), it would block the
    // verifier, which takes the same mutex, and the test would hang.
    std::lock_guard l(mu);
    // Exactly one call: a refusal is final for this Connect() and is not tried again behind the
    // caller's back.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].der, endpointCert.Der());
    EXPECT_EQ(seen[0].endpointUrl, plc.EndpointUrl());
    EXPECT_FALSE(seen[0].serverUri.empty());
    EXPECT_EQ(seen[0].serverUri, options.serverApplicationUri);
    EXPECT_FALSE(seen[0].reconnecting);
    accept = true;
  }
  // The same client and options work after a refusal, which shows that the failed attempt left
  // nothing behind that blocks a new one.
  ASSERT_TRUE(client.Connect(options));
  // The refused attempt never reached a session: the one session is the accepted one's.
  EXPECT_EQ(WaitForSessions(sessionsBefore + 1).size(), sessionsBefore + 1);
  EXPECT_TRUE(client.Read(Node(kLevel)));
}

TEST_F(SecurePeerTest, RefusedCertificateIsReportedWithTheServersReason) {
  // Without the key usages of an application certificate.
  const auto plain = testsupport::MakeTestCertificate("urn:velto:gateway:test", 2048,
                                                      testsupport::KeyKind::Rsa, false);
  Client client(Settings());
  auto options = SecureOptions(client, UserNameIdentity{"", kUser, kPassword, ""});
  // Swapped in after the options were built. The URI is the same as in the suite's certificate, so
  // the missing key usages are what sets this attempt apart.
  options.clientCertificate = plain.pair;
  auto r = client.Connect(options);
  ASSERT_FALSE(r);
  auto st = StatusOf(r.error());
  ASSERT_TRUE(st) << r.error();
  // Only the severity is checked, because the exact code is up to the server.
  EXPECT_TRUE(st->IsBad()) << r.error();
  EXPECT_NE(r.error().Text().find("server refused the channel"), std::string::npos) << r.error();
}

TEST_F(SecurePeerTest, SubscriptionKeepsDeliveringAcrossChannelRenewals) {
  plc.Set(kLevel, peers::PlcValue::Int16(0));
  Client client(Settings());
  auto options = SecureOptions(client, UserNameIdentity{"", kUser, kPassword, ""});
  const auto before = plc.Sessions().size();
  auto r = client.Connect(options);
  ASSERT_TRUE(r) << r.error();
  // Holds the count with this session included, to compare at the end.
  const auto sessions = WaitForSessions(before + 1).size();
  Changes changes;
  ASSERT_TRUE(client.Subscribe({Node(kLevel)}, SubscriptionSettings{}, changes.Handler()));
  ASSERT_TRUE(WaitFor([&] { return changes.Values().size() == 1; }, 10s));

  // Four token lifetimes: renewed at 75 % each time, with notifications and reads under way.
  std::vector<int16_t> expected{0};
  const auto until =
      std::chrono::steady_clock::now() + 4 * std::chrono::milliseconds(kTokenLifetimeMs);
  // Each value is set only after the previous one has arrived, so no two changes can merge and the
  // order is certain. With a pause of 100 ms per round, six seconds give at most about 60 values,
  // far from the limit of int16_t.
  for (int16_t v = 1; std::chrono::steady_clock::now() < until; ++v) {
    plc.Set(kLevel, peers::PlcValue::Int16(v));
    expected.push_back(v);
    ASSERT_TRUE(WaitFor([&] { return changes.Values().size() == expected.size(); }, 5s))
        << "value " << v;
    // Reads share the channel with the notifications, so both kinds of traffic meet the change of
    // keys.
    auto read = client.Read(Node(kLevel));
    ASSERT_TRUE(read) << read.error();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(changes.Values(), expected);
  // Guards against a run so slow that hardly anything was sent around the renewals; an undisturbed
  // one gives several times as many.
  EXPECT_GE(expected.size(), 10u);
  // One channel and one session all along: no reconnection hid a failed renewal.
  EXPECT_EQ(reconnections.load(), 0);
  EXPECT_EQ(client.State(), ConnectionState::Connected);
  // A session created anew during the loop would have added to the list.
  EXPECT_EQ(plc.Sessions().size(), sessions);
}

}  // namespace
}  // namespace opcua
