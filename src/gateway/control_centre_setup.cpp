/*
 * Turns the settings into a WebSocket transport to the control centre, bare or wrapped in a
 * gateway endpoint. Both public factories run the same two checks on the URL before they build a
 * transport, then branch on TlsEnabled into one of the two local builders. The plain builder
 * cannot fail and returns a bare pointer, while the TLS one returns a Result because loading trust
 * material can fail. Nothing here connects, and no state is kept between calls.
 */
#include "gateway/control_centre_setup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "netbase/file.hpp"
#include "tarvo/ws/client.hpp"
#include "tarvo/ws/tls_config.hpp"
#include "tarvo/ws/url.hpp"

namespace gateway {

namespace {

// The life signs are attached before the caller gets the transport; with null, as
// NewControlCentreTransport passes, its life is not watched.
std::shared_ptr<tarvo::ws::Client> plainTransport(const configs::GlobalConfig& settings,
                                                  common::concurrency::Loop& loop,
                                                  const utils::Logger& log,
                                                  common::concurrency::LifeSigns* lifeSigns) {
  auto transport = tarvo::ws::NewClient(loop);
  if (lifeSigns != nullptr) transport->WatchLife(*lifeSigns);
  // The user name is the GatewayId of the settings, not the gatewayId argument of the callers,
  // which names the endpoint and ends the dialled URL. The credentials are set even when the
  // password is empty; just the warning depends on it.
  transport->SetBasicAuth(settings.GatewayId, settings.GatewayPassword);
  if (!settings.GatewayPassword.empty()) {
    log.Warn(
        "basic authentication without TLS: gateway_password travels without encryption (set "
        "tls_enabled with a wss:// control_centre_url)");
  }
  return transport;
}

// Builds the whole TLS configuration before the client exists, because the client takes it over by
// move. Basic credentials are not set on this path.
common::Result<std::shared_ptr<tarvo::ws::Client>> tlsTransport(
    const configs::GlobalConfig& settings, common::concurrency::Loop& loop,
    const utils::Logger& log, common::concurrency::LifeSigns* lifeSigns) {
  tarvo::ws::TlsConfig tls;
  GW_TRYV(tls.AddSystemRoots());

  // A trust anchor that is configured but cannot be used is an error, never a silent fallback to
  // the system roots alone; a usable one is trusted beside them.
  if (settings.CaCertificate.empty()) {
    log.Info("no ca.cert file found, will use system CA certificates");
  } else {
    auto pem = netbase::ReadFile(settings.CaCertificate);
    if (!pem) return common::Errorf("ca_certificate: {}", pem.error().Text());
    auto added = tls.AddRootCertificatesPem(pem.value());
    if (!added) return common::Errorf("ca_certificate: {}", added.error().Text());
    // A file can be read and parsed without an error and still add nothing, for instance when it
    // has no PEM block, so a count of zero is an error of its own.
    if (added.value() == 0) {
      return common::Errorf("ca_certificate: no PEM certificate in {}", settings.CaCertificate);
    }
  }

  // A client certificate is tried just when both the certificate and its key are configured.
  // Unlike ca_certificate, a pair that fails to load does not end the set-up: it is recorded and
  // the transport is made without it.
  if (!settings.ClientCertificate.empty() && !settings.ClientCertificateKey.empty()) {
    // A failed load leaves the configuration as it was: no client certificate.
    if (auto used = tls.UseClientCertificateFiles(settings.ClientCertificate,
                                                  settings.ClientCertificateKey);
        !used) {
      log.Infof("couldn't load client TLS certificate: {}", used.error().Text());
    }
  }

  auto transport = tarvo::ws::NewTLSClient(loop, std::move(tls));
  if (lifeSigns != nullptr) transport->WatchLife(*lifeSigns);
  return transport;
}

}  // namespace

std::shared_ptr<tarvo::v10::endpoint::VeltoGateway> setupVeltoGateway(
    const std::string& gatewayId, const configs::GlobalConfig& settings,
    common::concurrency::Loop& loop, const utils::Logger& log,
    common::concurrency::LifeSigns* lifeSigns) {
  return tarvo::v10::endpoint::NewVeltoGateway(gatewayId, nullptr,
                                               plainTransport(settings, loop, log, lifeSigns));
}

common::Result<std::shared_ptr<tarvo::v10::endpoint::VeltoGateway>> setupTlsVeltoGateway(
    const std::string& gatewayId, const configs::GlobalConfig& settings,
    common::concurrency::Loop& loop, const utils::Logger& log,
    common::concurrency::LifeSigns* lifeSigns) {
  GW_TRY(transport, tlsTransport(settings, loop, log, lifeSigns));
  // Recorded after the transport was made, so a failed TLS set-up leaves no such record.
  log.Infof("Setup Secured VeltoGateway with ID: {}", gatewayId);
  return tarvo::v10::endpoint::NewVeltoGateway(gatewayId, nullptr, std::move(transport));
}

common::Result<void> CheckTransportSettings(bool tlsEnabled, std::string_view csURL) {
  const std::size_t colon = csURL.find(':');
  std::string scheme(csURL.substr(0, colon == std::string_view::npos ? 0 : colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (tlsEnabled && scheme == "ws") {
    return common::Errorf("tls_enabled is true but control_centre_url is not a wss:// URL: {}",
                          csURL);
  }
  if (!tlsEnabled && scheme == "wss") {
    return common::Errorf("control_centre_url is a wss:// URL but tls_enabled is false: {}", csURL);
  }
  return common::Ok();
}

common::Result<void> CheckControlCentreURL(std::string_view gatewayId, std::string_view csURL) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative,
  // compare below 0x20 and count as a control character.
  const auto control = [](std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u < 0x20 || u == 0x7f;
    });
  };
  if (control(gatewayId)) return common::Error("gateway_identifier holds a control character");
  if (control(csURL)) return common::Error("control_centre_url holds a control character");
  // No URL yet: the connection attempts say so, as they always have.
  if (csURL.empty()) return common::Ok();
  // What the RPC client dials.
  const std::string dialled = fmt::format("{}/{}", csURL, gatewayId);
  if (auto url = tarvo::ws::ParseURL(dialled); !url) {
    return common::Errorf("control_centre_url: {}", url.error().Text());
  }
  return common::Ok();
}

