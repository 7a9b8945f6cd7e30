// The gateway binary against the simulated control centre and PLC: registration, heartbeats, the
// clock setting, the watchdog, the connect retries, plain and TLS links, and the PLC's
// authorization and transaction requests carried through. The binary runs with its production
// timings; the control centre's boot answers choose short heartbeat intervals.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peers/cc_sim.hpp"
#include "peers/plc_sim.hpp"
#include "support/certificates.hpp"
#include "support/files.hpp"
#include "support/ports.hpp"
#include "system/gateway_process.hpp"
#include "system/plc_requests.hpp"
#include "system/shared_peers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using peers::CcAnswer;
using peers::PlcValue;
using systest::Gateway;
using systest::kAuthIdTag;
using systest::kAuthStatus;
using systest::kStartDevice;
using systest::kStartIdTag;
using systest::kStartMeter;
using systest::kStartStatus;
using systest::kStartTransaction;
using systest::kStopIdTag;
using systest::kStopMeter;
using systest::kStopStatus;
using systest::kStopTransaction;
using systest::ReadFile;
using testing::HasSubstr;

// The inner double quotes are part of the node's identifier. The 2 in the name corresponds to the
// device number that the start request below carries.
const std::string kStation2 = R"(ns=4;s="fillingStation2Data"."pumpingSource")";

// The handshake checks below spell these values out, as the path /GW-1 and as the Base64 of
// GW-1:pw-1, so a change here has to be made there too.
const std::string kUser = "GW-1";
const std::string kPassword = "pw-1";

// Tests drive both ends of the gateway: plc_ raises requests and records what is written back, and
// cc_ supplies answers and records the calls it receives. The helpers are static, and so is the
// plc_ they use, so simulator state carries over from one test to the next.
class GatewaySystemTest : public systest::PeersSystemTest {
 protected:
  static void SetUpTestSuite() { StartPeers(kUser, kPassword); }

  void SetUp() override {
    PeersSystemTest::SetUp();
    // A fatal failure in the base class only returns from its own SetUp; without this check the
    // code would go on to use a PLC simulator that may not have been started.
    if (HasFatalFailure()) return;
    // Begins with no request pending, since a status of 10 is what raises one.
    plc_->Set({{kAuthStatus, PlcValue::UInt16(0)},
               {kStartStatus, PlcValue::UInt16(0)},
               {kStopStatus, PlcValue::UInt16(0)}});
  }

  // Starts the gateway against the PLC simulator and `ccUrl`; `prepare` runs before, in the
  // gateway's private view of /etc and /var/log.
  static void start(Gateway& g, const std::string& ccUrl, std::vector<std::string> extra = {},
                    const std::string& prepare = "") {
    // The extra settings end up behind StartGateway's defaults, and `env` lets the later of two
    // equal names win. An OPCUA_PORT in `extra` therefore replaces the shared simulator's port.
    systest::GatewayOptions o = Options();
    o.ccUrl = ccUrl;
    o.env = std::move(extra);
    o.prepare = prepare;
    systest::StartGateway(g, o);
  }
  // Also returns false, without using up the time, when the process ends before the text appears.
  static bool waitLog(Gateway& g, const std::string& text, std::chrono::milliseconds t = 20s) {
    return g.WaitFor(g.Dir() / "stderr", text, t);
  }
  // SIGINT ends the process at once with status 0, its last record saying so.
  static void interrupt(Gateway& g) {
    Interrupt(g);
    EXPECT_THAT(g.Stderr(), testing::EndsWith("level=info msg=\"Shutting down...\"\n\n"));
  }
  // The process ends on its own with status 1 after the watchdog's record.
  static void expectWatchdogEnd(Gateway& g) {
    // Wait has no time limit, so this returns only once the process has ended. An ASSERT that
    // fails here leaves just this helper, and the calling test carries on with its remaining
    // checks.
    int status = g.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << g.Stderr();
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The closing $ requires the fatal record to be the last thing written; the number of seconds
    // is left open because it varies from run to run.
    EXPECT_THAT(g.Stderr(),
                testing::ContainsRegex("level=fatal msg=\"Connection was broken -> watchdog: no "
                                       "heartbeat received for [0-9.]+s\"\n$"));
  }

