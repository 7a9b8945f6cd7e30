// The connection lifecycle with a scripted endpoint, a fake PLC and shrunk timings: registration,
// heartbeats, the watchdog, reconnection and the clock setting.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/concurrency/signal.hpp"
#include "gateway/control_centre_setup.hpp"
#include "gateway/fakes.hpp"
#include "gateway/gateway.hpp"
#include "support/certificates.hpp"
#include "support/fake_plc.hpp"
#include "support/files.hpp"
#include "support/recording_logger.hpp"
#include "support/wait.hpp"
#include "tarvo/tarvo/error.hpp"

namespace {

using namespace std::chrono_literals;
using gwtest::FakeGateway;
using testing::HasSubstr;
using testsupport::FakePlc;
using testsupport::WaitFor;
namespace core = tarvo::v10::core;
namespace types = tarvo::v10::types;

// Passed to the handler as timings.intervalUnit, so an interval of 3 in a boot answer becomes 75
// ms and the watchdog's doubled period 150 ms. The warning text in
// IntervalZeroKeepsTheCurrentInterval holds "50ms", which is two of these units, and has to change
// along with this value.
constexpr auto kUnit = 25ms;  // one second of a boot interval

types::DateTime at(std::chrono::system_clock::time_point t) {
  return types::NewDateTime(t);
}

std::shared_ptr<core::BootNotificationConfirmation> boot(std::string status, int interval,
                                                         types::DateTime time) {
  auto c = std::make_shared<core::BootNotificationConfirmation>();
  c->Status = std::move(status);
  c->Interval = interval;
  c->CurrentTime = time;
  return c;
}

std::shared_ptr<core::HeartbeatConfirmation> beat(types::DateTime time) {
  auto c = std::make_shared<core::HeartbeatConfirmation>();
  c->CurrentTime = time;
  return c;
}

// By default the endpoint accepts the boot with an interval of 2 and answers heartbeats with the
// current time. A test that needs other answers replaces these callbacks before it creates the
// handler, because the handler calls them as soon as it runs.
class LifecycleTest : public testing::Test {
 protected:
  LifecycleTest() : endpoint(std::make_shared<FakeGateway>()) {
    endpoint->boot = [] {
      return tarvo::v10::endpoint::Confirmation<core::BootNotificationConfirmation>(
          boot("Accepted", 2, at(std::chrono::system_clock::now())));
    };
    endpoint->heartbeat = [] {
      return tarvo::v10::endpoint::Confirmation<core::HeartbeatConfirmation>(
          beat(at(std::chrono::system_clock::now())));
    };
  }
  // The handler holds plain pointers to the PLC, loop and log and a setDate callback that captures
  // this, so it is stopped while they all still exist. Several tests have already called Stop by
  // then, so a second call has to do no harm. The pointer is null if a test kept its handler in a
  // local variable.
  ~LifecycleTest() override {
    if (handler) handler->Stop();
  }

  // Each call builds a new context around the same fixture objects. Tests change their copy, for
  // example the node map or setDate, before they hand it over.
  gateway::GatewayContext context() {
    gateway::GatewayContext ctx;
    ctx.settings.GatewayModel = "VG-1";
    ctx.settings.FirmwareVersion = "1.2.3";
    ctx.nodes = std::make_shared<configs::SubstrateDeliveryServiceConfig>(configs::DefaultConfig());
    ctx.plc = &plc;
    ctx.stopPlc = [this] { plc.Stop(); };
    ctx.gateway = endpoint;
    ctx.loop = &loop;
    ctx.log = &log.log;
    // Holds until a boot answer brings a non-zero interval: 2 units, or 50 ms.
    ctx.timings.heartbeatInterval = 2 * kUnit;
    // A failed or rejected boot is tried again after 4 units, 100 ms, so tests that need several
    // attempts still end quickly.
    ctx.timings.connectRetry = 4 * kUnit;
    ctx.timings.intervalUnit = kUnit;
    // Records the time instead of touching the machine's clock. The lock is needed because a boot
    // answer can be applied on another thread while the test polls dateCount().
    ctx.setDate = [this](const types::DateTime& t) -> common::Result<void> {
      std::lock_guard lock(mu);
      dates.push_back(t);
      return common::Ok();
    };
    return ctx;
  }
  std::size_t dateCount() {
    std::lock_guard lock(mu);
    return dates.size();
  }

