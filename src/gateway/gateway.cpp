#include "gateway/gateway.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "clouds/velto/velto_api.hpp"
#include "common/sys_error.hpp"
#include "gateway/records.hpp"
#include "gateway/system_date.hpp"
#include "tarvo/ws/client.hpp"
#include "tarvo/ws/tls_config.hpp"
#include "tarvo/ws/url.hpp"
#include "utils/logger_setup.hpp"

namespace gateway {

namespace core = tarvo::v10::core;
namespace firmware = tarvo::v10::firmware;
namespace remotetrigger = tarvo::v10::remotetrigger;

namespace {

ControlCentreRequestsContext requestsContext(const GatewayContext& ctx, const ConfigMap& config) {
  ControlCentreRequestsContext r;
  r.plc = ctx.plc;
  r.nodes = ctx.nodes;
  r.testMode = ctx.settings.TestMode;
  r.tracer = ctx.tracer;
  r.configuration = &config;
  return r;
}

ConfigMap configurationOf(const GatewayContext& ctx) {
  if (ctx.configuration) return *ctx.configuration;
  return GetDefaultConfig(ctx.settings, ctx.nodes.get());
}

// The whole content of a file (a symbolic link to it is followed: the file is only read).
common::Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::SysError("open", path, errno);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return common::SysError("read", path, err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The endpoint holds its handlers by shared_ptr; the record owns the endpoint, so it hands over
// pointers that do not own, and the endpoint never outlives the record.
template <class Handler>
std::shared_ptr<Handler> unowned(Handler* h) {
  return std::shared_ptr<Handler>(std::shared_ptr<void>(), h);
}

}  // namespace

std::shared_ptr<tarvo::v10::endpoint::VeltoGateway> setupVeltoGateway(
    const std::string& gatewayId, const configs::GlobalConfig& settings,
    common::concurrency::Loop& loop, const utils::Logger& log) {
  auto transport = tarvo::ws::NewClient(loop);
  transport->SetBasicAuth(settings.GatewayId, settings.GatewayPassword);
  if (!settings.GatewayPassword.empty()) {
    log.Warn(
        "basic authentication without TLS: gateway_password travels without encryption (set "
        "tls_enabled with a wss:// control_centre_url)");
  }
  return tarvo::v10::endpoint::NewVeltoGateway(gatewayId, nullptr, transport);
}

common::Result<std::shared_ptr<tarvo::v10::endpoint::VeltoGateway>> setupTlsVeltoGateway(
    const std::string& gatewayId, const configs::GlobalConfig& settings,
    common::concurrency::Loop& loop, const utils::Logger& log) {
  tarvo::ws::TlsConfig tls;
  GW_TRYV(tls.AddSystemRoots());

  // A trust anchor that is configured but cannot be used is an error, never a silent fallback to
  // the system roots alone; a usable one is trusted beside them.
  if (settings.CaCertificate.empty()) {
    log.Info("no ca.cert file found, will use system CA certificates");
  } else {
    auto pem = readFile(settings.CaCertificate);
    if (!pem) return common::Errorf("ca_certificate: {}", pem.error().Text());
    auto added = tls.AddRootCertificatesPem(pem.value());
    if (!added) return common::Errorf("ca_certificate: {}", added.error().Text());
    if (added.value() == 0) {
      return common::Errorf("ca_certificate: no PEM certificate in {}", settings.CaCertificate);
    }
  }

  if (!settings.ClientCertificate.empty() && !settings.ClientCertificateKey.empty()) {
    // A failed load leaves the configuration as it was: no client certificate.
    if (auto used = tls.UseClientCertificateFiles(settings.ClientCertificate,
                                                  settings.ClientCertificateKey);
        !used) {
      log.Infof("couldn't load client TLS certificate: {}", used.error().Text());
    }
  }

  auto transport = tarvo::ws::NewTLSClient(loop, std::move(tls));
  log.Infof("Setup Secured VeltoGateway with ID: {}", gatewayId);
  return tarvo::v10::endpoint::NewVeltoGateway(gatewayId, nullptr, transport);
}

common::Result<void> CheckTransportSettings(bool tlsEnabled, std::string_view csURL) {
  const std::size_t colon = csURL.find(':');
  std::string scheme(csURL.substr(0, colon == std::string_view::npos ? 0 : colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (tlsEnabled && scheme == "ws") {
    return common::Errorf("tls_enabled is true but control_centre_url is not a wss:// URL: {}",
                          csURL);
  }
  if (!tlsEnabled && scheme == "wss") {
    return common::Errorf("control_centre_url is a wss:// URL but tls_enabled is false: {}", csURL);
  }
  return common::Ok();
}

common::Result<void> CheckControlCentreURL(std::string_view gatewayId, std::string_view csURL) {
  const auto control = [](std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u < 0x20 || u == 0x7f;
    });
  };
  if (control(gatewayId)) return common::Error("gateway_identifier holds a control character");
  if (control(csURL)) return common::Error("control_centre_url holds a control character");
  // No URL yet: the connection attempts say so, as they always have.
  if (csURL.empty()) return common::Ok();
  // What the RPC client dials.
  const std::string dialled = fmt::format("{}/{}", csURL, gatewayId);
  if (auto url = tarvo::ws::ParseURL(dialled); !url) {
    return common::Errorf("control_centre_url: {}", url.error().Text());
  }
  return common::Ok();
}

common::Result<std::shared_ptr<tarvo::v10::endpoint::VeltoGateway>> NewControlCentreEndpoint(
    const std::string& gatewayId, std::string_view csURL, const configs::GlobalConfig& settings,
    common::concurrency::Loop& loop, const utils::Logger& log) {
  GW_TRYV(CheckControlCentreURL(gatewayId, csURL));
  GW_TRYV(CheckTransportSettings(settings.TlsEnabled, csURL));
  if (settings.TlsEnabled) return setupTlsVeltoGateway(gatewayId, settings, loop, log);
  log.Infof("Setup VeltoGateway with ID: {}", gatewayId);
  return setupVeltoGateway(gatewayId, settings, loop, log);
}

VeltoGatewayHandler::VeltoGatewayHandler(std::string gatewayId, std::string csURL,
                                         GatewayContext ctx)
    : gatewayId_(std::move(gatewayId)),
      csURL_(std::move(csURL)),
      ctx_(std::move(ctx)),
      log_(*ctx_.log),
      OPCUAClient(*ctx_.plc),
      configuration(configurationOf(ctx_)),
      heartbeatTicker(ctx_.timings.heartbeatInterval),
      watchDogInterval(2 * ctx_.timings.heartbeatInterval),
      statusReadTicker(ctx_.timings.statusRead),
      heartbeatInterval_(ctx_.timings.heartbeatInterval),
      lastHeartbeat_(std::chrono::steady_clock::now()),
      csTimestamp_(tarvo::v10::types::NewDateTime(std::chrono::system_clock::now())),
      connectTicker_(ctx_.timings.connectRetry),
      requests_(requestsContext(ctx_, configuration)) {
  // The record holds the endpoint and its loop from here on, and drops them in that order.
  loop_ = std::move(ctx_.loop);
  gateway_ = std::move(ctx_.gateway);
  if (!gateway_) throw std::invalid_argument("VeltoGatewayHandler: no endpoint");
  if (ctx_.nodes) bridge_.emplace(Bridge{*gateway_, OPCUAClient, *ctx_.nodes, log_});
  if (!ctx_.setDate) {
    const utils::Logger* log = &log_;
    ctx_.setDate = [log](const tarvo::v10::types::DateTime& t) {
      const char* path = std::getenv("PATH");
      return setSystemDate(t, path ? path : "", *log);
    };
  }
  DiagnosticsContext diagnostics;
  diagnostics.gatewayId = gatewayId_;
  diagnostics.settings = ctx_.settings;
  diagnostics.nodes = ctx_.nodes;
  diagnostics.logFile = ctx_.logFile;
  diagnostics.workDir = ctx_.workDir;
  if (ctx_.searchPath) {
    diagnostics.searchPath = *ctx_.searchPath;
  } else if (const char* path = std::getenv("PATH")) {
    diagnostics.searchPath = path;
  }
  diagnostics.timings = ctx_.diagnosticsTimings;
  diagnostics.log = &log_;
  diagnostics_ = std::make_unique<Diagnostics>(std::move(diagnostics), *gateway_);
}

VeltoGatewayHandler::~VeltoGatewayHandler() {
  Stop();
  // Drop the endpoint before its network loop.
  gateway_.reset();
}

void VeltoGatewayHandler::startTask(std::string_view name, std::function<void()> body) {
  common::concurrency::MutexLock lock(tasksMu_);
  if (!Wg.TryAdd(1)) return;
  tasks_.emplace_back(std::string(name), [this, body = std::move(body)] {
    body();
    Wg.Done();
  });
}

void VeltoGatewayHandler::Start() {
  gateway_->SetCoreHandler(unowned<core::VeltoGatewayHandler>(this));
  gateway_->SetFirmwareManagementHandler(unowned<firmware::VeltoGatewayHandler>(this));
  gateway_->SetRemoteTriggerHandler(unowned<remotetrigger::VeltoGatewayHandler>(this));
  startTask("watchdog", [this] { watchDog(); });
  if (ctx_.settings.TestMode) {
    log_.Info("test mode: the authorization and transaction requests of the PLC are not watched");
  } else if (!bridge_) {
    log_.Error(
        "service node map not loaded: the authorization and transaction requests of the PLC are "
        "not watched");
  } else {
    const TransactionTimings& t = ctx_.transactionTimings;
    startTask("watch-auth", [this, &t] { AuthorizationHandler(*bridge_, t); });
    startTask("watch-start", [this, &t] { StartTransactionHandler(*bridge_, t); });
    startTask("watch-stop", [this, &t] { StopTransactionReq(*bridge_, t); });
  }
  startTask("cs-connect", [this] { veltoGatewayConnect(); });
}

bool VeltoGatewayHandler::awaitFirstBoot() {
  firstConnectionKnown_.Wait();
  bool registered = false;
  {
    common::concurrency::MutexLock lock(connectionMu_);
    registered = *firstConnection_;
  }
  if (registered) startTask("heartbeat", [this] { HeartbeatReq(); });
  return registered;
}

void VeltoGatewayHandler::reportConnection(bool registered) {
  // Only the first outcome has a reader; later ones are dropped so the connect task never waits.
  {
    common::concurrency::MutexLock lock(connectionMu_);
    if (firstConnection_) return;
    firstConnection_ = registered;
  }
  firstConnectionKnown_.Close();
}

void VeltoGatewayHandler::Stop() {
  std::vector<common::concurrency::NamedThread> tasks;
  {
    common::concurrency::MutexLock lock(tasksMu_);
    if (stopped_) return;
    stopped_ = true;
    Wg.Close();
  }
  Context.request_stop();
  heartbeatTicker.Stop();
  watchDogInterval.Stop();
  statusReadTicker.Stop();
  connectTicker_.Stop();
  // Releases tasks waiting for the control centre, then the watchers' subscriptions.
  gateway_->Stop();
  if (ctx_.stopPlc) ctx_.stopPlc();
  {
    common::concurrency::MutexLock lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.Join();
  // Their waits on the endpoint have ended with it; an upload's curl is killed.
  triggers_.Stop();
  diagnostics_->Stop();
  // A connect attempt that raced the first Stop may have dialled again.
  gateway_->Stop();
  reportConnection(false);
}

void VeltoGatewayHandler::keepWatchdogAlive() {
  common::concurrency::MutexLock lock(mu_);
  lastHeartbeat_ = std::chrono::steady_clock::now();
}

std::chrono::nanoseconds VeltoGatewayHandler::HeartbeatInterval() const {
  common::concurrency::MutexLock lock(mu_);
  return heartbeatInterval_;
}

std::optional<tarvo::v10::types::DateTime> VeltoGatewayHandler::CsTimestamp() const {
  common::concurrency::MutexLock lock(mu_);
  return csTimestamp_;
}

void VeltoGatewayHandler::veltoGatewayConnect() {
  do {
    if (Context.stop_requested()) break;
    connectAttempt();
  } while (connectTicker_.Wait());
  reportConnection(false);
}

void VeltoGatewayHandler::connectAttempt() {
  if (isConnectedToCS) return;
  log_.Infof("Try connecting to Central System: {}", csURL_);
  auto started = gateway_->Start(csURL_);
  keepWatchdogAlive();
  if (!started) {
    // Shown at the default level: a control centre that cannot be reached, or a URL that can
    // never be dialled, must be visible without debug records.
    log_.Info(started.error().Text());
    return;
  }
  isConnectedToCS = true;
  log_.Infof("Connected to central system: {}", csURL_);
  if (auto boot = BootNotificationRequest(); !boot) {
    isConnectedToCS = false;
    reportConnection(false);
    return;
  }
  keepWatchdogAlive();
  reportConnection(true);
}

common::Result<void> VeltoGatewayHandler::BootNotificationRequest() {
  const std::string model = ctx_.settings.GatewayModel;
  const std::string firmware = ctx_.settings.FirmwareVersion;
  log_.Infof("Sending BootNotification-Request: {}", model);
  auto conf = gateway_->BootNotification(model, {[&](core::BootNotificationRequest& r) {
                                           r.VeltoGatewayModel = model;
                                           r.FirmwareVersion = firmware;
                                         }});
  if (!conf) {
    log_.Infof("BootNotification-Request failed: {}", conf.error().Text());
    return conf.error();
  }
  const core::BootNotificationConfirmation& c = *conf.value();
  if (c.Status != core::RegistrationStatusAccepted) return common::Errorf("not accepted");

  log_.Infof("BootNotification-Request successful: {}", BootConfirmationText(c));
  if (c.Interval == 0) {
    // A period of zero cannot drive a timer; the interval in force stays.
    log_.Warnf("BootNotification-Request: interval 0, keeping the heartbeat interval of {}",
               DurationText(HeartbeatInterval()));
  } else {
    const auto interval = c.Interval * ctx_.timings.intervalUnit;
    {
      common::concurrency::MutexLock lock(mu_);
      heartbeatInterval_ = interval;
    }
    heartbeatTicker.Reset(interval);
    watchDogInterval.Reset(2 * interval);
  }
  if (c.CurrentTime) {
    {
      common::concurrency::MutexLock lock(mu_);
      csTimestamp_ = c.CurrentTime;
    }
    if (auto set = ctx_.setDate(*c.CurrentTime); !set) {
      log_.Infof("Failed to set system date: {}", set.error().Text());
    }
  }
  return common::Ok();
}

void VeltoGatewayHandler::HeartbeatReq() {
  while (heartbeatTicker.Wait()) {
    if (!isConnectedToCS) continue;
    heartbeatOnce();
  }
}

void VeltoGatewayHandler::heartbeatOnce() {
  log_.Debugf("Sending heartbeat to centralstation to CS: {}",
              TimeText(std::chrono::system_clock::now()));
  auto conf = gateway_->Heartbeat();
  if (!conf) {
    log_.Error("Error sending heartbeat: " + conf.error().Text());
    isConnectedToCS = false;
    return;
  }
  const auto& currentTime = conf.value()->CurrentTime;
  log_.Debugf("Heartbeat received from CS: {}",
              currentTime ? currentTime->FormatTimestamp() : std::string("<nil>"));
  isConnectedToCS = true;
  // The moment of receipt on our clock; the control centre's time may be skewed.
  keepWatchdogAlive();
}

void VeltoGatewayHandler::watchDog() {
  while (watchDogInterval.Wait()) {
    if (!isConnectedToCS) continue;
    std::chrono::nanoseconds elapsed, limit;
    {
      common::concurrency::MutexLock lock(mu_);
      elapsed = std::chrono::steady_clock::now() - lastHeartbeat_;
      limit = 4 * heartbeatInterval_;
    }
    if (elapsed > limit) {
      gateway_->Stop();
      isConnectedToCS = false;
      log_.Fatalf("Connection was broken -> watchdog: no heartbeat received for {}",
                  DurationText(elapsed));
      return;  // the process has ended; a test logger lands here
    }
  }
}

common::Result<std::shared_ptr<core::CaptureProcessConfirmation>>
VeltoGatewayHandler::OnCaptureProcess(const core::CaptureProcessRequest& request) {
  return requests_.OnCaptureProcess(request);
}
common::Result<std::shared_ptr<core::ChangeConfigurationConfirmation>>
VeltoGatewayHandler::OnChangeConfiguration(const core::ChangeConfigurationRequest& request) {
  return requests_.OnChangeConfiguration(request);
}
common::Result<std::shared_ptr<core::ClearCacheConfirmation>> VeltoGatewayHandler::OnClearCache(
    const core::ClearCacheRequest& request) {
  return requests_.OnClearCache(request);
}
common::Result<std::shared_ptr<core::DataTransferConfirmation>> VeltoGatewayHandler::OnDataTransfer(
    const core::DataTransferRequest& request) {
  return requests_.OnDataTransfer(request);
}
common::Result<std::shared_ptr<core::GetConfigurationConfirmation>>
VeltoGatewayHandler::OnGetConfiguration(const core::GetConfigurationRequest& request) {
  return requests_.OnGetConfiguration(request);
}
common::Result<std::shared_ptr<core::ResetConfirmation>> VeltoGatewayHandler::OnReset(
    const core::ResetRequest& request) {
  return requests_.OnReset(request);
}

common::Result<std::shared_ptr<firmware::GetDiagnosticsConfirmation>>
VeltoGatewayHandler::OnGetDiagnostics(const firmware::GetDiagnosticsRequest& request) {
  return diagnostics_->OnGetDiagnostics(request);
}

common::Result<std::shared_ptr<firmware::UpdateFirmwareConfirmation>>
VeltoGatewayHandler::OnUpdateFirmware(const firmware::UpdateFirmwareRequest&) {
  // The same answer as for an action without a handler.
  return tarvo::v10::endpoint::UnsupportedAction(firmware::UpdateFirmwareRequest::kFeatureName);
}

common::Result<std::shared_ptr<remotetrigger::TriggerMessageConfirmation>>
VeltoGatewayHandler::OnTriggerMessage(const remotetrigger::TriggerMessageRequest& request) {
  auto entry = log_.WithField("message", "TriggerMessage");
  const std::string message = request.RequestedMessage;
  auto confirmation = std::make_shared<remotetrigger::TriggerMessageConfirmation>();
  if (message != remotetrigger::MessageTriggerBootNotification &&
      message != remotetrigger::MessageTriggerHeartbeat &&
      message != remotetrigger::MessageTriggerDiagnosticsStatusNotification &&
      message != remotetrigger::MessageTriggerFirmwareStatusNotification) {
    entry.Infof("{} requested: not implemented, the gateway has no meters or connectors of its own",
                message);
    confirmation->Status = remotetrigger::TriggerMessageStatusNotImplemented;
    return confirmation;
  }
  entry.Infof("{} requested", message);
  // Sent once the answer is out, by a thread that may wait for the control centre's answer.
  auto send = [this, message](bool written) {
    if (written) triggers_.Post([this, message](std::stop_token) { sendTriggered(message); });
  };
  if (!gateway_->AfterReply(send)) send(true);
  confirmation->Status = remotetrigger::TriggerMessageStatusAccepted;
  return confirmation;
}

void VeltoGatewayHandler::sendTriggered(const std::string& message) {
  if (message == remotetrigger::MessageTriggerBootNotification) {
    // As the connect task's boot: an answer that is not accepted leaves the gateway unregistered.
    if (BootNotificationRequest()) {
      keepWatchdogAlive();
    } else {
      isConnectedToCS = false;
    }
  } else if (message == remotetrigger::MessageTriggerHeartbeat) {
    heartbeatOnce();
  } else if (message == remotetrigger::MessageTriggerDiagnosticsStatusNotification) {
    diagnostics_->Notify(diagnostics_->Status());
  } else if (message == remotetrigger::MessageTriggerFirmwareStatusNotification) {
    // No firmware is ever downloaded or installed here.
    auto entry = log_.WithField("message", "FirmwareStatusNotification");
    if (auto sent = gateway_->FirmwareStatusNotification(std::string(firmware::FirmwareStatusIdle));
        !sent) {
      entry.Warnf("FirmwareStatusNotification {} failed: {}", firmware::FirmwareStatusIdle,
                  sent.error().Text());
    } else {
      entry.Infof("firmware status {} sent", firmware::FirmwareStatusIdle);
    }
  }
}

std::shared_ptr<VeltoGatewayHandler> InitVeltoGateway(std::string gatewayId, std::string csURL,
                                                      GatewayContext ctx) {
  auto handler =
      std::make_shared<VeltoGatewayHandler>(std::move(gatewayId), std::move(csURL), std::move(ctx));
  handler->Start();
  handler->awaitFirstBoot();
  return handler;
}

std::shared_ptr<VeltoGatewayHandler> InitVeltoGateway(const std::string& gatewayId,
                                                      const std::string& csURL,
                                                      std::shared_ptr<plc::OpcuaClient> opcuaClient,
                                                      common::concurrency::Loop& loop) {
  const configs::GlobalConfig& settings = *configs::GlobalConfigInstance;
  // Transport settings that cannot hold end the start here, before any task runs.
  auto endpoint = NewControlCentreEndpoint(gatewayId, csURL, settings, loop, utils::Log);
  if (!endpoint) {
    utils::Log.Fatal(endpoint.error().Text());
    return nullptr;
  }
  // One uploader for the process; it lives as long as the process.
  static clouds::velto::VeltoApi velto(clouds::velto::ApiSettings::From(settings), utils::Log,
                                       clouds::velto::UploadTimings{}, utils::HttpPoster(loop));
  GatewayContext ctx;
  ctx.settings = settings;
  ctx.gateway = std::move(endpoint).value();
  ctx.nodes = configs::ServiceConfigInstance;
  ctx.plc = opcuaClient.get();
  ctx.stopPlc = [opcuaClient] { opcuaClient->Stop(); };
  ctx.tracer = &velto;
  ctx.log = &utils::Log;
  ctx.logFile = utils::ProcessLogFile();
  return InitVeltoGateway(gatewayId, csURL, std::move(ctx));
}

}  // namespace gateway