  // Raises a request (data first, then the status 10) and waits for the gateway's final answer.
  static std::vector<int> exchange(const std::string& status,
                                   std::vector<std::pair<std::string, PlcValue>> data) {
    // Has to come before the request is raised, or a quick answer could be wiped along with the
    // old writes.
    plc_->ClearWrites();
    // The status goes in last, so that the data is in place when the gateway sees the 10 and reads
    // it.
    data.emplace_back(status, PlcValue::UInt16(10));
    plc_->Set(data);
    // Waits for a closing status such as 30 or 40. The 20 that may come before it only reports
    // that the request is being worked on.
    auto final = plc_->WaitForWrite(
        [&](const peers::PlcWrite& w) {
          return w.node == status && systest::IsFinalStatus(w.value);
        },
        15s);
    // The function returns a value, so ASSERT cannot be used here; after a timeout the code still
    // goes on to collect what was written and to reset the status.
    EXPECT_TRUE(final) << status;
    std::vector<int> got = systest::WrittenStatuses(*plc_, status, systest::Written::All);
    // Back to 0 so that no request stays raised, even after a timeout, when the node may still
    // hold 10.
    plc_->Set(status, PlcValue::UInt16(0));
    return got;
  }
};

// A control-centre time inside the binary's clock window whenever the test runs, tomorrow (UTC)
// at 07:04:09, and the text "date --set" gets for it.
struct CsTime {
  std::string wire;
  std::string dateText;
};
CsTime tomorrowMorning() {
  using namespace std::chrono;
  const year_month_day d{floor<days>(system_clock::now()) + days(1)};
  const int y = static_cast<int>(d.year());
  const unsigned m = static_cast<unsigned>(d.month()), day = static_cast<unsigned>(d.day());
  return {fmt::format("{:04}-{:02}-{:02}T07:04:09Z", y, m, day),
          fmt::format("{:04}-{:02}-{} 07:4:9", y, m, day)};
}

TEST_F(GatewaySystemTest, RegistersWithBasicCredentialsSendsHeartbeatsAndSetsTheClock) {
  const CsTime csTime = tomorrowMorning();
  cc_->Answer(systest::BootAnswer("Accepted", 2, csTime.wire));
  Gateway g;
  start(g, cc_->Url());

  auto beats = cc_->WaitForCalls("Heartbeat", 3, 20s);
  ASSERT_EQ(beats.size(), 3u) << g.Stderr();
  auto boot = cc_->Calls("BootNotification");
  ASSERT_EQ(boot.size(), 1u);
  EXPECT_EQ(boot[0].Payload(),
            (json{{"veltoGatewayModel", "VG-Model"}, {"firmwareVersion", "1.0.7"}}));
  // Heartbeats at the boot answer's interval of 2 s (loosely: the machine may be busy).
  for (std::size_t i = 1; i < beats.size(); ++i) {
    const auto gap = beats[i].time - beats[i - 1].time;
    EXPECT_GT(gap, 1500ms);
    EXPECT_LT(gap, 3500ms);
  }

  auto h = cc_->LastHandshake();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->path, "/GW-1");
  EXPECT_EQ(h->protocol, "tarvo1.0");
  EXPECT_EQ(h->headers["authorization"], "Basic R1ctMTpwdy0x");  // GW-1:pw-1
  EXPECT_EQ(ReadFile(g.Dir() / "date-args"), "--set\n" + csTime.dateText + "\n");

  const std::string err = g.Stderr();
  EXPECT_THAT(err, HasSubstr("msg=\"Setup VeltoGateway with ID: GW-1\""));
  EXPECT_THAT(err, HasSubstr("msg=\"Try connecting to Central System: " + cc_->Url() + "\""));
  EXPECT_THAT(err, HasSubstr("msg=\"Connected to central system: " + cc_->Url() + "\""));
  EXPECT_THAT(err, HasSubstr("msg=\"Sending BootNotification-Request: VG-Model\""));
  EXPECT_THAT(err, HasSubstr("msg=\"BootNotification-Request successful: {CurrentTime:" +
                             csTime.wire + " Interval:2 Status:Accepted}\""));
  EXPECT_THAT(err, HasSubstr("msg=\"Setting system date to: " + csTime.dateText + "\\n\""));
  interrupt(g);
}

