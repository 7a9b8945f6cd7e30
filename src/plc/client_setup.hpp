#pragma once
// Start-up of the PLC connection: endpoint discovery, the choice between an unsecured connection
// (policy None, anonymous) and a secured one (Basic256Sha256 SignAndEncrypt, user name, the
// client certificate of the last start or a new one when it no longer serves, see
// CheckCertificateReuse, the server's certificate checked against the trust store), connecting,
// and the keep-alive. Every failure is a fatal record. Thread-safety: for the
// start-up thread.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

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
  utils::Logger* log = &utils::Log;
  // The network loop, which must outlive the client: its thread may not call the client, and
  // once it stops the client's calls fail; nullptr: none.
  common::concurrency::Loop* loop = nullptr;
};

// The connected client for `endpointUrl`, or the empty client in test mode. A set-up failure is a
// fatal record, which ends the process; only when setup.log does not end it (tests) does this
// return, with nullptr.
std::shared_ptr<OpcuaClient> NewOpcuaClient(const std::string& endpointUrl,
                                            const OpcuaSetup& setup);

// With GlobalConfigInstance, the working directory, the trust store "pki" beside the node map, the
// default timings, utils::Log and `loop`.
std::shared_ptr<OpcuaClient> NewOpcuaClient(const std::string& endpointUrl,
                                            common::concurrency::Loop& loop);

// Whether a secured start with cert.pem and key.pem in `workDir` (empty: the working directory)
// uses them as they are, and if not why; reads the two files only. The start makes new ones
// when not.
CertificateReuse ClientCertificateReuse(const std::filesystem::path& workDir,
                                        std::chrono::system_clock::time_point now);

// "opc.tcp://<opcua_ipaddress>:<opcua_port>", both inserted as they are.
std::string OpcuaEndpointUrl(const configs::GlobalConfig& settings);

}  // namespace plc
