#pragma once
// The check command (`velto-substrate-delivery check [--json]`): reads the settings, .env and
// the node map exactly as a start does and tests every link the gateway depends on, changing
// nothing anywhere. It writes no file (no settings file, node map, certificate, trust store entry
// or log file: its records go to standard error), writes nothing to the PLC, takes no instance
// lock and sends the control centre nothing but the opening handshake and a normal close.
//
//   settings        the settings file and .env as read, the effective values (secrets masked),
//                   the contradictions a start refuses (TLS against the URL's scheme, an
//                   unusable ca_certificate, an identifier or URL that cannot be dialled),
//                   found by the start's own checks
//   node map        the file as read, every node id well formed
//   PLC             TCP, the endpoints offered and the one the gateway would take; secured: what
//                   the trust store would do with the server's certificate and which client
//                   certificate a start would use; the session with the configured identity;
//                   every node the gateway uses (exists, its data type, writable where the
//                   gateway writes) and the pumping source of every filling station
//   control centre  name resolution, TCP, TLS as the gateway checks it, the WebSocket upgrade at
//                   /<identifier> with the sub-protocol and the gateway's credentials, the close
//
// Each network step has its own time-out; a step that fails ends its peer's section, and its line
// says what was not checked. Thread-safety: for one thread at a time.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "commissioning/report.hpp"
#include "common/clock.hpp"
#include "configs/environment.hpp"
#include "configs/service_config.hpp"
#include "configs/settings.hpp"
#include "tarvo/ws/client.hpp"
#include "utils/logger.hpp"

namespace commissioning {

struct CheckTimings {
  // Name resolution, and each TCP connection made only to see that a port answers.
  std::chrono::milliseconds connect{4000};
  // Each OPC UA request, the opening of the PLC's connection included.
  std::chrono::milliseconds opcuaRequest{4000};
  // The control centre's opening handshake (TCP, TLS, upgrade), and its close.
  std::chrono::milliseconds handshake{4000};
};

struct CheckContext {
  std::filesystem::path etcDir = "/etc/velto-gateway";
  std::filesystem::path workDir = ".";
  configs::Environment* env = nullptr;  // null: the process environment
  // Records of the settings loader and of the pieces the check uses; null: the settings logger
  // (standard error).
  utils::Logger* log = nullptr;
  CheckTimings timings;
  common::WallClock clock;
  // Filling stations 1 to this many are looked for with the pumping-source template.
  int templateStations = 32;
};

Report RunCheck(const CheckContext& ctx);

// The sections of RunCheck, for tests.
// `pkiDir`: the trust store beside the node map; `workDir`: where cert.pem and key.pem live.
struct PlcCheckContext {
  std::filesystem::path workDir = ".";
  std::filesystem::path pkiDir = "pki";
  CheckTimings timings;
  utils::Logger* log = nullptr;
  common::WallClock clock;
  int templateStations = 32;
};
// `nodes` null: the node map did not load, and no node is read.
void CheckPlc(const configs::GlobalConfig& settings,
              const configs::SubstrateDeliveryServiceConfig* nodes, const PlcCheckContext& ctx,
              Report& report);
// `transport`: the gateway's own (gateway::NewControlCentreTransport), unconnected; null when its
// set-up failed.
void CheckControlCentre(const configs::GlobalConfig& settings,
                        const std::shared_ptr<tarvo::ws::Client>& transport,
                        const CheckTimings& timings, Report& report);

// The command: RunCheck on the machine's own directories and environment, the table (or with
// `json` the JSON form) to `out`; returns the exit status, 0 when nothing failed, 1 otherwise.
int CheckCommand(bool json, std::ostream& out);

}  // namespace commissioning