// A control centre whose clock is far off (here the last second the protocol can write) leaves
// the gateway's clock alone, with a warning; the registration and the heartbeats go on.
TEST_F(GatewaySystemTest, AnImplausibleControlCentreTimeLeavesTheClockAlone) {
  cc_->Answer(systest::BootAnswer("Accepted", 1, "9999-12-31T23:59:59Z"));
  Gateway g;
  start(g, cc_->Url());
  ASSERT_EQ(cc_->WaitForCalls("Heartbeat", 2, 20s).size(), 2u) << g.Stderr();
  EXPECT_FALSE(fs::exists(g.Dir() / "date-args")) << "date ran";
  const std::string err = g.Stderr();
  EXPECT_THAT(err, HasSubstr("level=warning msg=\"Refused to set system date to "
                             "9999-12-31T23:59:59Z: outside "));
  EXPECT_THAT(err, testing::Not(HasSubstr("Setting system date to")));
  interrupt(g);
}

TEST_F(GatewaySystemTest, CarriesThePlcsRequestsToTheControlCentre) {
  cc_->Answer(systest::BootAnswer("Accepted", 2));
  Gateway g;
  start(g, cc_->Url());
  // Requests raised before the link is up would end in 20, 40, as the test with the unreachable
  // control centre shows.
  ASSERT_TRUE(cc_->WaitForCall("BootNotification", 20s)) << g.Stderr();

  // Authorization: accepted, blocked, empty idTag (no 20, nothing sent).
  EXPECT_EQ(exchange(kAuthStatus, {{kAuthIdTag, PlcValue::String("04A2B3C4")}}),
            (std::vector<int>{20, 30}));
  // Applies to one call only, so the later authorization with the same idTag is accepted again.
  cc_->Answer(CcAnswer::Result("Authorize", {{"idTagInfo", {{"status", "Blocked"}}}}).Times(1));
  EXPECT_EQ(exchange(kAuthStatus, {{kAuthIdTag, PlcValue::String("04A2B3C4")}}),
            (std::vector<int>{20, 40}));
  EXPECT_EQ(exchange(kAuthStatus, {{kAuthIdTag, PlcValue::String("")}}), (std::vector<int>{40}));
  auto authorize = cc_->Calls("Authorize");
  // Three requests but two calls, because the empty idTag was refused inside the gateway.
  ASSERT_EQ(authorize.size(), 2u);
  EXPECT_EQ(authorize[0].Payload(), (json{{"idTag", "04A2B3C4"}}));

  // An Int16 10 starts nothing: the next real request's answer is all that is written.
  plc_->ClearWrites();
  plc_->Set(kAuthStatus, PlcValue::Int16(10));
  // Without the pause the 10 could be replaced before the gateway was told of it, and the step
  // would prove nothing.
  std::this_thread::sleep_for(500ms);  // past the subscription's publishing interval
  plc_->Set(kAuthStatus, PlcValue::UInt16(0));
  EXPECT_EQ(exchange(kAuthStatus, {{kAuthIdTag, PlcValue::String("04A2B3C4")}}),
            (std::vector<int>{20, 30}));
  // The accepted, the blocked and this last request make three; neither the empty idTag nor the
  // Int16 10 added a call.
  EXPECT_EQ(cc_->Calls("Authorize").size(), 3u);

  // Start at filling station 2 whose pumping source holds UInt16 7: the transaction id is written
  // before 30.
  cc_->Answer(CcAnswer::Result("StartTransaction",
                               {{"idTagInfo", {{"status", "Accepted"}}}, {"transactionId", 1234}})
                  .Times(1));
  // Used for four start requests, which differ only in what the pumping source node holds. Device
  // 2 selects station 2, and the value found there is what the control centre receives as
  // deviceId.
  const std::vector<std::pair<std::string, PlcValue>> start = {
      {kStartIdTag, PlcValue::String("04A2B3C4")},
      {kStartDevice, PlcValue::Int32(2)},
      {kStartMeter, PlcValue::UInt32(1000)}};
  plc_->Set(kStation2, PlcValue::UInt16(7));
  EXPECT_EQ(exchange(kStartStatus, start), (std::vector<int>{20, 30}));
  // exchange returns the values of the status node only, so the order across nodes is checked on
  // the full list of writes. The PLC may read the transaction id as soon as it sees 30, which is
  // why the id has to be there first.
  std::vector<std::pair<std::string, PlcValue>> written;
  for (auto& w : plc_->Writes()) written.emplace_back(w.node, w.value);
  EXPECT_EQ(written, (std::vector<std::pair<std::string, PlcValue>>{
                         {kStartStatus, PlcValue::UInt16(20)},
                         {kStartTransaction, PlcValue::Int32(1234)},
                         {kStartStatus, PlcValue::UInt16(30)}}));
  auto starts = cc_->Calls("StartTransaction");
  ASSERT_EQ(starts.size(), 1u);
  // The 7 is the pumping source's value, not the 2 that the PLC put in the request.
  EXPECT_EQ(starts[0].Payload()["deviceId"], 7);
  EXPECT_EQ(starts[0].Payload()["idTag"], "04A2B3C4");
  EXPECT_EQ(starts[0].Payload()["meterStart"], 1000);

  // Pumping source missing, of Float type, or 0 (which fails the request's validation).
  plc_->Remove(kStation2);
  // No 20 comes first: without a usable pumping source the request is refused before the gateway
  // starts sending.
  EXPECT_EQ(exchange(kStartStatus, start), (std::vector<int>{40}));
  plc_->Set(kStation2, PlcValue::Float(7.5f));
  EXPECT_EQ(exchange(kStartStatus, start), (std::vector<int>{40}));
  plc_->Set(kStation2, PlcValue::UInt16(0));
  // A UInt16 0 is of a supported type, so the request gets as far as 20 and fails only when it is
  // validated. It never reaches the control centre, whose count of start calls stays at 1 below.
  EXPECT_EQ(exchange(kStartStatus, start), (std::vector<int>{20, 40}));
  // The simulator is shared with the other tests, so it is left with a usable value.
  plc_->Set(kStation2, PlcValue::UInt16(2));
  EXPECT_EQ(cc_->Calls("StartTransaction").size(), 1u);

  // Stop.
  EXPECT_EQ(exchange(kStopStatus, {{kStopIdTag, PlcValue::String("04A2B3C4")},
                                   {kStopMeter, PlcValue::UInt32(1250)},
                                   {kStopTransaction, PlcValue::Int32(99)}}),
            (std::vector<int>{20, 30}));
  auto stops = cc_->Calls("StopTransaction");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].Payload()["idTag"], "04A2B3C4");
  // The 99 comes from the PLC's request. It differs from the 1234 handed out above, so the gateway
  // passes the number on without comparing it with the transaction it started.
  EXPECT_EQ(stops[0].Payload()["transactionId"], 99);
  EXPECT_EQ(stops[0].Payload()["meterStop"], 1250);

  const std::string err = g.Stderr();
  EXPECT_THAT(err, HasSubstr("level=warning msg=\"idTag is empty\""));
  EXPECT_THAT(err, HasSubstr("msg=\"Sending Authorization-Request: idTag: ...04A2B3C4\""));
  EXPECT_THAT(err, HasSubstr("msg=\"Sending Start-Transaction-Request: idTag: -04A2B3C4, "
                             "DeviceId:7 (from pumpingSource, slot=2)\""));
  // The log writes the message in quotes and escapes those inside it, so the backslashes in this
  // raw string are really in the text; kStation2 itself would not match.
  EXPECT_THAT(err, HasSubstr("level=warning msg=\"Error reading pumpingSource from node " +
                             std::string(R"(ns=4;s=\"fillingStation2Data\".\"pumpingSource\")")));
  EXPECT_THAT(err, HasSubstr("level=warning msg=\"Unsupported pumpingSource type from node "));
  EXPECT_THAT(err, HasSubstr("level=warning msg=\"StartTransaction rejected: no pumpingSource "
                             "available for slot=2\""));
  // A request that fails validation is reported as a transport error too, although nothing was
  // sent.
  EXPECT_THAT(err, HasSubstr("level=warning msg=\"StartTransaction rejected: idTag=04A2B3C4 "
                             "slot=2 pumpingSource=0 reason=transport error err="));
  EXPECT_THAT(err, HasSubstr("msg=\"Sending StopTransaction-Request: idTag: "
                             "xxxx-xxxx-xxxx-04A2B3C4, TransactionID: 99\""));
  interrupt(g);
}

