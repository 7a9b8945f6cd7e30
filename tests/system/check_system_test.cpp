// `velto-substrate-delivery check` as an integrator runs it on the box: the real binary in its
// private view of /etc and /var/log, its settings file and node map in /etc/velto-gateway, .env
// in the working directory, against the simulated PLC and control centres. Each case is one run:
// a correct set-up gives no FAIL line and status 0; each fault gives its own FAIL line naming the
// cause and status 1. In every case the working directory, /etc (settings, node map, trust store)
// and /var/log are byte for byte as before, the PLC saw no write and the control centre no message.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "configs/service_config.hpp"
#include "peers/cc_sim.hpp"
#include "peers/plc_sim.hpp"
#include "support/certificates.hpp"
#include "support/files.hpp"
#include "support/opcua_secure.hpp"
#include "support/plc_trust.hpp"
#include "support/ports.hpp"
#include "system/gateway_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;

using systest::Gateway;

// OPC UA node ids in text form: namespace 3 with a string identifier. The double quotes belong to
// the identifier itself, hence the raw strings. The fault cases remove or retype the first node
// and take write access from the second.
const std::string kIdTag = R"(ns=3;s="Authorization"."idTag")";
const std::string kAuthStatus = R"(ns=3;s="Authorization"."requestStatus")";
// Serves both as the gateway_identifier setting and as the user the plain control centre expects.
// The 401 case spells it out again as the path /GW-1, so a change here has to be made there too.
constexpr const char* kUser = "GW-1";
// Every run's stdout is searched for this text, so it must not be a string that ordinary output
// could contain by chance.
constexpr const char* kPassword = "pw-7";
constexpr const char* kPlcUser = "operator";
constexpr const char* kPlcPassword = "plc-secret";

// One run's station: the settings file's keys, the trust store's files, what to change on the PLC
// before the run (and undo after it).
struct Station {
  // Run writes each pair as a double-quoted YAML value without escaping it, so a value must hold
  // no double quote and no backslash.
  std::map<std::string, std::string> settings{};
  std::map<std::string, std::string> trusted{};  // file name in pki/trusted -> content
  std::string password = kPassword;              // gateway_password, in .env
  // The default does nothing, so Run can call both hooks without testing them for empty.
  std::function<void()> before = [] {};
  std::function<void()> after = [] {};
};

// What Run hands back to the test body. A status of -1 means the process did not exit by itself,
// for example because a signal ended it, so it matches neither 0 nor 1.
struct Outcome {
  int status = -1;
  std::vector<std::string> fails;  // "<subject>: <text>" of each FAIL line
  std::vector<std::string> warns;
  std::string out, err;
  std::chrono::milliseconds took{};
};

