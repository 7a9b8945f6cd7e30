// Process entry of the substrate delivery gateway: brings the parts up in a fixed order and ends
// on SIGINT (status 0) or a fatal log record (status 1). Nothing is shut down in order.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commissioning/check.hpp"
#include "common/concurrency/loop.hpp"
#include "common/concurrency/thread.hpp"
#include "configs/service_config.hpp"
#include "configs/settings.hpp"
#include "gateway/gateway.hpp"
#include "plc/client_setup.hpp"
#include "utils/http_client.hpp"
#include "utils/logger.hpp"
#include "utils/logger_setup.hpp"
#include "utils/sd_notify.hpp"

namespace {

// SIGINT is blocked in every thread (the mask is inherited, so this runs before any thread starts)
// and taken by one task with sigwait; a second SIGINT stays pending and changes nothing. SIGTERM
// and every other signal but SIGPIPE keep their default action.
void startShutdownTask() {
  // A SIGINT ignored by whoever started us would be discarded before sigwait could see it.
  ::signal(SIGINT, SIG_DFL);
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  // The task lives until the process ends (it ends it); there is nothing to join.
  std::thread([interrupt] {
    common::concurrency::SetThreadName("shutdown");
    int sig = 0;
    while (sigwait(&interrupt, &sig) != 0) {
    }
    utils::Log.Close(utils::Level::Info, "Shutting down...");
    (void)utils::WriteStderr("\n");
    utils::ExitProcess(0);
  }).detach();
}

// A write to a pipe or socket whose reader has gone fails with EPIPE instead of ending the
// process: standard error may be a pipe to a journal that restarts, and the log file must go on.
void ignoreBrokenPipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

void run() {
  ignoreBrokenPipes();
  startShutdownTask();
  configs::SetupGlobalConfig();
  configs::SetupServiceConfig();
  const configs::GlobalConfig& settings = *configs::GlobalConfigInstance;
  // The one network loop: the control centre's WebSocket, the PLC's connection, error reports
  // and trace uploads.
  common::concurrency::Loop loop("net-loop");
  utils::LoggerSetupOptions logging;
  logging.DebugMode = settings.DebugMode;
  logging.SentryDsn = settings.SentryDsn;
  logging.SentryOrganisation = settings.SentryOrganisation;
  logging.poster = utils::HttpPoster(loop);
  utils::SetupLogger(logging);
  utils::Log.WithField("version", "1.0.0").Info("Gateway core started");

  std::shared_ptr<plc::OpcuaClient> opcuaClient =
      plc::NewOpcuaClient(plc::OpcuaEndpointUrl(settings), loop);
  // Started as a service (Type=notify), the gateway counts as up from here: settings, logger and
  // PLC client are set up, and the registration at the control centre retries on its own.
  if (auto ready = utils::NotifyServiceManager("READY=1"); !ready) {
    utils::Log.Warnf("Unable to tell the service manager that the gateway is ready: {}",
                     ready.error().Text());
  }
  // Returns once the first attempt to register at the control centre has ended.
  std::shared_ptr<gateway::VeltoGatewayHandler> handler =
      gateway::InitVeltoGateway(settings.GatewayId, settings.ControlCentrerURL, opcuaClient, loop);
  // None of the gateway's tasks ends in normal operation.
  handler->Wg.Wait();
}

constexpr std::string_view kUsage =
    "usage: velto-substrate-delivery [check [--json]]\n"
    "  (no argument)  run the gateway\n"
    "  check          test the settings, the node map, the PLC and the control centre, changing "
    "nothing\n"
    "  --json         the check's outcome as JSON\n";

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (!args.empty() && args[0] == "check") {
    ignoreBrokenPipes();
    return commissioning::CheckCommand({args.begin() + 1, args.end()}, std::cout, std::cerr,
                                       kUsage);
  }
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