TEST_F(GatewaySystemTest, SilentControlCentreEndsTheProcess) {
  cc_->Answer(systest::BootAnswer("Accepted", 1));
  // The control centre records heartbeats but leaves them unanswered, so the link stays open while
  // the gateway hears nothing.
  cc_->Answer(CcAnswer::None("Heartbeat"));
  Gateway g;
  start(g, cc_->Url());
  expectWatchdogEnd(g);
  // Shows that the gateway did send, so the silence that ended it was the control centre's.
  EXPECT_GE(cc_->Calls("Heartbeat").size(), 1u);
}

// A rejected first boot means no heartbeat task for the life of the process: after the accepted
// second attempt (15 s later) the control centre hears nothing and the watchdog ends it.
TEST_F(GatewaySystemTest, RejectedFirstBootNeverStartsHeartbeats) {
  cc_->Answer(systest::BootAnswer("Accepted", 1));
  // Covers the first boot only; the lasting Accepted answer above then serves the second attempt.
  cc_->Answer(systest::BootAnswer("Rejected", 1).Times(1));
  Gateway g;
  start(g, cc_->Url());
  ASSERT_TRUE(cc_->WaitForCall("BootNotification", 20s)) << g.Stderr();
  expectWatchdogEnd(g);
  EXPECT_EQ(cc_->Calls("BootNotification").size(), 2u);
  // The second answer was Accepted with an interval of 1 s, so a running heartbeat task would have
  // shown up here well before the watchdog ended the process.
  EXPECT_TRUE(cc_->Calls("Heartbeat").empty());
}

