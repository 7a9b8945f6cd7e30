#pragma once
// The control centre's endpoint as the settings describe it, the mirror of the PLC client's
// set-up (plc/client_setup.hpp): a plain WebSocket transport with basic credentials, or a TLS one
// with the system's roots, ca_certificate beside them and the optional client certificate, under
// the gateway endpoint. Thread-safety: for the start-up thread.

#include <memory>
#include <string>
#include <string_view>

#include "common/concurrency/life_signs.hpp"
#include "common/concurrency/loop.hpp"
#include "common/result.hpp"
#include "configs/settings.hpp"
#include "tarvo/v10/endpoint/velto_gateway.hpp"
#include "tarvo/ws/client.hpp"
#include "utils/logger.hpp"

namespace gateway {

// The read task of the transport shows its life in `lifeSigns` when given.
//
// The endpoints: plain with basic credentials gateway_identifier/gateway_password (a warning
// record when there is a password, which then travels without encryption), or TLS with the
// system's roots, ca_certificate beside them and the optional client certificate, without
// credentials. TLS fails when the system roots cannot be loaded, or when ca_certificate is set
// but cannot be read or holds no PEM certificate.
std::shared_ptr<tarvo::v10::endpoint::VeltoGateway> setupVeltoGateway(
    const std::string& gatewayId, const configs::GlobalConfig& settings,
    common::concurrency::Loop& loop, const utils::Logger& log,
    common::concurrency::LifeSigns* lifeSigns = nullptr);
common::Result<std::shared_ptr<tarvo::v10::endpoint::VeltoGateway>> setupTlsVeltoGateway(
    const std::string& gatewayId, const configs::GlobalConfig& settings,
    common::concurrency::Loop& loop, const utils::Logger& log,
    common::concurrency::LifeSigns* lifeSigns = nullptr);

// tls_enabled and the scheme of the control centre's URL must agree: set with ws://, or clear
// with wss://, is an error naming both settings. Other schemes are CheckControlCentreURL's.
common::Result<void> CheckTransportSettings(bool tlsEnabled, std::string_view csURL);

// gateway_identifier and control_centre_url as the transport will dial them: neither holds a
// control character, and `csURL` + "/" + `gatewayId` is a URL the transport parses. An error names
// the setting. An empty control_centre_url is left to the connection attempts, which report it.
common::Result<void> CheckControlCentreURL(std::string_view gatewayId, std::string_view csURL);

// The endpoint's WebSocket transport alone, as NewControlCentreEndpoint makes it (with the same
// checks and records), not connected: CheckControlCentreURL, CheckTransportSettings, then the TLS
// or the plain transport. The check command dials the control centre with it.
common::Result<std::shared_ptr<tarvo::ws::Client>> NewControlCentreTransport(
    std::string_view gatewayId, std::string_view csURL, const configs::GlobalConfig& settings,
    common::concurrency::Loop& loop, const utils::Logger& log);

// The endpoint for `csURL` as the settings describe it: CheckControlCentreURL and
// CheckTransportSettings, then TLS when tls_enabled is set, plain otherwise. The process ends its
// start with a fatal record on error.
common::Result<std::shared_ptr<tarvo::v10::endpoint::VeltoGateway>> NewControlCentreEndpoint(
    const std::string& gatewayId, std::string_view csURL, const configs::GlobalConfig& settings,
    common::concurrency::Loop& loop, const utils::Logger& log,
    common::concurrency::LifeSigns* lifeSigns = nullptr);

}  // namespace gateway