  std::shared_ptr<FakeGateway> endpoint;
  FakePlc plc;
  testsupport::RecordingLogger log{utils::Level::Debug};
  std::mutex mu;
  std::vector<types::DateTime> dates;
  // The handlers' timers run on it; it outlives them.
  common::concurrency::Loop loop{"test-loop"};
  // Declared last so that it is destroyed first, before the loop, log and PLC it points to.
  std::shared_ptr<gateway::VeltoGatewayHandler> handler;
};

TEST_F(LifecycleTest, AcceptedBootSetsIntervalClockAndStartsHeartbeats) {
  // An hour in the past, so that a handler that used its own clock instead of the answer's
  // CurrentTime would fail the comparisons below.
  const auto csTime = at(std::chrono::system_clock::now() - 1h);
  endpoint->boot = [csTime] {
    return tarvo::v10::endpoint::Confirmation<core::BootNotificationConfirmation>(
        boot("Accepted", 3, csTime));
  };
  handler = gateway::InitVeltoGateway("GW-1", "ws://cc", context());

  // Nothing is polled here or in the interval and clock checks that follow: InitVeltoGateway has
  // to return with the first boot answer already applied.
  ASSERT_EQ(endpoint->Sent("BootNotification").size(), 1u);
  auto& req =
      static_cast<core::BootNotificationRequest&>(*endpoint->Sent("BootNotification")[0].request);
  EXPECT_EQ(req.VeltoGatewayModel, "VG-1");
  EXPECT_EQ(req.FirmwareVersion, "1.2.3");
  EXPECT_EQ(handler->HeartbeatInterval(), 3 * kUnit);
  EXPECT_EQ(handler->heartbeatTicker.Period(), 3 * kUnit);
  // The watchdog's period is twice the heartbeat interval: 3 units give 6, or 150 ms, so a single
  // late heartbeat does not end the connection.
  EXPECT_EQ(handler->watchDogInterval.Period(), 6 * kUnit);
  EXPECT_EQ(handler->CsTimestamp(), csTime);
  ASSERT_EQ(dateCount(), 1u);
  EXPECT_EQ(dates[0], csTime);
  EXPECT_EQ(endpoint->CoreHandler().get(), handler.get());
  EXPECT_TRUE(plc.WaitForWatchers(3, 5s));

  // Three heartbeats rather than one show that the ticker repeats.
  ASSERT_TRUE(endpoint->WaitFor("Heartbeat", 3, 5s));
  EXPECT_TRUE(handler->isConnectedToCS);
  EXPECT_THAT(log.Messages(utils::Level::Info),
              testing::IsSupersetOf({"Try connecting to Central System: ws://cc",
                                     "Connected to central system: ws://cc",
                                     "Sending BootNotification-Request: VG-1"}));
  // A deliberate stop must not look like a broken connection, so no exit may be recorded after it.
  handler->Stop();
  EXPECT_TRUE(log.Exits().empty());
  EXPECT_GE(endpoint->Stops(), 1);
}

// An interval of 0 must not become a ticker period. The 2 units from context() stay in force, the
// boot still counts as accepted, and ElementsAre demands exactly one warning about it.
TEST_F(LifecycleTest, IntervalZeroKeepsTheCurrentInterval) {
  endpoint->boot = [] {
    return tarvo::v10::endpoint::Confirmation<core::BootNotificationConfirmation>(
        boot("Accepted", 0, at(std::chrono::system_clock::now())));
  };
  handler = gateway::InitVeltoGateway("GW-1", "ws://cc", context());
  EXPECT_EQ(handler->HeartbeatInterval(), 2 * kUnit);
  EXPECT_THAT(
      log.Messages(utils::Level::Warning),
      testing::ElementsAre(HasSubstr("interval 0, keeping the heartbeat interval of 50ms")));
  EXPECT_TRUE(endpoint->WaitFor("Heartbeat", 2, 5s));
}

// The clock is a side effect of the registration, not a condition for it: the error is logged at
// information level, and the gateway stays connected and sends heartbeats.
TEST_F(LifecycleTest, FailedClockSettingLeavesTheRegistration) {
  auto ctx = context();
  ctx.setDate = [](const types::DateTime&) -> common::Result<void> {
    return common::Error("exit status 1");
  };
  handler = gateway::InitVeltoGateway("GW-1", "ws://cc", ctx);
  EXPECT_TRUE(handler->isConnectedToCS);
  EXPECT_THAT(log.Messages(utils::Level::Info),
              testing::Contains("Failed to set system date: exit status 1"));
  EXPECT_TRUE(endpoint->WaitFor("Heartbeat", 1, 5s));
}

// The post-increment makes the first call see 0 and fail, while later calls are accepted. The
// interval of 100 units puts the heartbeat period at 2.5 s and the watchdog's at 5 s, far beyond
// the 250 ms this test sleeps.
TEST_F(LifecycleTest, UnsentBootIsRetriedAndReportedOnce) {
  std::atomic<int> boots{0};
  endpoint->boot = [&boots] {
    if (boots++ == 0) {
      return tarvo::v10::endpoint::Confirmation<core::BootNotificationConfirmation>(
          common::Error("Request timed out"));
    }
    return tarvo::v10::endpoint::Confirmation<core::BootNotificationConfirmation>(
        boot("Accepted", 100, at(std::chrono::system_clock::now())));  // no watchdog in sight
  };
  handler = gateway::InitVeltoGateway("GW-1", "ws://cc", context());
  // InitVeltoGateway returns once the first attempt is decided, even when it failed. The retry
  // comes 100 ms later and registers in the background.
  EXPECT_FALSE(handler->isConnectedToCS);
  EXPECT_THAT(log.Messages(utils::Level::Info),
              testing::Contains("BootNotification-Request failed: Request timed out"));
  // The retry registers; its report has no reader and must not hold up the connect task, whose
  // later attempts find the gateway registered and do nothing.
  ASSERT_TRUE(WaitFor([&] { return handler->isConnectedToCS.load(); }));
  // Sampled after the registration. The sleep of 10 units, 250 ms, spans two retry periods of 100
  // ms, so a connect task that still restarted the endpoint would raise the count.
  const int starts = endpoint->Starts();
  std::this_thread::sleep_for(10 * kUnit);
  EXPECT_EQ(endpoint->Starts(), starts);
  EXPECT_TRUE(endpoint->Sent("Heartbeat").empty());  // the first attempt decided that
}

// The second boot's interval of 2 gives the watchdog a period of 4 units, 100 ms. It fires
// although the boot was accepted, because heartbeats are started only on the outcome of the first
// attempt.
TEST_F(LifecycleTest, RejectedFirstBootNeverStartsHeartbeatsAndTheWatchdogEndsIt) {
  std::atomic<int> boots{0};
  endpoint->boot = [&boots] {
    return tarvo::v10::endpoint::Confirmation<core::BootNotificationConfirmation>(
        boot(boots++ == 0 ? "Rejected" : "Accepted", 2, at(std::chrono::system_clock::now())));
  };
  handler = gateway::InitVeltoGateway("GW-1", "ws://cc", context());
  EXPECT_FALSE(handler->isConnectedToCS);
  // A rejected answer carries a time too, but it must not be used to set the clock.
  EXPECT_EQ(dateCount(), 0u);

  // The next attempt is accepted, but with no heartbeat task the control centre shows no sign of
  // life after it.
  ASSERT_TRUE(log.WaitFor("Connection was broken -> watchdog: no heartbeat received for", 5s));
  // The record is handed to the hooks before the exit.
  ASSERT_TRUE(WaitFor([&] { return !log.Exits().empty(); }));
  // The recording logger collects the exit code instead of ending the test process. Comparing the
  // whole vector also shows that the watchdog reported the failure once.
  EXPECT_EQ(log.Exits(), std::vector<int>{1});
  EXPECT_EQ(boots, 2);
  EXPECT_TRUE(endpoint->Sent("Heartbeat").empty());
  EXPECT_GE(endpoint->Stops(), 1);  // the endpoint is stopped before the record
}

// Only the second heartbeat fails, since beats++ yields 1 on that call alone. The handler has to
// start the endpoint again and send a new boot, not wait for the watchdog, so no exit may be
// recorded.
TEST_F(LifecycleTest, FailedHeartbeatLeadsToANewStartAndBoot) {
  std::atomic<int> beats{0};
  endpoint->heartbeat = [&beats] {
    if (beats++ == 1) {
      return tarvo::v10::endpoint::Confirmation<core::HeartbeatConfirmation>(
          common::Error("Request timed out"));
    }
    return tarvo::v10::endpoint::Confirmation<core::HeartbeatConfirmation>(
        beat(at(std::chrono::system_clock::now())));
  };
  handler = gateway::InitVeltoGateway("GW-1", "ws://cc", context());
  ASSERT_TRUE(endpoint->WaitFor("BootNotification", 2, 5s));
  EXPECT_TRUE(log.WaitFor("Error sending heartbeat: Request timed out", 1s));
  EXPECT_GE(endpoint->Starts(), 2);
  EXPECT_TRUE(WaitFor([&] { return dateCount() >= 2; }));  // the clock is set again
  // The first heartbeat and the failed one make two, so four need at least two more after the
  // failure: the ticker has to keep running through the reconnection.
  EXPECT_TRUE(endpoint->WaitFor("Heartbeat", 4, 5s));
  EXPECT_TRUE(log.Exits().empty());
}

// The watchdog goes by when answers arrive here, whatever clock the control centre keeps: a clock
// far behind must not end a live connection, one far ahead must not hide a silent one.
TEST_F(LifecycleTest, WatchdogIgnoresTheControlCentresClock) {
  // One year behind and one year ahead. If the watchdog compared the reported times with its own
  // clock, the first skew would make it fire at once and the second would keep it from firing at
  // all.
  for (auto skew : {-24h * 365, 24h * 365}) {
    SCOPED_TRACE(skew.count());
    // Each round has its own endpoint, PLC and log, so that the exit recorded in the first cannot
    // satisfy the checks of the second.
    auto cc = std::make_shared<FakeGateway>();
    cc->boot = endpoint->boot;
    // Blocks answers until closed: a control centre that has gone silent.
    common::concurrency::Signal silent;
    std::atomic<int> beats{0};
    // Captures the signal and the counter by reference, so both are declared before the handler
    // that calls this. The skew is copied.
    cc->heartbeat = [&, skew] {
      // Five answers from a skewed clock, then silence.
      if (++beats > 5) (void)silent.Wait();
      return tarvo::v10::endpoint::Confirmation<core::HeartbeatConfirmation>(
          beat(at(std::chrono::system_clock::now() + skew)));
    };
    FakePlc roundPlc;
    testsupport::RecordingLogger roundLog{utils::Level::Debug};
    auto ctx = context();
    ctx.gateway = cc;
    ctx.plc = &roundPlc;
    ctx.stopPlc = [&roundPlc] { roundPlc.Stop(); };
    ctx.log = &roundLog.log;
    auto h = gateway::InitVeltoGateway("GW-1", "ws://cc", ctx);
    ASSERT_TRUE(roundLog.WaitFor("Connection was broken -> watchdog", 5s));
    // Not before the silence began.
    EXPECT_GE(beats, 6);
    ASSERT_TRUE(WaitFor([&] { return !roundLog.Exits().empty(); }));
    EXPECT_EQ(roundLog.Exits(), std::vector<int>{1});
    // Releases the blocked heartbeat callback first, so that Stop does not have to wait for an
    // answer that never comes.
    silent.Close();
    h->Stop();
  }
}

TEST_F(LifecycleTest, UnreachableControlCentreKeepsTryingWhileThePlcIsServed) {
  endpoint->start = [] {
    return common::Result<void>(common::Error("dial tcp: connection refused"));
  };
  auto ctx = context();
  // Built and started by hand, because InitVeltoGateway waits for the first boot to be decided and
  // here the endpoint never starts.
  handler = std::make_shared<gateway::VeltoGatewayHandler>("GW-1", "ws://cc", ctx);
  handler->Start();
  // awaitFirstBoot blocks, so it runs on its own thread. The lambda holds its own reference to the
  // handler, which keeps it alive until the call returns.
  auto first = std::async(std::launch::async, [h = handler] { return h->awaitFirstBoot(); });

  ASSERT_TRUE(WaitFor([&] { return endpoint->Starts() >= 3; }));
  // Three failed starts decide nothing: without a boot that was sent, the waiting caller stays
  // blocked.
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
  EXPECT_TRUE(endpoint->Sent("BootNotification").empty());
  // Authorization requests are still carried; the endpoint refuses them, so the PLC sees 40.
  ASSERT_TRUE(plc.WaitForWatchers(3, 5s));
  // The tag is set before the status, because the 10 is what makes the watcher act and read the
  // tag.
  plc.Set(configs::DefaultConfig().AuthorizationNode.IdTag, std::string("04A2B3C4"));
  plc.Raise(configs::DefaultConfig().AuthorizationNode.RequestStatus, std::uint16_t{10});
  // The watcher's own thread serves it.
  EXPECT_TRUE(WaitFor([&] {
    // Two writes: 20 when the watcher takes the request, then 40 when the endpoint refuses it.
    return plc.WritesTo(configs::DefaultConfig().AuthorizationNode.RequestStatus).size() == 2u;
  }));

  handler->Stop();
  // Stop has to wake the waiting caller and give it false; otherwise get() would block for good.
  EXPECT_FALSE(first.get());
  // Every failed attempt says why at the default level.
  EXPECT_THAT(log.Messages(utils::Level::Info),
              testing::Contains("dial tcp: connection refused").Times(testing::Ge(3)));
  EXPECT_TRUE(log.Messages(utils::Level::Warning).empty());
  EXPECT_TRUE(log.Exits().empty());
}

// Both rounds still register with the control centre; just the watchers are held back. The handler
// is stopped after each round, and the count at the end covers both.
TEST_F(LifecycleTest, WatchersDoNotStartInTestModeOrWithoutNodeMap) {
  {
    auto ctx = context();
    ctx.settings.TestMode = true;
    handler = gateway::InitVeltoGateway("GW-1", "ws://cc", ctx);
    EXPECT_TRUE(log.WaitFor("test mode: the authorization and transaction requests", 1s));
    handler->Stop();
  }
  {
    auto ctx = context();
    ctx.nodes = nullptr;
    handler = gateway::InitVeltoGateway("GW-1", "ws://cc", ctx);
    EXPECT_THAT(log.Messages(utils::Level::Error),
                testing::Contains(HasSubstr("service node map not loaded")));
    handler->Stop();
  }
  EXPECT_EQ(plc.Watchers(), 0u);
}

TEST(NewControlCentreEndpoint, TransportSettingsThatCannotHoldAreErrors) {
  testsupport::TempDir dir;
  const testsupport::TestCa ca;
  testsupport::WriteFile(dir / "ca.pem", ca.CertificatePem());
  testsupport::WriteFile(dir / "junk.pem", "not a certificate\n");
  const std::string missing = (dir / "missing.pem").string();
  const std::string setUp = "Setup Secured VeltoGateway with ID: GW-1";
  const std::string noCa = "no ca.cert file found, will use system CA certificates";
  struct Case {
    std::string name;
    bool tls;
    std::string url, ca, password;
    std::string error;                 // empty: an endpoint
    std::vector<std::string> records;  // the records, in order
  };
  // The "WSS" and "Wss" rows show that the scheme is compared without regard to case. Rows with an
  // error expect no records, so the refusal has to come before anything is logged.
  const std::vector<Case> cases = {
      {"TLS with the system roots only", true, "wss://cc/cs", "", "", "", {noCa, setUp}},
      {"TLS with a CA file beside them",
       true,
       "WSS://cc/cs",
       (dir / "ca.pem").string(),
       "",
       "",
       {setUp}},
      {"TLS for a plain URL",
       true,
       "ws://cc/cs",
       "",
       "",
       "tls_enabled is true but control_centre_url is not a wss:// URL: ws://cc/cs",
       {}},
      {"plain for a TLS URL",
       false,
       "Wss://cc/cs",
       "",
       "",
       "control_centre_url is a wss:// URL but tls_enabled is false: Wss://cc/cs",
       {}},
      {"CA file missing",
       true,
       "wss://cc/cs",
       missing,
       "",
       "ca_certificate: open " + missing + ": no such file or directory",
       {}},
      {"CA file is a directory",
       true,
       "wss://cc/cs",
       dir.path().string(),
       "",
       "ca_certificate: read " + dir.path().string() + ": is a directory",
       {}},
      {"CA file without a certificate",
       true,
       "wss://cc/cs",
       (dir / "junk.pem").string(),
       "",
       "ca_certificate: no PEM certificate in " + (dir / "junk.pem").string(),
       {}},
      {"plain with a password",
       false,
       "ws://cc/cs",
       "",
       "pw",
       "",
       {"Setup VeltoGateway with ID: GW-1",
        "basic authentication without TLS: gateway_password travels without encryption (set "
        "tls_enabled with a wss:// control_centre_url)"}},
      {"plain without a password",
       false,
       "ws://cc/cs",
       "",
       "",
       "",
       {"Setup VeltoGateway with ID: GW-1"}},
      // Not a WebSocket URL at all: the connection attempts report it, as before.
      {"no URL yet", false, "", "", "", "", {"Setup VeltoGateway with ID: GW-1"}},
  };
  common::concurrency::Loop loop("ws-loop");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each row, because the complete list of records is compared, in order and
    // down to debug level. It is declared before the endpoint and so outlives it.
    testsupport::RecordingLogger log{utils::Level::Debug};
    configs::GlobalConfig settings;
    settings.GatewayId = "GW-1";
    settings.GatewayPassword = c.password;
    settings.TlsEnabled = c.tls;
    settings.CaCertificate = c.ca;
    auto endpoint = gateway::NewControlCentreEndpoint("GW-1", c.url, settings, loop, log.log);
    if (c.error.empty()) {
      ASSERT_TRUE(endpoint) << endpoint.error();
      EXPECT_TRUE(endpoint.value());
    } else {
      ASSERT_FALSE(endpoint);
      EXPECT_EQ(endpoint.error().Text(), c.error);
    }
    EXPECT_EQ(log.Messages(), c.records);
    // The password warning is the only record above information level; none ends the process.
    EXPECT_EQ(log.Messages(utils::Level::Warning).size(), c.password.empty() ? 0u : 1u);
    EXPECT_TRUE(log.Exits().empty());
  }
}