TEST_F(GatewaySystemTest, UnreachableControlCentreIsRetriedWhileThePlcIsServed) {
  const int port = testsupport::FreePort();
  const std::string url = "ws://127.0.0.1:" + std::to_string(port);
  Gateway g;
  start(g, url);
  const std::string trying = "msg=\"Try connecting to Central System: " + url + "\"";
  ASSERT_TRUE(waitLog(g, trying)) << g.Stderr();
  // Taken when the record is noticed, slightly after the attempt itself, which is one reason for
  // the wide limits on the retry below.
  const auto firstTry = std::chrono::steady_clock::now();

  // The authorization watcher runs already; without a link the request fails: 20, then 40.
  EXPECT_EQ(exchange(kAuthStatus, {{kAuthIdTag, PlcValue::String("04A2B3C4")}}),
            (std::vector<int>{20, 40}));
  EXPECT_THAT(g.Stderr(), HasSubstr("level=error msg=\"Error authorizing: "));

  // The control centre comes up; the next attempt, 15 s after the first, registers.
  peers::CcSim late(peers::CcSimOptions{
      .port = port, .user = kUser, .password = kPassword, .log = {.quiet = true}});
  // The 20 s allowed here must stay longer than the 15 s between attempts.
  ASSERT_TRUE(late.WaitForCall("BootNotification", 20s)) << g.Stderr();
  const auto retry = std::chrono::steady_clock::now() - firstTry;
  EXPECT_GT(retry, 13s);
  EXPECT_LT(retry, 19s);
  interrupt(g);
}

