/*
 * Runs the commissioning check and collects its findings in a Report. RunCheck loads the settings
 * first and stops there when they cannot be loaded; otherwise it makes the control centre's
 * transport, loads the node map, and then tests the PLC and the control centre with what those
 * steps produced. The loaders are run read-only, and faults become lines of the report instead of
 * ending the program. CheckCommand prints the report and turns it into the exit status.
 */
#include "commissioning/check.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <sstream>

#include "commissioning/nodes.hpp"
#include "common/concurrency/loop.hpp"
#include "common/sys_error.hpp"
#include "gateway/control_centre_setup.hpp"
#include "opcua/types.hpp"
#include "plc/client_setup.hpp"

namespace commissioning {
namespace {

constexpr const char* kSettings = "settings";
constexpr const char* kNodeMap = "node map";

// True only for ENOENT. A file that exists but cannot be read, for instance for want of
// permission, is not missing, and no error at all gives false.
bool missingFile(const std::optional<common::Error>& error) {
  const auto* sys = error ? error->As<common::SystemError>() : nullptr;
  return sys != nullptr && sys->Errno == ENOENT;
}

// Loads the settings as a start does, writing nothing; nullopt when a start would end here.
std::optional<configs::GlobalConfig> checkSettings(const CheckContext& ctx,
                                                   configs::Environment& env, utils::Logger& log,
                                                   Report& report) {
  configs::SettingsContext load;
  // With its slash, as a start looks at it: a file of that name is no settings directory.
  load.etcDir = ctx.etcDir / "";
  load.workDir = ctx.workDir;
  load.env = &env;
  load.log = &log;
  std::ostringstream line;  // the settings line of a start, shown as a check below
  load.out = &line;
  load.readOnly = true;
  configs::SettingsSources sources;
  load.sources = &sources;
  auto loaded = configs::LoadGlobalConfig(load);

  // Three outcomes: read, absent, or present but unusable. Only the last is a warning, since the
  // environment alone can carry the settings.
  if (!sources.dotenvError) {
    report.Ok(kSettings, ".env", fmt::format("read {}", sources.dotenvFile));
  } else if (missingFile(sources.dotenvError)) {
    report.Ok(kSettings, ".env",
              fmt::format("none ({}): the environment alone", sources.dotenvFile));
  } else {
    report.Warn(kSettings, ".env",
                fmt::format("not used: {}; a start goes on with the environment alone",
                            sources.dotenvError->Text()));
  }

  if (!loaded) {
    report.Fail(kSettings, "settings file",
                fmt::format("{}{}; a start ends here with \"{}\", and nothing further was checked",
                            sources.settingsFile,
                            sources.settingsError ? ": " + sources.settingsError->Text() : "",
                            loaded.error().Text()));
    return std::nullopt;
  }
  // Loading has succeeded here, so a remaining settingsError is taken to mean that the file is
  // absent.
  if (!sources.settingsError) {
    report.Ok(kSettings, "settings file", fmt::format("read {}", sources.settingsFile));
  } else {
    report.Warn(kSettings, "settings file",
                fmt::format("{} does not exist: a start writes it with the values below",
                            sources.settingsFile));
  }
  const configs::GlobalConfig& s = loaded.value();
  report.Ok(kSettings, "values", configs::SettingsLine(s));

  if (s.TestMode) {
    report.Warn(kSettings, "test_mode",
                "on: the gateway never connects to the PLC and answers the control centre with "
                "simulated values");
  }
  // The faults from here on do not return early: each gets its line, and the settings are still
  // handed back so that the PLC can be tested in the same run.
  if (auto dialled = gateway::CheckControlCentreURL(s.GatewayId, s.ControlCentrerURL); !dialled) {
    // rfind with position 0 tests for a prefix. A text that begins with "gateway_identifier" is
    // filed under that setting, any other under control_centre_url, so the wording of
    // CheckControlCentreURL matters here.
    const std::string& text = dialled.error().Text();
    report.Fail(
        kSettings,
        text.rfind("gateway_identifier", 0) == 0 ? "gateway_identifier" : "control_centre_url",
        text + "; a start ends here");
  }
  if (auto transport = gateway::CheckTransportSettings(s.TlsEnabled, s.ControlCentrerURL);
      !transport) {
    report.Fail(kSettings, "tls_enabled", transport.error().Text() + "; a start ends here");
  }
  if (!s.TlsEnabled && !s.GatewayPassword.empty()) {
    report.Warn(kSettings, "gateway_password",
                "travels without encryption, as tls_enabled is false (set tls_enabled with a "
                "wss:// control_centre_url)");
  }
  if (!s.OpcuaTlsEnabled && (!s.OpcuaUsername.empty() || !s.OpcuaPassword.empty())) {
    report.Warn(kSettings, "opcua_username",
                "opcua_username and opcua_password are not used while opcua_tls_enabled is false: "
                "the gateway opens an anonymous session");
  }
  return loaded.value();
}

// Every node id of the map, by its key; the template with a filling-station number in it.
std::vector<std::pair<std::string, std::string>> allNodeIds(
    const configs::SubstrateDeliveryServiceConfig& map) {
  std::vector<std::pair<std::string, std::string>> ids;
  for (const auto& n : ExpectedNodes(map)) ids.emplace_back(n.key, n.nodeId);
  ids.emplace_back("StopTransaction.Reason", map.StopTransactionNode.Reason);
  ids.emplace_back("CustomerData.Material.AmmoniumNitrogenKgPerM3",
                   map.CustomerDataNode.Material.AmmoniumNitrogenKgPerM3);
  ids.emplace_back("StartTransaction.PumpingSource", map.StartTransactionNode.PumpingSource);
  // The per-station map is removed from a copy so that PumpingSourceNodes works from the template,
  // here for station 1. That brings the template into the list even when the map is filled, with a
  // number where %d stood.
  configs::SubstrateDeliveryServiceConfig templateOnly = map;
  templateOnly.PumpingSourcesByFillingstation.reset();
  for (const auto& n : PumpingSourceNodes(templateOnly, 1).nodes) {
    if (n.key == "StartTransaction.PumpingSourceTemplate") ids.emplace_back(n.key, n.nodeId);
  }
  if (map.PumpingSourcesByFillingstation) {
    for (const auto& [station, node] : *map.PumpingSourcesByFillingstation) {
      ids.emplace_back(fmt::format("PumpingSourcesByFillingstation.{}", station), node);
    }
  }
  return ids;
}

// Loads the node map as a start does, creating nothing; null when a start would leave it unset.
std::shared_ptr<const configs::SubstrateDeliveryServiceConfig> checkNodeMap(const CheckContext& ctx,
                                                                            utils::Logger& log,
                                                                            Report& report,
                                                                            std::string& path) {
  configs::NodeMapContext load;
  load.etcDir = ctx.etcDir;
  load.workDir = ctx.workDir;
  load.log = &log;
  std::ostringstream out;
  load.out = &out;
  load.readOnly = true;
  configs::NodeMapSource source;
  auto loaded = configs::LoadConfig(load, &source);
  // Handed out before the error test, because RunCheck derives the trust store's directory from it
  // even when the map did not load.
  path = source.path;
  if (!loaded) {
    report.Fail(kNodeMap, "node map file",
                fmt::format("error loading configuration: {}; a start goes on without the node "
                            "map: no request of the PLC is served, contract data and process "
                            "values are refused",
                            loaded.error().Text()));
    return nullptr;
  }
  if (source.missing) {
    report.Warn(kNodeMap, "node map file",
                fmt::format("{} does not exist: a start writes it with the built-in node ids, "
                            "which this check uses",
                            source.path));
  } else {
    report.Ok(kNodeMap, "node map file", fmt::format("read {}", source.path));
  }

  auto map = std::make_shared<const configs::SubstrateDeliveryServiceConfig>(loaded.value());
  int wellFormed = 0;
  for (const auto& [key, id] : allNodeIds(*map)) {
    if (auto parsed = opcua::NodeId::Parse(id); !parsed) {
      report.Fail(kNodeMap, key,
                  fmt::format("\"{}\" is not a node id: {}", id, parsed.error().Text()));
    } else if (!id.empty()) {
      // An empty id that parses is an unset node: no fault, but not counted.
      ++wellFormed;
    }
  }
  const std::string& tmpl = map->StartTransactionNode.PumpingSourceTemplate;
  const bool byStation =
      map->PumpingSourcesByFillingstation && !map->PumpingSourcesByFillingstation->empty();
  // The template matters only without per-station nodes. An empty one is left alone, and one
  // without %d draws a warning rather than a failure, as it still names a node, though the same
  // one for stations 1 and 2.
  if (!byStation && !tmpl.empty() && tmpl.find("%d") == std::string::npos) {
    report.Warn(kNodeMap, "StartTransaction.PumpingSourceTemplate",
                "holds no %d: every filling station reads the same node");
  }
  // Written even after failures above. With 20 ids, two malformed and three others empty, it says
  // 15 set.
  report.Ok(kNodeMap, "node ids",
            fmt::format("{} set, all well formed where not named above", wellFormed));
  return map;
}

// The control centre's transport as a start makes it; the set-up's failure (an unusable
// ca_certificate, the system's roots) is a settings line. Null when it failed or there is nothing
// to dial; the URL's own faults have their lines already.
std::shared_ptr<tarvo::ws::Client> controlCentreTransport(const configs::GlobalConfig& s,
                                                          common::concurrency::Loop& loop,
                                                          utils::Logger& log, Report& report) {
  // An unset identifier or URL gets its line in CheckControlCentre, and the two gateway checks had
  // theirs in checkSettings, so null is returned here without a line.
  if (s.GatewayId.empty() || s.ControlCentrerURL.empty() ||
      !gateway::CheckControlCentreURL(s.GatewayId, s.ControlCentrerURL) ||
      !gateway::CheckTransportSettings(s.TlsEnabled, s.ControlCentrerURL)) {
    return nullptr;
  }
  auto transport =
      gateway::NewControlCentreTransport(s.GatewayId, s.ControlCentrerURL, s, loop, log);
  if (!transport) {
    std::string text = transport.error().Text();
    const std::string_view prefix = "ca_certificate: ";
    // With the prefix "ca_certificate: " the setting becomes the line's name and is cut from the
    // text, so that it does not appear twice; other failures are filed as TLS set-up.
    const bool ca = text.rfind(prefix, 0) == 0;
    if (ca) text.erase(0, prefix.size());
    report.Fail(kSettings, ca ? "ca_certificate" : "TLS set-up", text + "; a start ends here");
    return nullptr;
  }
  if (s.TlsEnabled && !s.CaCertificate.empty()) {
    report.Ok(kSettings, "ca_certificate",
              fmt::format("{} is trusted beside the system's roots", s.CaCertificate));
  }
  return transport.value();
}

}  // namespace

Report RunCheck(const CheckContext& ctx) {
  Report report;
  configs::ProcessEnvironment processEnv;
  configs::Environment& env = ctx.env != nullptr ? *ctx.env : processEnv;
  utils::Logger& log = ctx.log != nullptr ? *ctx.log : configs::SettingsLogger();

  auto settings = checkSettings(ctx, env, log, report);
  if (!settings) return report;
  // The loop outlives the transport that runs on it.
  common::concurrency::Loop loop("check-loop");
  const std::shared_ptr<tarvo::ws::Client> transport =
      controlCentreTransport(*settings, loop, log, report);
  std::string nodeMapPath;
  // Must run before plc.pkiDir is set below: it fills nodeMapPath, and the trust store lies beside
  // that file.
  auto nodes = checkNodeMap(ctx, log, report, nodeMapPath);

  PlcCheckContext plc;
  plc.workDir = ctx.workDir;
  plc.pkiDir = plc::TrustStoreBeside(nodeMapPath);
  plc.timings = ctx.timings;
  plc.log = &log;
  plc.clock = ctx.clock;
  plc.templateStations = ctx.templateStations;
  // A null node map does not stop the check; CheckPlc then reads no node. `nodes` keeps the map
  // alive for the raw pointer.
  CheckPlc(*settings, nodes.get(), plc, report);
  // Runs whatever the PLC section found. A null transport still allows name resolution and TCP to
  // be tested.
  CheckControlCentre(*settings, transport, ctx.timings, report);
  return report;
}

int CheckCommand(bool json, std::ostream& out) {
  const Report report = RunCheck(CheckContext{});
  // Flushed so that the whole report is out before the caller acts on the exit status.
  out << (json ? FormatJson(report) : FormatText(report)) << std::flush;
  return ExitStatus(report);
}

}  // namespace commissioning