TEST(NewControlCentreEndpoint, AnIdentifierOrURLThatCanNeverBeDialledIsAnError) {
  struct Case {
    std::string id, url;
    bool tls;
    std::string error;  // empty: an endpoint
  };
  const std::string bad = "control_centre_url: invalid URL: ";
  const std::vector<Case> cases = {
      {"GW-1", "ws://cc/cs", false, ""},
      {"", "ws://cc/cs", false, ""},
      // Sent percent-encoded in the request path.
      {"Station 1", "ws://cc:8080/cs", false, ""},
      {"Hof-M\xc3\xbcller", "wss://cc/cs", true, ""},
      // No URL yet: the connection attempts report it, as before.
      {"GW-1", "", false, ""},

      {"GW\n1", "ws://cc/cs", false, "gateway_identifier holds a control character"},
      {"GW-1\t", "ws://cc/cs", false, "gateway_identifier holds a control character"},
      {"GW\x7f", "ws://cc/cs", false, "gateway_identifier holds a control character"},
      {"GW\r1", "", false, "gateway_identifier holds a control character"},
      {"GW-1", "ws://cc/cs\n", false, "control_centre_url holds a control character"},
      {"GW-1", std::string("ws://cc/\0cs", 11), false,
       "control_centre_url holds a control character"},

      {"GW-1", "http://cc/cs", false, bad + "scheme \"http\" is not ws or wss"},
      // Before the TLS check, which has nothing to say about an https URL.
      {"GW-1", "https://cc/cs", true, bad + "scheme \"https\" is not ws or wss"},
      {"GW-1", "cc.example.com/cs", false, bad + "missing scheme"},
      {"GW-1", "ws://cc:99999/cs", false, bad + "invalid port \"99999\""},
      // Dialled as ws://cc:/GW-1.
      {"GW-1", "ws://cc:", false, bad + "invalid port \"\""},
      {"GW-1", "ws:///cs", false, bad + "missing host"},
      {"GW-1", "ws://gw:pw@cc/cs", false, bad + "user information is not supported"},
      {"GW-1", "ws://[::1/cs", false, bad + "unclosed IPv6 address"},
      {"GW-1", "ws://c c/cs", false, bad + "host \"c c\" holds characters outside printable ASCII"},
  };
  common::concurrency::Loop loop("ws-loop");
  for (const auto& c : cases) {
    // PrintToString escapes control characters and NUL, so the failing row stays readable in the
    // trace.
    SCOPED_TRACE(testing::PrintToString(c.id) + " " + testing::PrintToString(c.url));
    testsupport::RecordingLogger log{utils::Level::Debug};
    configs::GlobalConfig settings;
    settings.GatewayId = c.id;
    settings.TlsEnabled = c.tls;
    auto endpoint = gateway::NewControlCentreEndpoint(c.id, c.url, settings, loop, log.log);
    if (c.error.empty()) {
      ASSERT_TRUE(endpoint) << endpoint.error();
      EXPECT_TRUE(endpoint.value());
    } else {
      ASSERT_FALSE(endpoint);
      EXPECT_EQ(endpoint.error().Text(), c.error);
      // Refused before anything is set up.
      EXPECT_THAT(log.Messages(), testing::IsEmpty());
    }
    EXPECT_TRUE(log.Exits().empty());
  }
}