TEST_F(GatewaySystemTest, InterruptWhileWaitingForTheFirstBoot) {
  Gateway g;
  start(g, "ws://127.0.0.1:" + std::to_string(testsupport::FreePort()));
  // Interrupting any earlier could hit the shell that is still setting up the mounts, and not the
  // waiting gateway.
  ASSERT_TRUE(waitLog(g, "msg=\"Try connecting to Central System: ")) << g.Stderr();
  interrupt(g);
}

TEST_F(GatewaySystemTest, TlsWithTestCaAndClientCertificateSendsNoCredentials) {
  // Declared outside the inner block, so the certificate files outlast both the control centre and
  // the gateway that use them.
  const testsupport::TempDir dir("gw-system-pki-");
  const testsupport::TlsFiles pki = testsupport::WriteTlsFiles(dir.path());
  {
    peers::CcSim tls(peers::CcSimOptions{.tlsCert = pki.serverCert,
                                         .tlsKey = pki.serverKey,
                                         .tlsCa = pki.caCert,
                                         .heartbeatInterval = 2,
                                         .log = {.quiet = true}});
    // Declared after the control centre and therefore destroyed first, so a failed ASSERT ends the
    // gateway before its peer goes away.
    Gateway g;
    // The certificates can be passed by their ordinary paths, because the private view replaces
    // only /etc and /var/log.
    start(g, tls.Url(),
          {"TLS_ENABLED=true", "CA_CERTIFICATE=" + pki.caCert.string(),
           "CLIENT_CERTIFICATE=" + pki.clientCert.string(),
           "CLIENT_CERTIFICATE_KEY=" + pki.clientKey.string()});
    ASSERT_TRUE(tls.WaitForCall("BootNotification", 20s)) << g.Stderr();
    auto h = tls.LastHandshake();
    ASSERT_TRUE(h);
    // Counting tells a header that is absent from one that is present but empty.
    EXPECT_EQ(h->headers.count("authorization"), 0u);
    EXPECT_EQ(h->clientCertificate, "gateway");
    EXPECT_TRUE(h->clientCertificateVerified);
    EXPECT_THAT(g.Stderr(), HasSubstr("msg=\"Setup Secured VeltoGateway with ID: GW-1\""));
    interrupt(g);
  }
}

// Two gateways on one station (one /etc/velto-gateway, the same settings): the second ends at the
// instance lock beside the node map, before it reaches the PLC or the control centre, naming the
// first, which runs on.
TEST_F(GatewaySystemTest, ASecondGatewayEndsAtTheInstanceLockAndTheFirstRunsOn) {
  cc_->Answer(systest::BootAnswer("Accepted", 1));
  testsupport::TempDir station("gw-station-");
  const std::string shared = "mkdir -p /etc/velto-gateway && mount --bind " +
                             station.path().string() + " /etc/velto-gateway";
  systest::GatewayOptions o = Options();
  o.prepare = shared;
  Gateway first;
  StartRegistered(first, o);
  const std::string lockFile = "/etc/velto-gateway/velto-substrate-delivery.lock";
  EXPECT_EQ(ReadFile(station / "velto-substrate-delivery.lock"),
            std::to_string(first.Pid()) + "\n");
  const std::size_t sessions = plc_->Sessions().size();
  const int connections = cc_->ConnectionCount();

  Gateway second;
  systest::StartGateway(second, o);
  const std::string record = "level=fatal msg=\"Another gateway is running: " + lockFile +
                             " is held by process " + std::to_string(first.Pid()) + "\"\n";
  ASSERT_TRUE(second.WaitFor(second.Dir() / "stderr", record)) << second.Stderr();
  const int status = second.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << second.Stderr();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THAT(second.Stderr(), testing::EndsWith(record));
  EXPECT_THAT(ReadFile(second.Work() / "log" / "velto-substrate-delivery.log"),
              testing::EndsWith(record.substr(record.find("level="))));
  EXPECT_EQ(plc_->Sessions().size(), sessions);
  EXPECT_EQ(cc_->ConnectionCount(), connections);

  // The first goes on with its heartbeats and still holds the lock.
  const std::size_t beats = cc_->Calls("Heartbeat").size();
  EXPECT_EQ(cc_->WaitForCalls("Heartbeat", beats + 2, 10s).size(), beats + 2) << first.Stderr();
  EXPECT_TRUE(first.Running());
  EXPECT_EQ(ReadFile(station / "velto-substrate-delivery.lock"),
            std::to_string(first.Pid()) + "\n");
  interrupt(first);
}