common::Result<std::shared_ptr<tarvo::ws::Client>> NewControlCentreTransport(
    std::string_view gatewayId, std::string_view csURL, const configs::GlobalConfig& settings,
    common::concurrency::Loop& loop, const utils::Logger& log) {
  // An empty csURL passes both checks, since its scheme is empty too, and a transport is still
  // returned.
  GW_TRYV(CheckControlCentreURL(gatewayId, csURL));
  GW_TRYV(CheckTransportSettings(settings.TlsEnabled, csURL));
  if (settings.TlsEnabled) return tlsTransport(settings, loop, log, nullptr);
  return plainTransport(settings, loop, log, nullptr);
}

common::Result<std::shared_ptr<tarvo::v10::endpoint::VeltoGateway>> NewControlCentreEndpoint(
    const std::string& gatewayId, std::string_view csURL, const configs::GlobalConfig& settings,
    common::concurrency::Loop& loop, const utils::Logger& log,
    common::concurrency::LifeSigns* lifeSigns) {
  // These are the checks of NewControlCentreTransport in the same order; keep the two alike, so
  // that a URL accepted there is accepted here.
  GW_TRYV(CheckControlCentreURL(gatewayId, csURL));
  GW_TRYV(CheckTransportSettings(settings.TlsEnabled, csURL));
  if (settings.TlsEnabled) return setupTlsVeltoGateway(gatewayId, settings, loop, log, lifeSigns);
  log.Infof("Setup VeltoGateway with ID: {}", gatewayId);
  return setupVeltoGateway(gatewayId, settings, loop, log, lifeSigns);
}

}  // namespace gateway
