#pragma once
// Start-up of the PLC connection: endpoint discovery, the choice between an unsecured connection
// (policy None, anonymous) and a secured one (Basic256Sha256 SignAndEncrypt, user name, the
// client certificate of the last start or a new one when it no longer serves, see
// CheckCertificateReuse, the server's certificate checked against the trust store), connecting,
// and the keep-alive. Every failure is a fatal record. Thread-safety: for the
// start-up thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/clock.hpp"
#include "common/concurrency/life_signs.hpp"
#include "common/concurrency/loop.hpp"
#include "configs/settings.hpp"
#include "opcua/client.hpp"
#include "plc/certificate.hpp"
#include "plc/opcua_client.hpp"
#include "utils/logger.hpp"

namespace plc {

// What NewOpcuaClient works with; the process-wide overload fills it with the real ones.
struct OpcuaSetup {
  // test_mode, opcua_tls_enabled, opcua_username and opcua_password are used.
  configs::GlobalConfig settings;
  // Where cert.pem and key.pem are kept; empty: the working directory.
  std::filesystem::path workDir;
  // The trust store of the PLC's server certificates in secured mode (see TrustStore); empty:
  // "pki" in workDir.
  std::filesystem::path pkiDir;
  OpcuaTimings timings;
  opcua::ClientTimings clientTimings;
  // Where the records go (required).
  utils::Logger* log = nullptr;
  // The network loop (required), which must outlive the client: the keep-alive's timer runs on
  // it; its thread may not call the client, and once it stops the client's calls fail.
  common::concurrency::Loop* loop = nullptr;
  // Where the keep-alive (a beat at every read) and the OPC UA client's connector and delivering
  // thread (opcua::LifeSignSettings) show their life; null: nowhere.
  common::concurrency::LifeSigns* lifeSigns = nullptr;
  // Told of every change of the link: true once it is up (also the first time), false when it is
  // lost. On a thread of the client; it must not block or call the client. Empty: nobody.
  std::function<void(bool up)> onLinkChange;
};

// The connected client for `endpointUrl`, or the empty client in test mode. A set-up failure is a
// fatal record, which ends the process; only when setup.log does not end it (tests) does this
// return, with nullptr. Throws std::invalid_argument without a logger or a loop.
std::shared_ptr<OpcuaClient> NewOpcuaClient(const std::string& endpointUrl,
                                            const OpcuaSetup& setup);

// Where the gateway keeps the trust store of the PLC's certificates: "pki" beside the node map
// `nodeMapPath` (/etc/velto-gateway/pki, or pki in the working directory when the node map lives
// there).
std::filesystem::path TrustStoreBeside(const std::filesystem::path& nodeMapPath);

// Whether a secured start with cert.pem and key.pem in `workDir` (empty: the working directory)
// uses them as they are, and if not why; reads the two files only. The start makes new ones
// when not.
CertificateReuse ClientCertificateReuse(const std::filesystem::path& workDir,
                                        common::SystemClock::time_point now);

// "opc.tcp://<opcua_ipaddress>:<opcua_port>", both inserted as they are.
std::string OpcuaEndpointUrl(const configs::GlobalConfig& settings);

}  // namespace plc
