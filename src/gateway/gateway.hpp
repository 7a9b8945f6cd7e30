#pragma once
// The gateway's connection to the control centre. InitVeltoGateway builds the endpoint over a
// plain or TLS WebSocket transport, makes the handler record, registers it for the Core profile
// and starts the tasks, each counted in Wg:
//
//   watchdog      every 2 x heartbeat interval: more than 4 intervals without a sign of life
//                 while connected stops the endpoint and ends the process (fatal record)
//   3 watchers    the PLC's authorization, start and stop requests (transactions.hpp)
//   connect       at once and every 15 s while not registered: Start, then BootNotification
//   heartbeat     (after an accepted first boot) every heartbeat interval while registered
//
// Besides the Core profile the record serves GetDiagnostics (diagnostics.hpp: an upload on a
// thread of its own while it runs) and TriggerMessage: BootNotification, Heartbeat and the two
// status notifications are answered "Accepted" and sent once that answer is out, by a thread that
// lives only while triggered messages are being sent ("cc-trigger"), through the same code as the
// connect and heartbeat tasks; MeterValues and StatusNotification are "NotImplemented" (the
// gateway has no meters or connectors of its own). UpdateFirmware is answered NotSupported, as an
// action without a handler is.
//
// An accepted boot sets the heartbeat interval from its confirmation (0 keeps the current one),
// restarts both timers and sets the system clock. InitVeltoGateway returns once the first boot
// attempt has ended; the process then waits on Wg for ever.
//
// The watchdog measures the control centre's silence on the local steady clock: a sign of life is
// the moment an answer arrived here, never the control centre's own clock, so neither a skewed
// peer clock nor the clock setting of a boot can fire or blind it.
//
// Thread-safety: the shared fields are atomic or under the record's lock; the Core operations are
// called by the endpoint's reading thread; Stop and the destructor from any thread except the
// record's own tasks and handlers.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clouds/velto/trace.hpp"
#include "common/concurrency/loop.hpp"
#include "common/concurrency/mutex.hpp"
#include "common/concurrency/signal.hpp"
#include "common/concurrency/thread.hpp"
#include "common/concurrency/ticker.hpp"
#include "common/concurrency/wait_group.hpp"
#include "common/result.hpp"
#include "configs/service_config.hpp"
#include "configs/settings.hpp"
#include "gateway/config_map.hpp"
#include "gateway/control_centre_requests.hpp"
#include "gateway/diagnostics.hpp"
#include "gateway/transactions.hpp"
#include "plc/node_access.hpp"
#include "plc/opcua_client.hpp"
#include "tarvo/v10/core/handler.hpp"
#include "tarvo/v10/endpoint/velto_gateway.hpp"
#include "tarvo/v10/firmware/handler.hpp"
#include "tarvo/v10/remotetrigger/handler.hpp"
#include "utils/logger.hpp"

