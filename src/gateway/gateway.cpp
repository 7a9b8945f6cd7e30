/*
 * Keeps one gateway registered with the control centre, sends its heartbeats and answers the
 * requests that come back. Timers on the network loop mostly just set flags through due; the
 * cs-link thread picks the flags up and makes the calls that wait for an answer. isConnectedToCS
 * steers the cycle: a failed boot or heartbeat clears it, and the next connect tick then dials and
 * boots again. While it is set, a watchdog ends the process after too long a silence. Start
 * follows construction, and Stop takes down timers, endpoint, threads and watchers in an order
 * that matters.
 */
#include "gateway/gateway.hpp"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "common/clock.hpp"
#include "gateway/records.hpp"
#include "gateway/system_date.hpp"

namespace gateway {

namespace core = tarvo::v10::core;
namespace firmware = tarvo::v10::firmware;
namespace remotetrigger = tarvo::v10::remotetrigger;

namespace {

// The result keeps the address of `config`, so that map must outlive whatever is built from the
// result. The constructor passes its own `configuration` member.
ControlCentreRequestsContext requestsContext(const GatewayContext& ctx, const ConfigMap& config) {
  ControlCentreRequestsContext r;
  r.plc = ctx.plc;
  r.nodes = ctx.nodes;
  r.testMode = ctx.settings.TestMode;
  r.tracer = ctx.tracer;
  r.configuration = &config;
  r.log = ctx.log;
  r.testState = ctx.testState;
  r.reportError = ctx.reportError;
  return r;
}

// A missing loop throws out of the constructor's initializer list, so no half-built handler
// remains. The timers are built on the returned reference, so the loop must outlive them.
common::concurrency::Loop& loopOf(const GatewayContext& ctx) {
  if (ctx.loop == nullptr) throw std::invalid_argument("VeltoGatewayHandler: no network loop");
  return *ctx.loop;
}

const utils::Logger& logOf(const GatewayContext& ctx) {
  if (ctx.log == nullptr) throw std::invalid_argument("VeltoGatewayHandler: no logger");
  return *ctx.log;
}

// A configuration in the context replaces the defaults as a whole; the two are not merged.
ConfigMap configurationOf(const GatewayContext& ctx) {
  if (ctx.configuration) return *ctx.configuration;
  return GetDefaultConfig(ctx.settings, ctx.nodes.get());
}

// The endpoint holds its handlers by shared_ptr; the record owns the endpoint, so it hands over
// pointers that do not own, and the endpoint never outlives the record.
template <class Handler>
std::shared_ptr<Handler> unowned(Handler* h) {
  // The aliasing constructor with an empty owner: get() returns h, but there is no reference
  // count, so dropping the last copy deletes nothing and a weak_ptr made from it is already
  // expired.
  return std::shared_ptr<Handler>(std::shared_ptr<void>(), h);
}

}  // namespace

VeltoGatewayHandler::VeltoGatewayHandler(std::string gatewayId, std::string csURL,
                                         GatewayContext ctx)
    : gatewayId_(std::move(gatewayId)),
      csURL_(std::move(csURL)),
      ctx_(std::move(ctx)),
      log_(logOf(ctx_)),
      loop_(loopOf(ctx_)),
      gateway_(std::move(ctx_.gateway)),
      OPCUAClient(*ctx_.plc),
      configuration(configurationOf(ctx_)),
      heartbeatTicker(loop_, ctx_.timings.heartbeatInterval, [this] { due(LinkJob::kHeartbeat); }),
      watchDogInterval(loop_, 2 * ctx_.timings.heartbeatInterval, [this] { watchDog(); }),
      heartbeatInterval_(ctx_.timings.heartbeatInterval),
      lastHeartbeat_(common::SteadyClock::now()),
      csTimestamp_(tarvo::v10::types::NewDateTime(common::SystemClock::now())),
      connectTicker_(loop_, ctx_.timings.connectRetry, [this] { due(LinkJob::kConnect); }),
      requests_(requestsContext(ctx_, configuration)) {
  // The endpoint has been moved out of ctx_, so gateway_ is the one to use from here on. The check
  // must precede the bridge and the diagnostics, which both dereference it.
  if (!gateway_) throw std::invalid_argument("VeltoGatewayHandler: no endpoint");
  // Without a node map bridge_ stays empty, and Start then leaves the PLC's requests unwatched.
  if (ctx_.nodes) {
    bridge_.emplace(Bridge{*gateway_, OPCUAClient, *ctx_.nodes, log_, ctx_.status, ctx_.lifeSigns});
  }
  if (!ctx_.setDate) {
    const utils::Logger* log = &log_;
    ctx_.setDate = [log](const tarvo::v10::types::DateTime& t) {
      // PATH is read at each call, and an unset one counts as empty. The diagnostics' search path
      // below is read once, at construction.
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
  // A search path given in the context wins over PATH even when it is empty.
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
}

// Counts a background task before it starts; on false the caller must not start it. Stop sets
// stopped_ and reads tasks_ under the same lock, so a task is either in Stop's count or refused.
bool VeltoGatewayHandler::addTask() {
  common::concurrency::MutexLock lock(tasksMu_);
  if (stopped_ || !Wg.TryAdd(1)) return false;
  ++tasks_;
  return true;
}

void VeltoGatewayHandler::Start() {
  // The handlers are set before the first dial, so a request that arrives right after connecting
  // finds them in place.
  gateway_->SetCoreHandler(unowned<core::VeltoGatewayHandler>(this));
  gateway_->SetFirmwareManagementHandler(unowned<firmware::VeltoGatewayHandler>(this));
  gateway_->SetRemoteTriggerHandler(unowned<remotetrigger::VeltoGatewayHandler>(this));
  // This can run before the first dial, because watchDog does nothing while isConnectedToCS is
  // false.
  if (addTask()) watchDogInterval.Start();
  if (ctx_.settings.TestMode) {
    log_.Info("test mode: the authorization and transaction requests of the PLC are not watched");
  } else if (!bridge_) {
    log_.Error(
        "service node map not loaded: the authorization and transaction requests of the PLC are "
        "not watched");
  } else {
    const TransactionTimings& t = ctx_.transactionTimings;
    for (auto start : {&AuthorizationHandler, &StartTransactionHandler, &StopTransactionReq}) {
      // Each watcher is a task of its own. Once Stop has begun, no further one is started.
      if (!addTask()) break;
      auto watcher = start(*bridge_, t);
      common::concurrency::MutexLock lock(tasksMu_);
      watchers_.push_back(std::move(watcher));
    }
  }
  if (!addTask()) return;
  // The first attempt at once, then one at every tick.
  due(LinkJob::kConnect);
  // The call above works although cs-link does not exist yet: it leaves connectDue_ set, and
  // linkTask finds it at its first wait.
  connectTicker_.Start();
  // linkLife_ must be in place before the thread is created, since linkTask reads it without a
  // lock.
  if (ctx_.lifeSigns != nullptr) {
    linkLife_ = ctx_.lifeSigns->Add("cs-link", common::concurrency::LifeSigns::Kind::kOnEvents,
                                    linkHungAfter());
  }
  link_ = common::concurrency::NamedThread("cs-link", [this] { linkTask(); });
}

// Blocks until the first boot is accepted or fails, or until Stop. A dial that fails reports
// nothing, so with an unreachable control centre the wait goes on over many connect ticks.
// firstConnection_ is set before the gate closes, so reading it here is valid.
bool VeltoGatewayHandler::awaitFirstBoot() {
  firstConnectionKnown_.Wait();
  common::concurrency::MutexLock lock(connectionMu_);
  return *firstConnection_;
}

void VeltoGatewayHandler::reportConnection(bool registered) {
  // Only the first outcome has a reader; later ones are dropped so the connect task never waits.
  {
    common::concurrency::MutexLock lock(connectionMu_);
    if (firstConnection_) return;
    firstConnection_ = registered;
  }
  // A first boot that registered starts the heartbeat task; otherwise it never starts.
  if (registered && addTask()) heartbeatTicker.Start();
  firstConnectionKnown_.Close();
}

// Called on the network loop, so it must not block. The flags do not count: three heartbeat ticks
// during one long connect attempt lead to a single heartbeat afterwards.
void VeltoGatewayHandler::due(LinkJob job) {
  {
    common::concurrency::MutexLock lock(linkMu_);
    (job == LinkJob::kConnect ? connectDue_ : heartbeatDue_) = true;
  }
  linkWake_.notify_all();
}

void VeltoGatewayHandler::linkTask() {
  for (;;) {
    LinkJob job = LinkJob::kNone;
    {
      common::concurrency::UniqueLock lock(linkMu_);
      linkWake_.wait(lock, [&]() GW_REQUIRES(linkMu_) {
        return linkStopped_ || connectDue_ || heartbeatDue_;
      });
      // Stopping wins over jobs that are still due; they are dropped.
      if (linkStopped_) return;
      // With both flags set the connect goes first; heartbeatDue_ stays set and is served in the
      // next pass.
      if (connectDue_) {
        connectDue_ = false;
        job = LinkJob::kConnect;
      } else {
        heartbeatDue_ = false;
        job = LinkJob::kHeartbeat;
      }
    }
    // Declared outside the lock and alive to the end of the pass, so the thread counts as busy
    // during the job but not while it waits for a flag.
    common::concurrency::LifeSigns::Unit busy;
    if (linkLife_) busy = linkLife_->Busy();
    if (job == LinkJob::kConnect) {
      connectAttempt();
    } else {
      HeartbeatReq();
    }
  }
}

void VeltoGatewayHandler::Stop() {
  int tasks = 0;
  std::vector<std::unique_ptr<RequestWatcher>> watchers;
  {
    common::concurrency::MutexLock lock(tasksMu_);
    // A second call returns at once, without waiting for a first one that is still running.
    if (stopped_) return;
    stopped_ = true;
    Wg.Close();
    tasks = tasks_;
    // Taken out under the lock but destroyed further down, once the endpoint and the PLC have been
    // stopped and tasksMu_ is free.
    watchers.swap(watchers_);
  }
  Context.request_stop();
  // No tick after these.
  heartbeatTicker.Stop();
  watchDogInterval.Stop();
  connectTicker_.Stop();
  {
    common::concurrency::MutexLock lock(linkMu_);
    // Set under linkMu_, so that cs-link cannot miss it between testing its condition and going to
    // sleep.
    linkStopped_ = true;
  }
  linkWake_.notify_all();
  // Releases the tasks waiting for the control centre, then the watchers' data changes.
  gateway_->Stop();
  if (ctx_.stopPlc) ctx_.stopPlc();
  if (link_.Joinable()) link_.Join();
  watchers.clear();
  watchdogEnd_.Stop();
  // Their waits on the endpoint have ended with it; an upload's curl is killed.
  triggers_.Stop();
  diagnostics_->Stop();
  // A connect attempt that raced the first Stop may have dialled again.
  gateway_->Stop();
  // Releases a caller still waiting in awaitFirstBoot; does nothing when an outcome is already
  // known.
  reportConnection(false);
  // Handed back only now, so whoever waits on Wg sees the tasks as done after their threads and
  // timers have ended.
  for (int i = 0; i < tasks; ++i) Wg.Done();
}

// With a heartbeat interval of 60 s this gives 5 + 6 = 11 minutes. It takes mu_ through
// HeartbeatInterval, so it must not be called with mu_ held.
std::chrono::nanoseconds VeltoGatewayHandler::linkHungAfter() const {
  return std::chrono::minutes(5) + 6 * HeartbeatInterval();
}

void VeltoGatewayHandler::keepWatchdogAlive() {
  common::concurrency::MutexLock lock(mu_);
  // The steady clock keeps the jump that setDate may cause in the system time from looking like
  // silence.
  lastHeartbeat_ = common::SteadyClock::now();
}

std::chrono::nanoseconds VeltoGatewayHandler::HeartbeatInterval() const {
  common::concurrency::MutexLock lock(mu_);
  return heartbeatInterval_;
}

// Starts as the local time of construction and changes only with an accepted boot that carries a
// time; heartbeats leave it alone.
std::optional<tarvo::v10::types::DateTime> VeltoGatewayHandler::CsTimestamp() const {
  common::concurrency::MutexLock lock(mu_);
  return csTimestamp_;
}

void VeltoGatewayHandler::connectAttempt() {
  if (Context.stop_requested()) return;
  // The connect timer keeps ticking while connected; these ticks end here, and the first one after
  // a lost connection dials again.
  if (isConnectedToCS) return;
  log_.Infof("Try connecting to Central System: {}", csURL_);
  auto started = gateway_->Start(csURL_);
  // Restarts the silence count whatever the outcome. After a long outage the old time would
  // otherwise exceed the watchdog's limit while the boot is still being answered.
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
    // The next connect tick then tries again, with a new dial and a new boot.
    isConnectedToCS = false;
    if (ctx_.status) ctx_.status->Registering();
    reportConnection(false);
    return;
  }
  keepWatchdogAlive();
  if (ctx_.status) ctx_.status->Registered();
  reportConnection(true);
}

// Runs on cs-link and, for a triggered boot, on the thread of triggers_, hence mu_ around the
// shared values. It leaves isConnectedToCS to its callers.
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
  // A refusal is returned as an error before its interval or time is used.
  if (c.Status != core::RegistrationStatusAccepted) return common::Errorf("not accepted");

  log_.Infof("BootNotification-Request successful: {}", BootConfirmationText(c));
  if (c.Interval == 0) {
    // A period of zero cannot drive a timer; the interval in force stays.
    log_.Warnf("BootNotification-Request: interval 0, keeping the heartbeat interval of {}",
               DurationText(HeartbeatInterval()));
  } else {
    // With a unit of one second, an Interval of 300 gives a heartbeat every 300 s, a watchdog
    // check every 600 s, silence allowed up to 1200 s and a hang limit of 35 minutes.
    const auto interval = c.Interval * ctx_.timings.intervalUnit;
    {
      common::concurrency::MutexLock lock(mu_);
      heartbeatInterval_ = interval;
    }
    heartbeatTicker.Reset(interval);
    watchDogInterval.Reset(2 * interval);
    // Must follow the store above, because linkHungAfter reads heartbeatInterval_ back.
    if (linkLife_) linkLife_->SetLimit(linkHungAfter());
  }
  if (c.CurrentTime) {
    {
      common::concurrency::MutexLock lock(mu_);
      csTimestamp_ = c.CurrentTime;
    }
    // A clock that cannot be set is only recorded; the registration stands.
    if (auto set = ctx_.setDate(*c.CurrentTime); !set) {
      log_.Infof("Failed to set system date: {}", set.error().Text());
    }
  }
  return common::Ok();
}

void VeltoGatewayHandler::HeartbeatReq() {
  // A tick may have been queued before the connection was lost. A triggered heartbeat goes
  // straight to heartbeatOnce and skips this test.
  if (!isConnectedToCS) return;
  heartbeatOnce();
}

void VeltoGatewayHandler::heartbeatOnce() {
  log_.Debugf("Sending heartbeat to centralstation to CS: {}",
              TimeText(common::SystemClock::now()));
  auto conf = gateway_->Heartbeat();
  if (!conf) {
    log_.Error("Error sending heartbeat: " + conf.error().Text());
    // Hands over to the connect timer. lastHeartbeat_ stays as it was, and the watchdog rests
    // while the flag is false.
    isConnectedToCS = false;
    if (ctx_.status) ctx_.status->Registering();
    return;
  }
  const auto& currentTime = conf.value()->CurrentTime;
  log_.Debugf("Heartbeat received from CS: {}",
              currentTime ? currentTime->FormatTimestamp() : std::string("<nil>"));
  isConnectedToCS = true;
  // The moment of receipt on our clock; the control centre's time may be skewed.
  keepWatchdogAlive();
  if (ctx_.status) ctx_.status->HeartbeatAnswered();
}

// Checks every two intervals and allows four. At 60 s, a check exactly 240 s after the last sign
// still passes and the next one, at 360 s, fires.
void VeltoGatewayHandler::watchDog() {
  if (!isConnectedToCS || watchdogFired_) return;
  std::chrono::nanoseconds elapsed, limit;
  {
    common::concurrency::MutexLock lock(mu_);
    elapsed = common::SteadyClock::now() - lastHeartbeat_;
    limit = 4 * heartbeatInterval_;
  }
  if (elapsed <= limit) return;
  // Set before posting, so a further tick cannot post a second ending while the first is still
  // stopping the endpoint.
  watchdogFired_ = true;
  // Stopping the endpoint waits for the loop this check runs on.
  watchdogEnd_.Post([this, elapsed] {
    gateway_->Stop();
    isConnectedToCS = false;
    log_.Fatalf("Connection was broken -> watchdog: no heartbeat received for {}",
                DurationText(elapsed));
    // The process has ended; a test logger lands here.
  });
}

common::Result<std::shared_ptr<core::CaptureProcessConfirmation>>
VeltoGatewayHandler::OnCaptureProcess(const core::CaptureProcessRequest& request) {
  // `serving` lives until the return, so it spans the whole handling of the request; the handlers
  // below do the same.
  const auto serving = StatusBoard::ServeOn(ctx_.status);
  return requests_.OnCaptureProcess(request);
}
common::Result<std::shared_ptr<core::ChangeConfigurationConfirmation>>
VeltoGatewayHandler::OnChangeConfiguration(const core::ChangeConfigurationRequest& request) {
  const auto serving = StatusBoard::ServeOn(ctx_.status);
  return requests_.OnChangeConfiguration(request);
}
common::Result<std::shared_ptr<core::ClearCacheConfirmation>> VeltoGatewayHandler::OnClearCache(
    const core::ClearCacheRequest& request) {
  const auto serving = StatusBoard::ServeOn(ctx_.status);
  return requests_.OnClearCache(request);
}
common::Result<std::shared_ptr<core::DataTransferConfirmation>> VeltoGatewayHandler::OnDataTransfer(
    const core::DataTransferRequest& request) {
  const auto serving = StatusBoard::ServeOn(ctx_.status);
  return requests_.OnDataTransfer(request);
}
common::Result<std::shared_ptr<core::GetConfigurationConfirmation>>
VeltoGatewayHandler::OnGetConfiguration(const core::GetConfigurationRequest& request) {
  const auto serving = StatusBoard::ServeOn(ctx_.status);
  return requests_.OnGetConfiguration(request);
}
common::Result<std::shared_ptr<core::ResetConfirmation>> VeltoGatewayHandler::OnReset(
    const core::ResetRequest& request) {
  const auto serving = StatusBoard::ServeOn(ctx_.status);
  return requests_.OnReset(request);
}

common::Result<std::shared_ptr<firmware::GetDiagnosticsConfirmation>>
VeltoGatewayHandler::OnGetDiagnostics(const firmware::GetDiagnosticsRequest& request) {
  const auto serving = StatusBoard::ServeOn(ctx_.status);
  return diagnostics_->OnGetDiagnostics(request);
}

common::Result<std::shared_ptr<firmware::UpdateFirmwareConfirmation>>
VeltoGatewayHandler::OnUpdateFirmware(const firmware::UpdateFirmwareRequest&) {
  // The same answer as for an action without a handler.
  return tarvo::v10::endpoint::UnsupportedAction(firmware::UpdateFirmwareRequest::kFeatureName);
}

common::Result<std::shared_ptr<remotetrigger::TriggerMessageConfirmation>>
VeltoGatewayHandler::OnTriggerMessage(const remotetrigger::TriggerMessageRequest& request) {
  const auto serving = StatusBoard::ServeOn(ctx_.status);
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
    // `message` is captured by value, because the request may be gone when this runs. If the
    // answer was not written, nothing is sent.
    if (written) triggers_.Post([this, message](std::stop_token) { sendTriggered(message); });
  };
  // When AfterReply returns false, the message is queued right away instead of after the answer.
  if (!gateway_->AfterReply(send)) send(true);
  confirmation->Status = remotetrigger::TriggerMessageStatusAccepted;
  return confirmation;
}

void VeltoGatewayHandler::sendTriggered(const std::string& message) {
  if (message == remotetrigger::MessageTriggerBootNotification) {
    // As the connect task's boot: an answer that is not accepted leaves the gateway unregistered.
    if (BootNotificationRequest()) {
      // Counts as a sign of life for the watchdog, just like an answered heartbeat.
      keepWatchdogAlive();
    } else {
      isConnectedToCS = false;
      if (ctx_.status) ctx_.status->Registering();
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

// Returns only after the first boot outcome, so it blocks while the control centre cannot be
// reached. The outcome is not passed on: after a refused boot the caller still gets a running
// handler that keeps trying.
std::shared_ptr<VeltoGatewayHandler> InitVeltoGateway(std::string gatewayId, std::string csURL,
                                                      GatewayContext ctx) {
  auto handler =
      std::make_shared<VeltoGatewayHandler>(std::move(gatewayId), std::move(csURL), std::move(ctx));
  handler->Start();
  handler->awaitFirstBoot();
  return handler;
}

}  // namespace gateway