// The simulators are built once per suite and shared by every run, while each run gets its own
// Gateway with fresh directories. Run stages the files, takes a snapshot, lets the case alter the
// PLC, starts the binary, undoes the change and then checks for side effects; parse turns the
// output into the FAIL and warn lists the test body compares. Because the simulators outlive a
// run, a case that changes one must restore it in its after hook.
class CheckSystemTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An empty string means the suite can run; otherwise it holds the reason, and nothing is
    // built. TearDownTestSuite still works then, since resetting an empty unique_ptr does nothing.
    cannotRun_ = systest::MissingPrerequisite();
    if (!cannotRun_.empty()) return;
    try {
      plc_ = std::make_unique<peers::PlcSim>(peers::PlcSimOptions{.log = {.quiet = true}});
      securePlc_ = std::make_unique<peers::PlcSim>(peers::PlcSimOptions{
          .secure = true, .user = kPlcUser, .password = kPlcPassword, .log = {.quiet = true}});
      cc_ = std::make_unique<peers::CcSim>(
          peers::CcSimOptions{.user = kUser, .password = kPassword, .log = {.quiet = true}});
      certs_ = std::make_unique<testsupport::TempDir>("gw-check-certs-");
      good_ = testsupport::WriteTlsFiles(certs_->path() / "good");
      // The certificate is made out for elsewhere.example while the simulator is reached at
      // 127.0.0.1. A check that trusts this CA therefore still has to fail on the host name.
      otherHost_ = testsupport::WriteTlsFiles(certs_->path() / "other", {"elsewhere.example"}, {});
      tlsCc_ = std::make_unique<peers::CcSim>(peers::CcSimOptions{
          .tlsCert = good_.serverCert, .tlsKey = good_.serverKey, .log = {.quiet = true}});
      otherHostCc_ =
          std::make_unique<peers::CcSim>(peers::CcSimOptions{.tlsCert = otherHost_.serverCert,
                                                             .tlsKey = otherHost_.serverKey,
                                                             .log = {.quiet = true}});
      // Kept in DER form so that a case can place it in the trust store as plc.der, which is the
      // difference between a trusted PLC and one that would be trusted on first use.
      plcCertificate_ = testsupport::PlcServerCertificate(securePlc_->EndpointUrl()).Der();
      // A PLC that trusts one client certificate, which is none the check could present.
      strictPki_ = std::make_unique<testsupport::TempDir>("gw-check-strict-pki-");
      strictPlc_ =
          std::make_unique<peers::PlcSim>(peers::PlcSimOptions{.secure = true,
                                                               .user = kPlcUser,
                                                               .password = kPlcPassword,
                                                               .pkiDir = strictPki_->path(),
                                                               .checkClientCertificates = true,
                                                               .log = {.quiet = true}});
      // Has to happen before any run against this PLC. Otherwise the check's own certificate would
      // be the first one met, the PLC would trust it, and the refusal case would see no refusal.
      trustSomeClient(strictPlc_->EndpointUrl());
      strictPlcCertificate_ = testsupport::PlcServerCertificate(strictPlc_->EndpointUrl()).Der();
    } catch (const std::exception& e) {
      // The exception is kept as text rather than passed on, so that SetUp can report it as the
      // failure of each test.
      cannotRun_ = std::string("the simulators did not start: ") + e.what();
    }
  }
  static void TearDownTestSuite() {
    // Users go before what they use: the strict PLC before its PKI directory, and the TLS control
    // centres before certs_, which holds their certificate and key files.
    strictPlc_.reset();
    strictPki_.reset();
    otherHostCc_.reset();
    tlsCc_.reset();
    cc_.reset();
    securePlc_.reset();
    plc_.reset();
    certs_.reset();
  }
  // A fatal failure in SetUp keeps the test body from running, so the body can use the simulators
  // without null checks.
  void SetUp() override { ASSERT_TRUE(cannotRun_.empty()) << cannotRun_; }

  // The first client certificate a strict PLC meets is the one it trusts from then on.
  static void trustSomeClient(const std::string& url) {
    // The key pair exists only in this function and is gone on return, so no later client can
    // present the certificate the PLC came to trust.
    const auto pem = testsupport::MakeSelfSigned("urn:velto:substrate-delivery-gateway");
    opcua::Client client;
    auto options = testsupport::SecureConnectOptions(
        client, url, opcua::UserNameIdentity{"", kPlcUser, kPlcPassword, ""},
        opcua::ClientCertificateFromPem(pem.certificate, pem.key).value());
    // Errors are thrown because the caller, SetUpTestSuite, turns exceptions into the reason the
    // suite cannot run.
    if (!options) throw std::runtime_error(options.error().Text());
    if (auto connected = client.Connect(options.value()); !connected) {
      throw std::runtime_error(connected.error().Text());
    }
    client.Close();
  }

  // The settings of a correct unsecured set-up against the plain simulators.
  static std::map<std::string, std::string> Plain() {
    // The port and URL are read from the running simulators, so this may only be called once
    // SetUpTestSuite has succeeded.
    return {{"gateway_identifier", kUser},
            {"control_centre_url", cc_->Url()},
            {"opcua_ipaddress", "127.0.0.1"},
            {"opcua_port", std::to_string(plc_->Port())}};
  }
  // A correct secured set-up: the secured PLC with its user, the control centre over TLS.
  static std::map<std::string, std::string> Secured() {
    return {{"gateway_identifier", kUser},    {"control_centre_url", tlsCc_->Url()},
            {"tls_enabled", "true"},          {"ca_certificate", good_.caCert.string()},
            {"opcua_ipaddress", "127.0.0.1"}, {"opcua_port", std::to_string(securePlc_->Port())},
            {"opcua_tls_enabled", "true"},    {"opcua_username", kPlcUser},
            {"opcua_password", kPlcPassword}};
  }

  // Puts the set-up in place (settings file and node map in /etc/velto-gateway, the password in
  // .env), runs `check` and compares every directory the binary could write with before.
  static Outcome Run(const Station& setup, bool json) {
    // A new Gateway for each run means that no file left by one case can influence the next.
    Gateway g;
    const fs::path stage = g.Dir() / "stage";
    fs::create_directories(stage / "pki" / "trusted");
    std::string yaml;
    for (const auto& [k, v] : setup.settings) yaml += k + ": \"" + v + "\"\n";
    testsupport::WriteFile(stage / "tarvo-substrate-delivery-config.yaml", yaml);
    testsupport::WriteFile(stage / "substrate-delivery-nodes.yaml",
                           configs::EncodeServiceConfig(configs::DefaultConfig()));
    // With no entries the trusted directory exists but stays empty, which is what the case before
    // the first start relies on.
    for (const auto& [name, content] : setup.trusted) {
      testsupport::WriteFile(stage / "pki" / "trusted" / name, content);
    }
    testsupport::WriteFile(g.Work() / ".env", "GATEWAY_PASSWORD=" + setup.password + "\n");
    // The trailing /. copies the contents of the stage directory, including pki/trusted, rather
    // than the directory itself.
    EXPECT_EQ(g.Prepare(systest::kFreshStart + " && mkdir -p /etc/velto-gateway && cp -a " +
                        stage.string() + "/. /etc/velto-gateway/"),
              0)
        << g.Stderr();

    // Taken after the files are in place, so they count as the baseline and only what the binary
    // does can make a difference.
    const auto before = state(g);
    setup.before();
    std::vector<int> connections;
    // Connection counts run on across cases, so the count before the start marks where this run's
    // connections begin.
    for (const auto* cc : ccs()) connections.push_back(cc->ConnectionCount());
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> args = {"check"};
    if (json) args.push_back("--json");
    g.Start("", {"PATH=/usr/bin:/bin"}, args);
    // The limit is well above the 20 seconds the test body allows, so a slow run is still measured
    // and reported as too slow.
    testsupport::WaitFor([&] { return !g.Running(); }, 60s);
    Outcome o;
    // Measured before Wait and the checks below, so it covers the process alone and not the later
    // waiting for closed connections.
    o.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    const int status = g.Wait();
    // Undone before anything is checked, so the shared PLC is whole again for the next case
    // whatever the expectations below find.
    setup.after();
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = g.Stdout();
    o.err = g.Stderr();
    // Comes after status and out are set, because the JSON branch compares the reported result
    // with the exit status.
    parse(o, json);

    // Nothing written: no settings file, node map, certificate, trust store entry or log file.
    EXPECT_EQ(state(g), before);
    // All three PLCs are looked at whichever one the settings name, so a write that went to the
    // wrong one shows as well.
    EXPECT_THAT(plc_->Writes(), testing::IsEmpty());
    EXPECT_THAT(securePlc_->Writes(), testing::IsEmpty());
    EXPECT_THAT(strictPlc_->Writes(), testing::IsEmpty());
    // The control centre saw the opening handshake and a normal close, never a message.
    for (std::size_t i = 0; i < ccs().size(); ++i) {
      peers::CcSim& cc = *ccs()[i];
      EXPECT_THAT(cc.Frames(), testing::IsEmpty());
      // Connections are numbered from 1. With 2 before the run and 3 after it, only connection 3
      // is checked; with no new connection the loop does nothing. Code 1000 is WebSocket's normal
      // closure.
      for (int c = connections[i] + 1; c <= cc.ConnectionCount(); ++c) {
        auto closed = cc.WaitForClose(c, 5s);
        EXPECT_TRUE(closed && closed->code == 1000) << "connection " << c;
      }
    }
    return o;
  }

  // The order is fixed, which lets Run match connections[i] with the i-th simulator after the
  // process has ended.
  static std::vector<peers::CcSim*> ccs() { return {cc_.get(), tlsCc_.get(), otherHostCc_.get()}; }

  // Flattens the three directories into one map. The prefix keeps equal relative paths apart and
  // shows in a failed comparison which directory changed.
  static std::map<std::string, std::string> state(const Gateway& g) {
    std::map<std::string, std::string> all;
    for (const auto& [dir, name] : {std::pair{g.Work(), "work/"}, std::pair{g.EtcUpper(), "etc/"},
                                    std::pair{g.LogUpper(), "log/"}}) {
      for (const auto& [path, entry] : testsupport::TreeState(dir)) all[name + path] = entry;
    }
    return all;
  }

  // Brings both output formats into the same "<subject>: <text>" form, so one expectation in the
  // case table serves either format.
  static void parse(Outcome& o, bool json) {
    if (json) {
      // With exceptions off, malformed output gives a discarded value instead of a throw. It is
      // reported with the full output, and the lists stay empty.
      const auto j = nlohmann::json::parse(o.out, nullptr, /*allow_exceptions=*/false);
      EXPECT_FALSE(j.is_discarded()) << o.out;
      if (j.is_discarded()) return;
      EXPECT_EQ(j["passed"], o.status == 0);
      for (const auto& c : j["checks"]) {
        const std::string line =
            c["subject"].get<std::string>() + ": " + c["text"].get<std::string>();
        if (c["status"] == "FAIL") o.fails.push_back(line);
        if (c["status"] == "warn") o.warns.push_back(line);
      }
      return;
    }
    std::istringstream lines(o.out);
    std::string line;
    bool summary = false;
    while (std::getline(lines, line)) {
      // rfind with position 0 is a prefix test. The summary line is required, so output that
      // breaks off early fails even if no FAIL line is missing.
      if (line.rfind("summary: ", 0) == 0) summary = true;
      // "<status>  <area>  <subject>: <text>", status and area padded to their columns.
      std::string rest = line.size() > 6 ? line.substr(6) : "";
      // For "FAIL  PLC   TCP: cannot reach", cutting 6 characters leaves "PLC   TCP: cannot
      // reach", and removing the area and the blanks leaves "TCP: cannot reach". After one area is
      // removed the rest starts with padding, so a second area name cannot match.
      for (const char* area : {"settings", "node map", "PLC", "control centre"}) {
        if (rest.rfind(area, 0) == 0) rest.erase(0, std::string(area).size());
      }
      rest.erase(0, rest.find_first_not_of(' '));
      if (line.rfind("FAIL  ", 0) == 0) o.fails.push_back(rest);
      if (line.rfind("warn  ", 0) == 0) o.warns.push_back(rest);
    }
    EXPECT_TRUE(summary) << o.out;
  }

  static inline std::string cannotRun_;
  static inline std::unique_ptr<peers::PlcSim> plc_, securePlc_;
  static inline std::unique_ptr<peers::CcSim> cc_, tlsCc_, otherHostCc_;
  static inline std::unique_ptr<testsupport::TempDir> certs_;
  static inline testsupport::TlsFiles good_, otherHost_;
  static inline std::string plcCertificate_, strictPlcCertificate_;
  static inline std::unique_ptr<peers::PlcSim> strictPlc_;
  static inline std::unique_ptr<testsupport::TempDir> strictPki_;
};