namespace gateway {

struct LifecycleTimings {
  // Heartbeat period until the first accepted boot; the watchdog checks every two of them and
  // allows four.
  std::chrono::nanoseconds heartbeatInterval = std::chrono::seconds(5);
  std::chrono::nanoseconds connectRetry = std::chrono::seconds(15);
  std::chrono::nanoseconds statusRead = std::chrono::seconds(30);
  // What one unit of a boot confirmation's interval stands for.
  std::chrono::nanoseconds intervalUnit = std::chrono::seconds(1);
};

// Sets the system clock to the control centre's time.
using DateSetter = std::function<common::Result<void>(const tarvo::v10::types::DateTime&)>;

struct GatewayContext {
  configs::GlobalConfig settings;
  // The node map; null when it failed to load (the watchers then do not start).
  std::shared_ptr<const configs::SubstrateDeliveryServiceConfig> nodes;
  plc::NodeAccess* plc = nullptr;
  // Ends the PLC client's MonitorNode calls; Stop calls it before joining the watchers.
  std::function<void()> stopPlc;
  // The endpoint (required; the process makes it with NewControlCentreEndpoint).
  std::shared_ptr<tarvo::v10::endpoint::VeltoGateway> gateway;
  // The network loop the endpoint's transport runs on, if the record is to keep it (tests):
  // released after the endpoint. The process's loop is made in main and outlives the record.
  std::shared_ptr<common::concurrency::Loop> loop;
  clouds::velto::Tracer* tracer = nullptr;
  const utils::Logger* log = &utils::Log;
  LifecycleTimings timings;
  // The request watchers' timings (the re-read of their request-status nodes).
  TransactionTimings transactionTimings;
  // Null: "date" found on the search path of the environment at the time of the call.
  DateSetter setDate;
  // Null: GetDefaultConfig of the settings and node map.
  std::optional<ConfigMap> configuration;
  // What GetDiagnostics sends and where it builds the archive; empty logFile: there is none.
  std::filesystem::path logFile;
  std::filesystem::path workDir = ".";
  // Where curl is looked for; null: PATH of the environment when the record is made.
  std::optional<std::string> searchPath;
  DiagnosticsTimings diagnosticsTimings;
};

class VeltoGatewayHandler final : public tarvo::v10::core::VeltoGatewayHandler,
                                  public tarvo::v10::firmware::VeltoGatewayHandler,
                                  public tarvo::v10::remotetrigger::VeltoGatewayHandler {
 public:
  // Takes the context's endpoint (and loop); starts nothing.
  VeltoGatewayHandler(std::string gatewayId, std::string csURL, GatewayContext ctx);
  // Stop().
  ~VeltoGatewayHandler() override;
  VeltoGatewayHandler(const VeltoGatewayHandler&) = delete;
  VeltoGatewayHandler& operator=(const VeltoGatewayHandler&) = delete;

  // Registers the record as handler of the Core, FirmwareManagement and RemoteTrigger profiles
  // and starts watchdog, watchers and connect task.
  void Start();
  // Waits for the outcome of the first boot attempt; when it registered the gateway, starts the
  // heartbeat task. False also when stopped before.
  bool awaitFirstBoot();
  // Ends every task, stops the endpoint and (through the context) the PLC client's watches, and
  // joins the threads. Idempotent.
  void Stop();

  // Task bodies; each returns once stopped.
  void watchDog();
  void veltoGatewayConnect();
  void HeartbeatReq();
  // One boot notification and what an accepted one sets.
  common::Result<void> BootNotificationRequest();
  // The control centre has shown a sign of life now.
  void keepWatchdogAlive();

  tarvo::v10::endpoint::VeltoGateway& Gateway() { return *gateway_; }
  std::chrono::nanoseconds HeartbeatInterval() const;
  std::optional<tarvo::v10::types::DateTime> CsTimestamp() const;

  // Core profile: forwarded to the control centre request handlers (ControlCentreRequests).
  common::Result<std::shared_ptr<tarvo::v10::core::CaptureProcessConfirmation>> OnCaptureProcess(
      const tarvo::v10::core::CaptureProcessRequest& request) override;
  common::Result<std::shared_ptr<tarvo::v10::core::ChangeConfigurationConfirmation>>
  OnChangeConfiguration(const tarvo::v10::core::ChangeConfigurationRequest& request) override;
  common::Result<std::shared_ptr<tarvo::v10::core::ClearCacheConfirmation>> OnClearCache(
      const tarvo::v10::core::ClearCacheRequest& request) override;
  common::Result<std::shared_ptr<tarvo::v10::core::DataTransferConfirmation>> OnDataTransfer(
      const tarvo::v10::core::DataTransferRequest& request) override;
  common::Result<std::shared_ptr<tarvo::v10::core::GetConfigurationConfirmation>>
  OnGetConfiguration(const tarvo::v10::core::GetConfigurationRequest& request) override;
  common::Result<std::shared_ptr<tarvo::v10::core::ResetConfirmation>> OnReset(
      const tarvo::v10::core::ResetRequest& request) override;

  // FirmwareManagement: GetDiagnostics (Diagnostics); UpdateFirmware is not supported.
  common::Result<std::shared_ptr<tarvo::v10::firmware::GetDiagnosticsConfirmation>>
  OnGetDiagnostics(const tarvo::v10::firmware::GetDiagnosticsRequest& request) override;
  common::Result<std::shared_ptr<tarvo::v10::firmware::UpdateFirmwareConfirmation>>
  OnUpdateFirmware(const tarvo::v10::firmware::UpdateFirmwareRequest& request) override;
  // RemoteTrigger.
  common::Result<std::shared_ptr<tarvo::v10::remotetrigger::TriggerMessageConfirmation>>
  OnTriggerMessage(const tarvo::v10::remotetrigger::TriggerMessageRequest& request) override;

 private:
  void reportConnection(bool registered);
  // Starts a task on a thread named `name`, counted in Wg; nothing once stopped.
  void startTask(std::string_view name, std::function<void()> body);
  void connectAttempt();
  // One heartbeat and what its answer sets.
  void heartbeatOnce();
  // Sends the message a TriggerMessage asked for.
  void sendTriggered(const std::string& message);

  const std::string gatewayId_;
  const std::string csURL_;
  GatewayContext ctx_;
  const utils::Logger& log_;
  // Declared before the endpoint: the endpoint's transport runs on it and must go first.
  std::shared_ptr<common::concurrency::Loop> loop_;
  std::shared_ptr<tarvo::v10::endpoint::VeltoGateway> gateway_;

 public:
  // The record's fields.
  plc::NodeAccess& OPCUAClient;
  const tarvo::v10::core::VeltoGatewayStatus status{"Available"};
  const tarvo::v10::core::VeltoGatewayErrorCode errorCode{"NoError"};
  const ConfigMap configuration;
  std::atomic<bool> isConnectedToCS{false};
  common::concurrency::Ticker heartbeatTicker;
  common::concurrency::Ticker watchDogInterval;
  common::concurrency::Ticker statusReadTicker;
  // Counts the running tasks; closed by Stop, so that no task starts behind it.
  common::concurrency::WaitGroup Wg;
  // Requested by Stop only; the production process never stops.
  std::stop_source Context;

 private:
  mutable common::concurrency::Mutex mu_;
  std::chrono::nanoseconds heartbeatInterval_ GW_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point lastHeartbeat_ GW_GUARDED_BY(mu_);
  std::optional<tarvo::v10::types::DateTime> csTimestamp_ GW_GUARDED_BY(mu_);

  common::concurrency::Ticker connectTicker_;
  // Only with a loaded node map.
  std::optional<Bridge> bridge_;
  ControlCentreRequests requests_;

  // The outcome of the first connect attempt: the first report wins, later ones are dropped.
  common::concurrency::Mutex connectionMu_;
  std::optional<bool> firstConnection_ GW_GUARDED_BY(connectionMu_);
  common::concurrency::Signal firstConnectionKnown_;

  common::concurrency::Mutex tasksMu_;
  bool stopped_ GW_GUARDED_BY(tasksMu_) = false;
  std::vector<common::concurrency::NamedThread> tasks_ GW_GUARDED_BY(tasksMu_);

  // Sends through the endpoint; made once the record holds it.
  std::unique_ptr<Diagnostics> diagnostics_;
  // Triggered messages, sent after the TriggerMessage answer.
  common::concurrency::OnDemandThread triggers_{"cc-trigger"};
};

// The endpoints: plain with basic credentials gateway_identifier/gateway_password (a warning
// record when there is a password, which then travels without encryption), or TLS with the
// system's roots, ca_certificate beside them and the optional client certificate, without
// credentials. TLS fails when the system roots cannot be loaded, or when ca_certificate is set
// but cannot be read or holds no PEM certificate.
std::shared_ptr<tarvo::v10::endpoint::VeltoGateway> setupVeltoGateway(
    const std::string& gatewayId, const configs::GlobalConfig& settings,
    common::concurrency::Loop& loop, const utils::Logger& log);
common::Result<std::shared_ptr<tarvo::v10::endpoint::VeltoGateway>> setupTlsVeltoGateway(
    const std::string& gatewayId, const configs::GlobalConfig& settings,
    common::concurrency::Loop& loop, const utils::Logger& log);

// tls_enabled and the scheme of the control centre's URL must agree: set with ws://, or clear
// with wss://, is an error naming both settings. Other schemes are CheckControlCentreURL's.
common::Result<void> CheckTransportSettings(bool tlsEnabled, std::string_view csURL);

// gateway_identifier and control_centre_url as the transport will dial them: neither holds a
// control character, and `csURL` + "/" + `gatewayId` is a URL the transport parses. An error names
// the setting. An empty control_centre_url is left to the connection attempts, which report it.
common::Result<void> CheckControlCentreURL(std::string_view gatewayId, std::string_view csURL);

// The endpoint for `csURL` as the settings describe it: CheckControlCentreURL and
// CheckTransportSettings, then TLS when tls_enabled is set, plain otherwise. The process ends its
// start with a fatal record on error.
common::Result<std::shared_ptr<tarvo::v10::endpoint::VeltoGateway>> NewControlCentreEndpoint(
    const std::string& gatewayId, std::string_view csURL, const configs::GlobalConfig& settings,
    common::concurrency::Loop& loop, const utils::Logger& log);

// Makes the record, starts it and waits for the first boot attempt.
std::shared_ptr<VeltoGatewayHandler> InitVeltoGateway(std::string gatewayId, std::string csURL,
                                                      GatewayContext ctx);
// Start-up step of the process: the endpoint from NewControlCentreEndpoint on the process's
// network loop (a fatal record when that fails), the context from GlobalConfigInstance,
// ServiceConfigInstance and the process logger; traces through one process-wide uploader on that
// loop.
std::shared_ptr<VeltoGatewayHandler> InitVeltoGateway(const std::string& gatewayId,
                                                      const std::string& csURL,
                                                      std::shared_ptr<plc::OpcuaClient> opcuaClient,
                                                      common::concurrency::Loop& loop);

}  // namespace gateway