// Secured OPC UA: the first start pins the PLC's server certificate beside the node map; a start
// against a PLC with another certificate stops before that PLC sees the password.
TEST_F(GatewaySystemTest, SecuredPlcCertificateIsPinnedBesideTheNodeMap) {
  testsupport::TempDir otherPki("gw-pki-");
  peers::PlcSimOptions o;
  o.secure = true;
  o.user = "plc-operator";
  o.password = "plc-Pw-9";
  o.log = {.quiet = true};
  peers::PlcSim secured(o);
  // Only the key directory changes between the two simulators. They accept the same login, so the
  // certificate is what makes the gateway refuse the second one.
  o.pkiDir = otherPki.path();
  peers::PlcSim other(o);
  const std::vector<std::string> login = {"OPCUA_TLS_ENABLED=true", "OPCUA_USERNAME=plc-operator",
                                          "OPCUA_PASSWORD=plc-Pw-9"};
  // The port is appended to the login settings, and being later it overrides the shared
  // simulator's OPCUA_PORT.
  auto env = [&](const peers::PlcSim& plc) {
    auto e = login;
    e.push_back("OPCUA_PORT=" + std::to_string(plc.Port()));
    return e;
  };
  cc_->Answer(systest::BootAnswer("Accepted", 60));

  Gateway first;
  start(first, cc_->Url(), env(secured));
  ASSERT_TRUE(waitLog(first, "level=info msg=\"OPCUA connected\"")) << first.Stderr();
  const fs::path trusted = first.EtcUpper() / "velto-gateway" / "pki" / "trusted";
  std::vector<fs::path> pinned;
  for (const auto& e : fs::directory_iterator(trusted)) pinned.push_back(e.path());
  // Later steps use pinned[0], so the test must stop here if nothing was stored.
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_THAT(first.Stderr(),
              HasSubstr("level=warning msg=\"trusting the PLC's server certificate on first use, "
                        "stored as /etc/velto-gateway/pki/trusted/" +
                        pinned[0].filename().string() + ": SHA-256 thumbprint "));
  EXPECT_EQ(fs::status(trusted).permissions(), fs::perms::owner_all);
  // Stops the process but keeps the object, whose directory holds the pinned certificate until the
  // test ends. The second gateway copies the file from there.
  interrupt(first);

  // The pinned certificate in place, another PLC on the address.
  Gateway second;
  start(second, cc_->Url(), env(other),
        "mkdir -p /etc/velto-gateway/pki/trusted && cp " + pinned[0].string() +
            " /etc/velto-gateway/pki/trusted/");
  ASSERT_TRUE(waitLog(second, "level=fatal msg=", 60s)) << second.Stderr();
  const int status = second.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << second.Stderr();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THAT(
      second.Stderr(),
      HasSubstr("level=fatal msg=\"error in opcua client connecting :connecting to "
                "opc.tcp://127.0.0.1:" +
                std::to_string(other.Port()) +
                " failed: the PLC's server certificate is not trusted: SHA-256 thumbprint "));
  // The pinned file is named after its thumbprint, so its name without the extension is what the
  // message lists as trusted.
  EXPECT_THAT(second.Stderr(), HasSubstr("trusted: " + pinned[0].stem().string() + ";"));
  EXPECT_THAT(second.Stderr(), HasSubstr("into /etc/velto-gateway/pki/trusted"));
  // The refused certificate is put aside as a single file in the rejected folder.
  EXPECT_EQ(std::distance(
                fs::directory_iterator(second.EtcUpper() / "velto-gateway" / "pki" / "rejected"),
                fs::directory_iterator()),
            1);
  // The password travels when a session is activated, so no session on this simulator means it
  // never received one.
  EXPECT_TRUE(other.Sessions().empty());
}

}  // namespace