TEST_F(CheckSystemTest, EachFaultHasItsOwnFailLineAndNothingIsChanged) {
  // Takes the base settings by value, so the caller's map is untouched. A key already present is
  // replaced and a new one is added.
  auto with = [](std::map<std::string, std::string> s,
                 const std::map<std::string, std::string>& changes) {
    for (const auto& [k, v] : changes) s[k] = v;
    return s;
  };
  // Lives until the loop has ended, because the case of the PLC that never answers uses its port.
  testsupport::SilentListener silent;
  struct Case {
    std::string name;
    Station setup;
    bool json = false;
    // The one FAIL line expected (its subject and text contain these), none for a correct set-up.
    std::vector<std::string> fail;
    // Empty means nothing is expected about warnings; further warn lines never fail a case.
    std::string warn;  // a warn line expected to contain this
  };
  // The whole table is built before the first run, so ports and certificates are read at that
  // point, while the hooks act on the PLC only when Run calls them.
  const std::vector<Case> cases = {
      {"a correct set-up", {Plain()}, false, {}, ""},
      {"a correct set-up, as JSON", {Plain()}, true, {}, ""},
      {"a correct secured set-up, the PLC's certificate trusted",
       {Secured(), {{"plc.der", plcCertificate_}}},
       false,
       {},
       "this check used a temporary certificate made in memory"},
      {"a secured set-up before its first start",
       {Secured()},
       false,
       {},
       "server certificate: would be trusted on first use"},
      {"a node missing on the PLC",
       {Plain(),
        {},
        kPassword,
        [] { plc_->Remove(kIdTag); },
        [] { plc_->Set(kIdTag, peers::PlcValue::String("")); }},
       false,
       {R"("Authorization"."idTag": does not exist on the PLC (node map Authorization.IdTag))"},
       ""},
      {"a node of another data type",
       {Plain(),
        {},
        kPassword,
        [] { plc_->Set(kIdTag, peers::PlcValue::Int16(7)); },
        [] { plc_->Set(kIdTag, peers::PlcValue::String("")); }},
       false,
       {R"("Authorization"."idTag": is Int16 on the PLC, the gateway expects String)"},
       ""},
      {"a node the gateway writes that is read-only",
       {Plain(),
        {},
        kPassword,
        [] { plc_->SetAccess(kAuthStatus, false); },
        [] { plc_->SetAccess(kAuthStatus, true); }},
       false,
       {R"("Authorization"."requestStatus": is read-only on the PLC, the gateway writes it)"},
       ""},
      {"a wrong OPC UA password",
       {with(Secured(), {{"opcua_password", "wrong"}}), {{"plc.der", plcCertificate_}}},
       false,
       {"session: the PLC refused opcua_username \"operator\" with this opcua_password"},
       ""},
      {"a PLC that refuses the client certificate",
       {with(Secured(), {{"opcua_port", std::to_string(strictPlc_->Port())}}),
        {{"plc.der", strictPlcCertificate_}}},
       false,
       {"session: the PLC refused the gateway's client certificate"},
       ""},
      {"a PLC certificate the trust store would refuse",
       {Secured(), {{"old-plc.pem", testsupport::MakeSelfSigned("urn:old-plc").certificate}}},
       false,
       {"server certificate: would be refused: the PLC's server certificate is not trusted"},
       ""},
      {"an unreachable PLC",
       {with(Plain(), {{"opcua_port", std::to_string(testsupport::FreePort())}})},
       false,
       {"TCP: cannot reach opc.tcp://127.0.0.1:"},
       ""},
      {"a PLC that never answers",
       {with(Plain(), {{"opcua_port", std::to_string(silent.Port())}})},
       false,
       {"endpoints: error when receiving the end points"},
       ""},
      {"a wrong control-centre password (401)",
       {Plain(), {}, "wrong"},
       true,
       {"WebSocket upgrade: refused at /GW-1 with HTTP 401 Unauthorized"},
       ""},
      {"a control-centre certificate for another host",
       {with(Secured(), {{"control_centre_url", otherHostCc_->Url()},
                         {"ca_certificate", otherHost_.caCert.string()}}),
        {{"plc.der", plcCertificate_}}},
       false,
       {"TLS: the control centre's certificate is not made out for 127.0.0.1"},
       ""},
      {"tls_enabled against the URL's scheme",
       {with(Plain(), {{"tls_enabled", "true"}})},
       false,
       {"tls_enabled: tls_enabled is true but control_centre_url is not a wss:// URL"},
       ""},
      {"an unreadable CA file",
       {with(Secured(), {{"ca_certificate", "/etc/velto-gateway/missing-ca.pem"}}),
        {{"plc.der", plcCertificate_}}},
       false,
       {"ca_certificate: open /etc/velto-gateway/missing-ca.pem: no such file or directory"},
       ""},
      {"a control character in the identifier",
       {with(Plain(), {{"gateway_identifier", "GW\t1"}})},
       false,
       {"gateway_identifier: gateway_identifier holds a control character"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Run(c.setup, c.json);
    EXPECT_LT(o.took, 20s);
    EXPECT_EQ(o.status, c.fail.empty() ? 0 : 1) << o.out << o.err;
    // The exact count catches a fault that sets off a second FAIL line. It is an ASSERT because
    // the next loop indexes o.fails by the expected count; a mismatch ends the test and leaves the
    // remaining cases unrun.
    ASSERT_EQ(o.fails.size(), c.fail.size()) << o.out << o.err;
    for (std::size_t i = 0; i < c.fail.size(); ++i) EXPECT_THAT(o.fails[i], HasSubstr(c.fail[i]));
    if (!c.warn.empty()) {
      EXPECT_THAT(o.warns, testing::Contains(HasSubstr(c.warn))) << o.out;
    }
    // The secrets never show.
    EXPECT_THAT(o.out, testing::Not(HasSubstr(kPassword)));
    EXPECT_THAT(o.out, testing::Not(HasSubstr(kPlcPassword)));
  }
}

}  // namespace
