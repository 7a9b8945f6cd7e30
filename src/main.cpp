// Process entry of the substrate delivery gateway: builds every long-lived part of the process in
// start-up order, hands each what it works with, and ends on SIGINT (status 0) or a fatal log
// record (status 1). Nothing is shut down in order.
//
// The process-wide objects (GlobalConfigInstance, ServiceConfigInstance, Log and the error
// reporter) are set here and read nowhere below: every part takes its settings, logger, loop and
// peers through its constructor. The threads of the running process are listed in the README.

#include <signal.h>

#include <boost/asio/signal_set.hpp>
#include <exception>
#include <memory>
#include <string>

#include "clouds/velto/velto_api.hpp"
#include "common/concurrency/loop.hpp"
#include "configs/service_config.hpp"
#include "configs/settings.hpp"
#include "gateway/control_centre_setup.hpp"
#include "gateway/gateway.hpp"
#include "plc/client_setup.hpp"
#include "services/substrate_delivery/handler.hpp"
#include "utils/error_report.hpp"
#include "utils/http_client.hpp"
#include "utils/logger.hpp"
#include "utils/logger_setup.hpp"
#include "utils/sd_notify.hpp"

namespace {

// The shutdown task: SIGINT is taken on the network loop (Asio's signal handling, which also
// replaces a SIGINT ignored by whoever started us) and ends the process at once; nothing after the
// first one runs. SIGTERM and every other signal but SIGPIPE keep their default action.
void startShutdownTask(boost::asio::signal_set& interrupt) {
  interrupt.async_wait([](const boost::system::error_code& ec, int) {
    if (ec) return;
    utils::Log.Close(utils::Level::Info, "Shutting down...");
    (void)utils::WriteStderr("\n");
    utils::ExitProcess(0);
  });
}

// A write to a pipe or socket whose reader has gone fails with EPIPE instead of ending the
// process: standard error may be a pipe to a journal that restarts, and the log file must go on.
void ignoreBrokenPipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

void run() {
  ignoreBrokenPipes();
  // The one network loop: the control centre's WebSocket, the PLC's connection, error reports,
  // trace uploads, the tasks that wait for their next tick, and the interrupt.
  common::concurrency::Loop loop("net-loop");
  boost::asio::signal_set interrupt(loop.Context(), SIGINT);
  startShutdownTask(interrupt);

  // Settings and node map: set once here, read only afterwards.
  configs::SetupGlobalConfig();
  configs::SetupServiceConfig();
  const configs::GlobalConfig& settings = *configs::GlobalConfigInstance;
  const std::shared_ptr<const configs::SubstrateDeliveryServiceConfig> nodes =
      configs::ServiceConfigInstance;

  // The process logger: standard error and the rotating log file, error reports for warnings.
  utils::LoggerSetupOptions logging;
  logging.DebugMode = settings.DebugMode;
  logging.SentryDsn = settings.SentryDsn;
  logging.SentryOrganisation = settings.SentryOrganisation;
  logging.poster = utils::HttpPoster(loop);
  const utils::LoggerResources logResources = utils::SetupLogger(logging);
  utils::Log.WithField("version", "1.0.0").Info("Gateway core started");

  // The PLC: the trust store of its certificates beside the node map.
  plc::OpcuaSetup plcSetup;
  plcSetup.settings = settings;
  if (settings.OpcuaTlsEnabled && !settings.TestMode) {
    plcSetup.pkiDir = plc::TrustStoreBeside(configs::getConfigPath());
  }
  plcSetup.log = &utils::Log;
  plcSetup.loop = &loop;
  const std::shared_ptr<plc::OpcuaClient> opcuaClient =
      plc::NewOpcuaClient(plc::OpcuaEndpointUrl(settings), plcSetup);
  // Started as a service (Type=notify), the gateway counts as up from here: settings, logger and
  // PLC client are set up, and the registration at the control centre retries on its own.
  if (auto ready = utils::NotifyServiceManager("READY=1"); !ready) {
    utils::Log.Warnf("Unable to tell the service manager that the gateway is ready: {}",
                     ready.error().Text());
  }

  // The control centre: transport settings that cannot hold end the start here, before any task
  // runs.
  auto endpoint = gateway::NewControlCentreEndpoint(settings.GatewayId, settings.ControlCentrerURL,
                                                    settings, loop, utils::Log);
  if (!endpoint) {
    utils::Log.Fatal(endpoint.error().Text());
    return;
  }
  // Trace points of the service exchanges, uploaded to the cloud API in trace mode.
  clouds::velto::VeltoApi velto(clouds::velto::ApiSettings::From(settings), utils::Log,
                                clouds::velto::UploadTimings{}, utils::HttpPoster(loop));
  // The simulated gate of test mode, kept across requests.
  substrate_delivery::TestModeState testMode;

  gateway::GatewayContext ctx;
  ctx.settings = settings;
  ctx.nodes = nodes;
  ctx.plc = opcuaClient.get();
  ctx.stopPlc = [opcuaClient] { opcuaClient->Stop(); };
  ctx.gateway = std::move(endpoint).value();
  ctx.loop = &loop;
  ctx.tracer = &velto;
  ctx.log = &utils::Log;
  ctx.testState = &testMode;
  ctx.reportError = utils::CaptureError;
  // Returns once the first attempt to register at the control centre has ended.
  const std::shared_ptr<gateway::VeltoGatewayHandler> handler =
      gateway::InitVeltoGateway(settings.GatewayId, settings.ControlCentrerURL, std::move(ctx));
  // None of the gateway's tasks ends in normal operation.
  handler->Wg.Wait();
}

}  // namespace

int main() {
  // Last-resort report: an unexpected failure unwinding the main flow is a fatal record.
  try {
    run();
  } catch (const std::exception& e) {
    utils::Log.Fatal(std::string("Something goes totally wrong:") + e.what());
  } catch (...) {
    utils::Log.Fatal("Something goes totally wrong:unknown failure");
  }
  return 0;
}
