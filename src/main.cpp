// Process entry of the substrate delivery gateway. Without arguments it brings the parts up in a
// fixed order and ends on SIGINT (status 0) or a fatal log record (status 1); nothing is shut down
// in order. With arguments it runs one of the commands below instead and starts nothing.

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "commissioning/check.hpp"
#include "common/concurrency/loop.hpp"
#include "common/concurrency/thread.hpp"
#include "configs/service_config.hpp"
#include "configs/settings.hpp"
#include "gateway/gateway.hpp"
#include "plc/client_setup.hpp"
#include "utils/http_client.hpp"
#include "utils/instance_lock.hpp"
#include "utils/logger.hpp"
#include "utils/logger_setup.hpp"
#include "utils/sd_notify.hpp"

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
  utils::Log.WithField("version", kVersion).Info("Gateway core started");
  // Before the PLC and the control centre hear of this process.
  const utils::InstanceLock lock = takeInstanceLock();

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