// Unlike a bad CA file, which is an error, a client certificate that cannot be loaded is logged
// and the endpoint is created without it. Both files are missing, yet a single record names the
// certificate.
TEST(NewControlCentreEndpoint, AnUnusableClientCertificateIsLeftOut) {
  testsupport::RecordingLogger log{utils::Level::Debug};
  configs::GlobalConfig settings;
  settings.TlsEnabled = true;
  settings.ClientCertificate = "/nonexistent/c.pem";
  settings.ClientCertificateKey = "/nonexistent/k.pem";
  common::concurrency::Loop loop("ws-loop");
  ASSERT_TRUE(gateway::NewControlCentreEndpoint("GW-1", "wss://cc/cs", settings, loop, log.log));
  EXPECT_THAT(log.Messages(),
              testing::ElementsAre(
                  "no ca.cert file found, will use system CA certificates",
                  "couldn't load client TLS certificate: open /nonexistent/c.pem: no such file or "
                  "directory",
                  "Setup Secured VeltoGateway with ID: GW-1"));
}

}  // namespace

namespace {

namespace firmware = tarvo::v10::firmware;
namespace remotetrigger = tarvo::v10::remotetrigger;

// The first interval of 400 units is 10 s, so no heartbeat from the ticker disturbs the counts in
// the loop.
TEST_F(LifecycleTest, TriggeredMessagesGoOutOnceTheAnswerIsOutAndBootAnswersAreApplied) {
  std::atomic<int> boots{0};
  endpoint->boot = [&boots] {
    // The first interval keeps the heartbeat task quiet; the triggered boot's is then applied.
    return tarvo::v10::endpoint::Confirmation<core::BootNotificationConfirmation>(
        boot("Accepted", boots++ == 0 ? 400 : 3, at(std::chrono::system_clock::now())));
  };
  handler = gateway::InitVeltoGateway("GW-1", "ws://cc", context());
  ASSERT_EQ(handler->HeartbeatInterval(), 400 * kUnit);
  ASSERT_EQ(dateCount(), 1u);

  struct Case {
    std::string message;
    std::string status;
    std::string sent;  // the action sent after the answer; empty: none
  };
  // BootNotification comes last: its answer shortens the interval to 3 units, after which
  // heartbeats from the ticker would upset the count in the Heartbeat row.
  const std::vector<Case> cases = {
      {"Heartbeat", "Accepted", "Heartbeat"},
      {"DiagnosticsStatusNotification", "Accepted", "DiagnosticsStatusNotification"},
      {"FirmwareStatusNotification", "Accepted", "FirmwareStatusNotification"},
      {"MeterValues", "NotImplemented", ""},
      {"StatusNotification", "NotImplemented", ""},
      {"BootNotification", "Accepted", "BootNotification"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Messages of the same action may have gone out earlier, such as the first boot, so the checks
    // below look for one more than this count.
    const std::size_t before = c.sent.empty() ? 0 : endpoint->Sent(c.sent).size();
    remotetrigger::TriggerMessageRequest request;
    request.RequestedMessage = c.message;
    request.DeviceId = 3;  // not used
    auto answer = handler->OnTriggerMessage(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer.value()->Status, c.status);
    if (c.sent.empty()) continue;
    EXPECT_EQ(endpoint->Sent(c.sent).size(), before) << "sent before the answer";
    // Plays the endpoint's part once the answer has been sent: it runs what the handler left to be
    // done after the reply. The message may go out on another thread, so the next line waits for
    // it.
    endpoint->RunAfterReply(true);
    ASSERT_TRUE(endpoint->WaitFor(c.sent, before + 1, 5s));
  }
  // Reads the status of the latest request of an action. The casts are unchecked, so it may be
  // called only for the two status notifications, and only after one has been sent.
  auto status = [&](const std::string& action) {
    auto sent = endpoint->Sent(action).back().request;
    if (action == "FirmwareStatusNotification")
      return std::static_pointer_cast<firmware::FirmwareStatusNotificationRequest>(sent)->Status;
    return std::static_pointer_cast<firmware::DiagnosticsStatusNotificationRequest>(sent)->Status;
  };
  EXPECT_EQ(status("DiagnosticsStatusNotification"), "Idle");
  EXPECT_EQ(status("FirmwareStatusNotification"), "Idle");
  // The triggered boot's answer as any boot answer: interval, timers and clock.
  ASSERT_TRUE(WaitFor([&] { return dateCount() == 2; }));  // the last thing a boot answer sets
  EXPECT_EQ(handler->HeartbeatInterval(), 3 * kUnit);
  EXPECT_EQ(handler->watchDogInterval.Period(), 6 * kUnit);
  // The triggered heartbeat counts as one of the three. At the old period of 10 s the ticker could
  // not supply the rest within 5 s, so the new period of 75 ms must be in force.
  EXPECT_TRUE(endpoint->WaitFor("Heartbeat", 3, 5s));
}

// The refusal is a protocol error, not a confirmation with a negative status. AsProtocolError
// gives null for an error of another kind, so the pointer is checked before its code and
// description are read.
TEST_F(LifecycleTest, UpdateFirmwareIsAnsweredAsAnActionWithoutHandler) {
  handler = gateway::InitVeltoGateway("GW-1", "ws://cc", context());
  firmware::UpdateFirmwareRequest request;
  request.Location = "https://updates.example.com/fw.bin";
  auto answer = handler->OnUpdateFirmware(request);
  ASSERT_FALSE(answer);
  const auto* error = tarvo::AsProtocolError(answer.error());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->Code, "NotSupported");
  EXPECT_EQ(error->Description, "unsupported action UpdateFirmware on Velto Gateway");
}

}  // namespace
