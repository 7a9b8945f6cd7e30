// Process entry of the substrate delivery gateway. Without arguments it builds every long-lived
// part of the process in start-up order, hands each what it works with, and ends on SIGINT (status
// 0) or a fatal log record (status 1); nothing is shut down in order. With arguments it runs one of
// the commands below instead and starts nothing.
//
// The process-wide objects (GlobalConfigInstance, ServiceConfigInstance, Log and the error
// reporter) are set here and read nowhere below: every part takes its settings, logger, loop and
// peers through its constructor. The threads of the running process are listed in the README.
//
// Once everything runs, the main thread looks after the service manager (utils/supervisor.hpp):
// the watchdog's pings while the loop turns and every long-lived task shows life, and the status
// line.

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clouds/velto/velto_api.hpp"
#include "commissioning/check.hpp"
#include "common/clock.hpp"
#include "common/concurrency/life_signs.hpp"
#include "common/concurrency/loop.hpp"
#include "common/concurrency/loop_timer.hpp"
#include "common/concurrency/thread.hpp"
#include "configs/service_config.hpp"
#include "configs/settings.hpp"
#include "gateway/control_centre_setup.hpp"
#include "gateway/gateway.hpp"
#include "gateway/status_board.hpp"
#include "plc/client_setup.hpp"
#include "services/substrate_delivery/handler.hpp"
#include "utils/error_report.hpp"
#include "utils/http_client.hpp"
#include "utils/instance_lock.hpp"
#include "utils/logger.hpp"
#include "utils/logger_setup.hpp"
#include "utils/sd_notify.hpp"
#include "utils/supervisor.hpp"

