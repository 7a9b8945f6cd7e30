#pragma once
// The gateway's connection to the control centre. InitVeltoGateway builds the endpoint over a
// plain or TLS WebSocket transport, makes the handler record, registers it for the Core profile
// and starts the tasks, each counted in Wg:
//
//   watchdog      every 2 x heartbeat interval: more than 4 intervals without a sign of life
//                 while connected stops the endpoint and ends the process (fatal record)
//   3 watchers    the PLC's authorization, start and stop requests (transactions.hpp), each on a
//                 thread of its own
//   connect       at once and every 15 s while not registered: Start, then BootNotification
//   heartbeat     (after an accepted first boot) every heartbeat interval while registered
//
// The watchdog, connect and heartbeat tasks wait for their ticks as timers on the network loop.
// The watchdog's check runs there; a connect attempt and a heartbeat wait for the control centre,
// so their ticks hand them to the record's one thread for the link ("cs-link"), one at a time (a
// tick that comes while the thread is busy is not made up for). The watchdog's end of the process
// runs on a thread of its own ("watchdog"), made when it fires.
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
// restarts both timers and sets the system clock. The first boot attempt decides whether the
// heartbeat task starts; InitVeltoGateway returns once it has ended.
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
#include <vector>

#include "clouds/velto/trace.hpp"
#include "common/clock.hpp"
#include "common/concurrency/cond_var.hpp"
#include "common/concurrency/life_signs.hpp"
#include "common/concurrency/loop.hpp"
#include "common/concurrency/loop_timer.hpp"
#include "common/concurrency/mutex.hpp"
#include "common/concurrency/on_demand_thread.hpp"
#include "common/concurrency/signal.hpp"
#include "common/concurrency/thread.hpp"
#include "common/concurrency/wait_group.hpp"
#include "common/result.hpp"
#include "configs/service_config.hpp"
#include "configs/settings.hpp"
#include "gateway/config_map.hpp"
#include "gateway/control_centre_requests.hpp"
#include "gateway/diagnostics.hpp"
#include "gateway/status_board.hpp"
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
  // Stops the PLC client (no more data changes for the watchers); Stop calls it before it stops
  // the watchers.
  std::function<void()> stopPlc;
  // The endpoint (required; the process makes it with NewControlCentreEndpoint).
  std::shared_ptr<tarvo::v10::endpoint::VeltoGateway> gateway;
  // The network loop the record's timers run on (required); it outlives the record.
  common::concurrency::Loop* loop = nullptr;
  // Where the services record trace points; null records none.
  clouds::velto::Tracer* tracer = nullptr;
  // Where the records go (required).
  const utils::Logger* log = nullptr;
  // The simulated gate of test mode; null: one of the request handlers' own.
  substrate_delivery::TestModeState* testState = nullptr;
  // Reports a service failure to the error-tracking service; empty: nothing is reported.
  std::function<void(const common::Error&)> reportError;
  // The figures of the status line: registration, heartbeats, requests served; null: none.
  StatusBoard* status = nullptr;
  // Where the record's threads show their life (the link's thread busy while it connects or
  // waits for a heartbeat, the watchers while they serve); null: nowhere.
  common::concurrency::LifeSigns* lifeSigns = nullptr;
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
  // Takes the context's endpoint; starts nothing.
  VeltoGatewayHandler(std::string gatewayId, std::string csURL, GatewayContext ctx);
  // Stop().
  ~VeltoGatewayHandler() override;
  VeltoGatewayHandler(const VeltoGatewayHandler&) = delete;
  VeltoGatewayHandler& operator=(const VeltoGatewayHandler&) = delete;

  // Registers the record as handler of the Core, FirmwareManagement and RemoteTrigger profiles
  // and starts watchdog, watchers and connect task; the connect task's first attempt comes at
  // once. When the first attempt registers the gateway, the heartbeat task starts.
  void Start();
  // Waits for the outcome of the first boot attempt: true when it registered the gateway. False
  // also when stopped before.
  bool awaitFirstBoot();
  // Ends every task, stops the endpoint and (through the context) the PLC client, and joins the
  // threads. Idempotent.
  void Stop();

  // The tasks' steps: one watchdog check (on the loop), one connect attempt and one heartbeat (on
  // the link's thread).
  void watchDog();
  void connectAttempt();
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
  // What the link's thread is asked to do.
  enum class LinkJob { kNone, kConnect, kHeartbeat };

  void reportConnection(bool registered);
  // Counts a task in Wg; false once stopped.
  bool addTask();
  // Asks the link's thread for `job`; a job already asked for and not begun counts once.
  void due(LinkJob job) GW_EXCLUDES(linkMu_);
  // The link's thread: the connect attempts and heartbeats, one at a time.
  void linkTask() GW_EXCLUDES(linkMu_);
  // How long one connect attempt or heartbeat may take before the link's thread counts as hung:
  // the dial and handshake, the answer's time-out, and as long as the watchdog lets a silent
  // control centre be.
  std::chrono::nanoseconds linkHungAfter() const;
  // One heartbeat and what its answer sets.
  void heartbeatOnce();
  // Sends the message a TriggerMessage asked for.
  void sendTriggered(const std::string& message);

  const std::string gatewayId_;
  const std::string csURL_;
  GatewayContext ctx_;
  const utils::Logger& log_;
  common::concurrency::Loop& loop_;
  std::shared_ptr<tarvo::v10::endpoint::VeltoGateway> gateway_;

 public:
  // The record's fields.
  plc::NodeAccess& OPCUAClient;
  const tarvo::v10::core::VeltoGatewayStatus status{"Available"};
  const tarvo::v10::core::VeltoGatewayErrorCode errorCode{"NoError"};
  const ConfigMap configuration;
  std::atomic<bool> isConnectedToCS{false};
  common::concurrency::LoopTimer heartbeatTicker;
  common::concurrency::LoopTimer watchDogInterval;
  // Counts the running tasks; closed by Stop, so that no task starts behind it.
  common::concurrency::WaitGroup Wg;
  // Requested by Stop only; the production process never stops.
  std::stop_source Context;

 private:
  mutable common::concurrency::Mutex mu_;
  std::chrono::nanoseconds heartbeatInterval_ GW_GUARDED_BY(mu_);
  common::SteadyClock::time_point lastHeartbeat_ GW_GUARDED_BY(mu_);
  std::optional<tarvo::v10::types::DateTime> csTimestamp_ GW_GUARDED_BY(mu_);

  common::concurrency::LoopTimer connectTicker_;
  // Only with a loaded node map.
  std::optional<Bridge> bridge_;
  ControlCentreRequests requests_;

  // The outcome of the first connect attempt: the first report wins, later ones are dropped.
  common::concurrency::Mutex connectionMu_;
  std::optional<bool> firstConnection_ GW_GUARDED_BY(connectionMu_);
  common::concurrency::Signal firstConnectionKnown_;

  common::concurrency::Mutex tasksMu_;
  bool stopped_ GW_GUARDED_BY(tasksMu_) = false;
  int tasks_ GW_GUARDED_BY(tasksMu_) = 0;
  std::vector<std::unique_ptr<RequestWatcher>> watchers_ GW_GUARDED_BY(tasksMu_);

  // The jobs asked of the link's thread.
  common::concurrency::Mutex linkMu_;
  common::concurrency::CondVar linkWake_;
  bool connectDue_ GW_GUARDED_BY(linkMu_) = false;
  bool heartbeatDue_ GW_GUARDED_BY(linkMu_) = false;
  bool linkStopped_ GW_GUARDED_BY(linkMu_) = false;
  std::shared_ptr<common::concurrency::LifeSigns::Task> linkLife_;
  common::concurrency::NamedThread link_;
  // The watchdog's end of the process, off the loop: it stops the endpoint, which waits for the
  // loop.
  common::concurrency::OnDemandThread watchdogEnd_{"watchdog"};
  std::atomic<bool> watchdogFired_{false};

  // Sends through the endpoint; made once the record holds it.
  std::unique_ptr<Diagnostics> diagnostics_;
  // Triggered messages, sent after the TriggerMessage answer.
  common::concurrency::OnDemandThread triggers_{"cc-trigger"};
};

// Makes the record, starts it and waits for the first boot attempt.
std::shared_ptr<VeltoGatewayHandler> InitVeltoGateway(std::string gatewayId, std::string csURL,
                                                      GatewayContext ctx);

}  // namespace gateway
