/*
 * Turns an OpcuaSetup into a connected OpcuaClient. NewOpcuaClient fills the client settings, asks
 * the server for its endpoints, builds either anonymous options or those of securedOptions,
 * prepares the monitor subscription and only then connects. The secured path picks an endpoint,
 * renews the certificate pair on disk when it no longer serves, and loads it. A step that ends the
 * start leaves a fatal record and hands back nullopt or nullptr, so its caller adds no second
 * record.
 */
#include "plc/client_setup.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/clock.hpp"
#include "opcua/crypto.hpp"
#include "opcua/endpoints.hpp"
#include "opcua/services.hpp"
#include "plc/certificate.hpp"
#include "plc/trust_store.hpp"

namespace plc {
namespace {

constexpr const char* kCertFile = "cert.pem";
constexpr const char* kKeyFile = "key.pem";
constexpr int kRsaBits = 2048;

// Dereferences setup.log unchecked, so NewOpcuaClient must have refused a null logger first.
opcua::ClientSettings clientSettings(const OpcuaSetup& setup) {
  opcua::ClientSettings s;
  s.applicationUri = std::string(kApplicationUri);
  s.productUri = std::string(kProductUri);
  s.applicationName = std::string(kApplicationName);
  s.locales = {"en-us"};
  s.sessionTimeout = std::chrono::minutes(20);
  // 3600000 ms is one hour, three times the 20-minute session timeout.
  s.channelLifetimeMs = 3600000;
  s.timings = setup.clientTimings;
  s.firstClientHandle = 101;
  // The connector and the delivering thread, with the client's own limits: the handlers of
  // MonitorNode only hand the change over.
  s.lifeSigns.signs = setup.lifeSigns;
  s.onSubscriptionError = NodeMonitor::ErrorHandler(*setup.log);
  // The lambda keeps a reference to the logger, not a copy, so the logger must outlive the client
  // that holds these settings.
  s.onSubscriptionNotice = [&log = *setup.log](uint32_t subscriptionId, const std::string& notice) {
    log.Infof("notice: sub={} {}", subscriptionId, notice);
  };
  if (setup.settings.OpcuaTlsEnabled) {
    // Shared ownership keeps the store alive inside the callback after this function returns.
    // Without TLS no store is made and no callback is set.
    auto store = std::make_shared<TrustStore>(
        !setup.pkiDir.empty()
            ? setup.pkiDir
            : (setup.workDir.empty() ? std::filesystem::path("pki") : setup.workDir / "pki"),
        *setup.log);
    s.verifyServerCertificate = [store](const opcua::ServerCertificateCheck& check) {
      return store->Verify(check);
    };
  }
  return s;
}

void logEndpoints(utils::Logger& log, const std::vector<opcua::EndpointDescription>& endpoints) {
  for (const auto& e : endpoints) {
    log.Debugf("Endpoint URL: {}\n", e.endpointUrl);
    log.Debugf("Security Mode: {}\n", opcua::ToString(e.securityMode));
    log.Debugf("Security Policy URI: {}\n", e.securityPolicyUri);
    log.Debug("-----");
  }
}

// An empty workDir gives the bare name, relative to the working directory: "data" gives
// data/cert.pem, an empty path gives cert.pem.
std::filesystem::path inWorkDir(const std::filesystem::path& workDir, const char* name) {
  return workDir.empty() ? std::filesystem::path(name) : workDir / name;
}

// The options of the secured connection; nullopt after a fatal record.
std::optional<opcua::ConnectOptions> securedOptions(
    const std::string& endpointUrl, const std::vector<opcua::EndpointDescription>& endpoints,
    const OpcuaSetup& setup) {
  utils::Logger& log = *setup.log;
  auto chosen = opcua::SelectEndpoint(endpoints);
  if (!chosen) {
    log.Fatal(chosen.error().Text());
    return std::nullopt;
  }
  const opcua::EndpointDescription& endpoint = chosen.value();
  log.Infof("*{} {}", endpoint.securityPolicyUri, opcua::ToString(endpoint.securityMode));

  opcua::ConnectOptions options;
  options.endpointUrl = endpointUrl;
  options.identity =
      opcua::UserNameIdentity{"", setup.settings.OpcuaUsername, setup.settings.OpcuaPassword, ""};
  opcua::ApplyEndpointSecurity(options, endpoint);

  const auto certFile = inWorkDir(setup.workDir, kCertFile);
  const auto keyFile = inWorkDir(setup.workDir, kKeyFile);
  // Kept across starts while they serve: a PLC that lists the client certificates it accepts
  // must not meet a new one after every restart.
  const auto reuse = ClientCertificateReuse(setup.workDir, common::SystemClock::now());
  if (!reuse.reuse) {
    log.Infof("making a new client certificate: {}", reuse.reason);
    // kApplicationUri goes in as the host, so it becomes the URI entry that CheckCertificateReuse
    // compares at the next start; a different value here would mean a new certificate at every
    // start. A key file that cannot be opened does not count as a failure here and shows up when
    // the pair is loaded.
    if (!generate_cert(kApplicationUri, kRsaBits, certFile, keyFile, log)) return std::nullopt;
  }
  log.Infof("Loading cert/key from {}/{}", certFile.string(), keyFile.string());
  auto loaded = opcua::LoadCertificateAndKey(certFile, keyFile);
  if (loaded) {
    options.clientCertificate = loaded.value();
  } else if (const auto* kind = loaded.error().As<opcua::CertificateLoadError>();
             kind != nullptr && *kind == opcua::CertificateLoadError::NotRsa) {
    // Only a key of the wrong kind ends the start; other load errors are logged below, and the
    // options are returned without a client certificate set here.
    log.Fatal("Invalid private key");
    return std::nullopt;
  } else {
    log.Infof("Failed to load certificate: {}", loaded.error().Text());
  }
  return options;
}

}  // namespace

CertificateReuse ClientCertificateReuse(const std::filesystem::path& workDir,
                                        common::SystemClock::time_point now) {
  return CheckCertificateReuse(inWorkDir(workDir, kCertFile), inWorkDir(workDir, kKeyFile),
                               kApplicationUri, now);
}

std::string OpcuaEndpointUrl(const configs::GlobalConfig& settings) {
  return "opc.tcp://" + settings.OpcuaIpAddress + ":" + settings.OpcuaPort;
}

std::shared_ptr<OpcuaClient> NewOpcuaClient(const std::string& endpointUrl,
                                            const OpcuaSetup& setup) {
  if (setup.log == nullptr) throw std::invalid_argument("NewOpcuaClient: no logger");
  if (setup.loop == nullptr) throw std::invalid_argument("NewOpcuaClient: no network loop");
  utils::Logger& log = *setup.log;
  // Test mode returns before any network traffic, yet after the two checks above, so it too needs
  // a logger and a loop.
  if (setup.settings.TestMode) return std::make_shared<OpcuaClient>(log);

  // Made before the client because its state handler goes into the settings; the same object is
  // later handed to OpcuaClient, so both work on one registry of callbacks.
  auto link = std::make_shared<LinkEvents>();
  opcua::ClientSettings settings = clientSettings(setup);
  settings.onStateChange = LinkStateHandler(link, setup.onLinkChange);
  auto client = std::make_unique<opcua::Client>(*setup.loop, settings);
  auto endpoints = client->GetEndpoints(endpointUrl);
  if (!endpoints) {
    log.Fatalf("error when receiving the end points: {}", endpoints.error().Text());
    return nullptr;
  }
  logEndpoints(log, endpoints.value());

  // Unsecured defaults, replaced as a whole by the secured options when TLS is on.
  opcua::ConnectOptions options;
  options.endpointUrl = endpointUrl;
  options.securityPolicyUri = std::string(opcua::kSecurityPolicyNoneUri);
  options.securityMode = opcua::MessageSecurityMode::None;
  options.identity = opcua::AnonymousIdentity{};
  if (setup.settings.OpcuaTlsEnabled) {
    auto secured = securedOptions(endpointUrl, endpoints.value(), setup);
    if (!secured) return nullptr;
    options = std::move(*secured);
  }

  auto monitor = createMonitorSubscription(*client, log, setup.timings);
  log.Debugf("trying to connect to {}", endpointUrl);
  if (auto connected = client->Connect(options); !connected) {
    log.Fatalf("error in opcua client connecting :{}", connected.error().Text());
    return nullptr;
  }
  log.Info("OPCUA connected");
  return std::make_shared<OpcuaClient>(std::move(client), std::move(monitor), *setup.loop, log,
                                       setup.timings, std::move(link), setup.lifeSigns);
}

// For example, conf/nodes.json gives conf/pki, while a bare nodes.json has no parent path and
// gives pki.
std::filesystem::path TrustStoreBeside(const std::filesystem::path& nodeMapPath) {
  return nodeMapPath.has_parent_path() ? nodeMapPath.parent_path() / "pki"
                                       : std::filesystem::path("pki");
}

}  // namespace plc