namespace {

constexpr std::string_view kProgram = "velto-substrate-delivery";
constexpr std::string_view kVersion = GW_VERSION;
constexpr std::string_view kLockFileName = "velto-substrate-delivery.lock";

// The command line. No argument starts the gateway; an argument names one of these commands,
// which runs instead and returns the exit status. A command starts no task and writes no file.
struct Command {
  std::string_view name;
  std::string_view options;  // what may follow the name, as the usage shows it; empty: nothing
  std::string_view summary;
  // With the arguments after the name; nullopt for one it does not take.
  std::optional<int> (*run)(const std::vector<std::string_view>& rest);
};

std::optional<int> printHelp(const std::vector<std::string_view>& rest);
std::optional<int> printVersion(const std::vector<std::string_view>& rest);
std::optional<int> check(const std::vector<std::string_view>& rest);

constexpr Command kCommands[] = {
    {"--help", "", "print this help and exit", printHelp},
    {"--version", "", "print the version and exit", printVersion},
    {"check", "[--json]", "test the settings, node map, PLC and control centre, changing nothing",
     check},
};

std::string usage() {
  std::string names;
  for (const Command& c : kCommands) {
    if (!names.empty()) names += " | ";
    names += c.name;
    if (!c.options.empty()) names += fmt::format(" {}", c.options);
  }
  std::string text = fmt::format("Usage: {} [{}]\n\n", kProgram, names);
  text +=
      "Without an argument the gateway starts and runs until SIGINT, with its settings from\n"
      "tarvo-substrate-delivery-config.yaml, the environment and .env, and its node map from\n"
      "substrate-delivery-nodes.yaml (each in /etc/velto-gateway/ or the working directory).\n"
      "See velto-substrate-delivery(8).\n\n";
  for (const Command& c : kCommands) {
    const std::string name =
        c.options.empty() ? std::string(c.name) : fmt::format("{} {}", c.name, c.options);
    text += fmt::format("  {:<16}{}\n", name, c.summary);
  }
  return text;
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<int> printHelp(const std::vector<std::string_view>& rest) {
  if (!rest.empty()) return std::nullopt;
  return writeAll(STDOUT_FILENO, usage()) ? 0 : 1;
}

std::optional<int> printVersion(const std::vector<std::string_view>& rest) {
  if (!rest.empty()) return std::nullopt;
  return writeAll(STDOUT_FILENO, fmt::format("{} {}\n", kProgram, kVersion)) ? 0 : 1;
}

// The commissioning check: its table (or JSON) on standard output, its records on standard
// error, and nothing written anywhere else.
std::optional<int> check(const std::vector<std::string_view>& rest) {
  if (rest.size() > 1 || (rest.size() == 1 && rest[0] != "--json")) return std::nullopt;
  // A reader of the table that goes away must not end the check before it has closed its links.
  ::signal(SIGPIPE, SIG_IGN);
  return commissioning::CheckCommand(rest.size() == 1, std::cout);
}

// The command `args` names, or the usage on standard error and status 2.
int runCommand(const std::vector<std::string_view>& args) {
  std::string_view unknown = args[0];
  for (const Command& c : kCommands) {
    if (args[0] != c.name) continue;
    const std::vector<std::string_view> rest(args.begin() + 1, args.end());
    if (auto status = c.run(rest)) return *status;
    // The first argument the command does not take: a lone option, or the one after it.
    unknown = rest.size() > 1 && rest[0] == "--json" ? rest[1] : rest[0];
  }
  (void)writeAll(STDERR_FILENO,
                 fmt::format("{}: unknown argument: {}\n", kProgram, unknown) + usage());
  return 2;
}

// The shutdown task: SIGINT is blocked in every thread (the mask is inherited, so this runs before
// any other thread starts) and taken by this one thread with sigtimedwait, so an interrupt ends the
// process at once whatever the loop and the other tasks are doing; nothing after the first one
// runs. SIGTERM and every other signal but SIGPIPE keep their default action. The wait is cut into
// one-second slices only so that the owner can stop and join the thread.
common::concurrency::NamedThread startShutdownTask() {
  // A SIGINT ignored by whoever started us would be discarded before the wait could see it.
  ::signal(SIGINT, SIG_DFL);
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  return common::concurrency::NamedThread("shutdown", [interrupt](std::stop_token stop) {
    const timespec slice{1, 0};
    while (!stop.stop_requested()) {
      if (sigtimedwait(&interrupt, nullptr, &slice) != SIGINT) continue;
      utils::Log.Close(utils::Level::Info, "Shutting down...");
      (void)utils::WriteStderr("\n");
      utils::ExitProcess(0);
    }
  });
}

#ifdef GW_TEST_HOOKS
// Test builds only: SIGUSR1 stalls the network loop for good, so that a test sees what the
// watchdog makes of a task that stops showing life. The packages are built without it.
void stallOnSignal(boost::asio::signal_set& stall) {
  stall.async_wait([](const boost::system::error_code& ec, int) {
    if (ec) return;
    utils::Log.Info("test hook: the network loop stalls");
    for (;;) ::pause();
  });
}
#endif

// A write to a pipe or socket whose reader has gone fails with EPIPE instead of ending the
// process: standard error may be a pipe to a journal that restarts, and the log file must go on.
void ignoreBrokenPipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

// Beside the node map, as the PLC's trust store: /etc/velto-gateway, or the working directory when
// the node map is there.
std::string instanceLockPath() {
  // The node map's loading has already reported a directory it could not make.
  utils::LoggerOptions errorsOnly;
  errorsOnly.level = utils::Level::Error;
  utils::Logger quiet(std::move(errorsOnly));
  configs::NodeMapContext where;
  where.log = &quiet;
  const std::filesystem::path nodeMap = configs::getConfigPath(where);
  return (nodeMap.parent_path() / kLockFileName).string();
}

// One gateway per station: a second process on the same settings would register beside the first
// and answer the PLC's requests twice. The lock is held until the process ends.
utils::InstanceLock takeInstanceLock() {
  auto lock = utils::TakeInstanceLock(instanceLockPath());
  if (!lock) {
    if (lock.error().As<utils::LockHeld>()) {
      utils::Log.Fatalf("Another gateway is running: {}", lock.error().Text());
    } else {
      utils::Log.Fatalf("Unable to take the instance lock, {}", lock.error().Text());
    }
  }
  return std::move(lock).value();
}

void run() {
  ignoreBrokenPipes();
  const common::concurrency::NamedThread shutdown = startShutdownTask();
  // The one network loop: the control centre's WebSocket, error reports, trace uploads and the
  // tasks that wait for their next tick.
  common::concurrency::Loop loop("net-loop");
#ifdef GW_TEST_HOOKS
  boost::asio::signal_set stall(loop.Context(), SIGUSR1);
  stallOnSignal(stall);
#endif

  // Settings and node map: set once here, read only afterwards.
  configs::SetupGlobalConfig();
  configs::SetupServiceConfig();
  const configs::GlobalConfig& settings = *configs::GlobalConfigInstance;
  const std::shared_ptr<const configs::SubstrateDeliveryServiceConfig> nodes =
      configs::ServiceConfigInstance;

  // The life signs of the long-lived tasks, which the service manager's watchdog asks for; without
  // a watchdog period nothing watches them.
  const std::optional<std::chrono::microseconds> watchdog = utils::WatchdogPeriod();
  std::optional<common::concurrency::LifeSigns> lifeSigns;
  if (watchdog) lifeSigns.emplace();
  common::concurrency::LifeSigns* signs = lifeSigns ? &*lifeSigns : nullptr;
  std::optional<common::concurrency::LoopTimer> loopBeat;
  if (signs) {
    auto turns = signs->Add("net-loop", common::concurrency::LifeSigns::Kind::kPeriodic,
                            std::chrono::seconds(10));
    loopBeat.emplace(loop, std::chrono::seconds(1), [turns] { turns->Beat(); });
    loopBeat->Start();
  }
  // The figures of the status line.
  gateway::StatusBoard status(
      {.configured = !settings.ControlCentrerURL.empty() && !settings.GatewayId.empty(),
       .testMode = settings.TestMode,
       .plcSecurity = settings.OpcuaTlsEnabled ? "Basic256Sha256" : "None"});

  // The process logger: standard error and the rotating log file, error reports for warnings.
  utils::LoggerSetupOptions logging;
  logging.DebugMode = settings.DebugMode;
  logging.SentryDsn = settings.SentryDsn;
  logging.SentryOrganisation = settings.SentryOrganisation;
  logging.poster = utils::HttpPoster(loop);
  const utils::LoggerResources logResources = utils::SetupLogger(logging);
  utils::Log.AddHook(status.ErrorHook());
  utils::Log.WithField("version", kVersion).Info("Gateway core started");
  // Control-centre settings that can never work end the start before the PLC hears of it.
  if (auto url = gateway::CheckControlCentreURL(settings.GatewayId, settings.ControlCentrerURL);
      !url) {
    utils::Log.Fatal(url.error().Text());
    return;
  }
  if (auto transport =
          gateway::CheckTransportSettings(settings.TlsEnabled, settings.ControlCentrerURL);
      !transport) {
    utils::Log.Fatal(transport.error().Text());
    return;
  }
  // Before the PLC and the control centre hear of this process.
  const utils::InstanceLock lock = takeInstanceLock();

  // The PLC: the trust store of its certificates beside the node map.
  plc::OpcuaSetup plcSetup;
  plcSetup.settings = settings;
  if (settings.OpcuaTlsEnabled && !settings.TestMode) {
    plcSetup.pkiDir = plc::TrustStoreBeside(configs::getConfigPath());
  }
  plcSetup.log = &utils::Log;
  plcSetup.loop = &loop;
  plcSetup.lifeSigns = signs;
  plcSetup.onLinkChange = [&status](bool up) { status.PlcLink(up); };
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
                                                    settings, loop, utils::Log, signs);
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
  ctx.status = &status;
  ctx.lifeSigns = signs;
  // What GetDiagnostics uploads.
  ctx.logFile = logResources.logPath;
  // Starts the tasks; the first attempt to register at the control centre begins at once.
  gateway::VeltoGatewayHandler handler(settings.GatewayId, settings.ControlCentrerURL,
                                       std::move(ctx));
  handler.Start();

  // From here on the main thread looks after the service manager. None of the gateway's tasks
  // ends in normal operation.
  utils::Supervisor supervisor({.watchdog = watchdog,
                                .lifeSigns = signs,
                                .status = [&status] { return status.Line(); },
                                .record = [&status] { status.Record(utils::Log); },
                                .notify = utils::NotifyServiceManager,
                                .log = &utils::Log});
  while (!handler.Wg.WaitFor(supervisor.Period())) {
    supervisor.Look(common::SteadyClock::now());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return runCommand(std::vector<std::string_view>(argv + 1, argv + argc));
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
