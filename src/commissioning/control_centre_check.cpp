// The control centre's section of the check: the gateway's own transport dials /<identifier>
// with its TLS set-up and credentials and closes again with 1000; no message is sent.

#include <fmt/format.h>
#include <openssl/x509_vfy.h>

#include "commissioning/check.hpp"
#include "commissioning/probe.hpp"
#include "common/concurrency/signal.hpp"
#include "tarvo/v10/endpoint/velto_gateway.hpp"
#include "tarvo/ws/errors.hpp"
#include "tarvo/ws/url.hpp"

namespace commissioning {
namespace {

constexpr const char* kCcArea = "control centre";

// The :g form drops trailing zeros: 4000 ms reads "4 s" and 2500 ms "2.5 s".
std::string handshakeText(std::chrono::milliseconds d) {
  return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000.0);
}

// What a refused certificate means for the one who set the gateway up.
std::string certificateAdvice(long verifyResult, const tarvo::ws::URL& url,
                              const configs::GlobalConfig& settings) {
  switch (verifyResult) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return fmt::format(
          "the control centre's certificate is not made out for {}, the host of "
          "control_centre_url",
          url.Host);
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "the control centre's certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "the control centre's certificate is not valid yet (is the clock right?)";
    // All five mean that the chain did not lead to a trusted root: an issuer is missing, or a
    // self-signed certificate is not among the trusted ones. The advice then depends on whether a
    // CA file of the user's own is already set.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return settings.CaCertificate.empty()
                 ? std::string(
                       "the control centre's certificate is not signed by a CA the system trusts; "
                       "set ca_certificate to the PEM file of its CA")
                 : fmt::format(
                       "the control centre's certificate is signed neither by a CA the system "
                       "trusts nor by one in ca_certificate {}",
                       settings.CaCertificate);
    // Other results have no advice of their own, so the detail is left to the VerifyText that the
    // caller adds in brackets.
    default:
      return "the control centre's certificate was refused";
  }
}

}  // namespace

// Goes from the simplest test to the fullest: settings, name resolution, a bare TCP connection,
// then the transport's own handshake and close. A failing step returns at once, so the last line
// of the section shows how far the way is open. The transport's handler and time-outs are set
// before Start, so that they hold for the handshake.
void CheckControlCentre(const configs::GlobalConfig& settings,
                        const std::shared_ptr<tarvo::ws::Client>& transport,
                        const CheckTimings& timings, Report& report) {
  // With both unset, only control_centre_url is named.
  if (settings.ControlCentrerURL.empty() || settings.GatewayId.empty()) {
    report.Fail(kCcArea, "settings",
                fmt::format("{} not set: the gateway cannot register at the control centre",
                            settings.ControlCentrerURL.empty() ? "control_centre_url"
                                                               : "gateway_identifier"));
    return;
  }
  // The endpoint dials "<control_centre_url>/<gateway_identifier>".
  const std::string target = fmt::format("{}/{}", settings.ControlCentrerURL, settings.GatewayId);
  // A URL that cannot be dialled has its settings line (gateway::CheckControlCentreURL).
  auto url = tarvo::ws::ParseURL(target);
  if (!url) return;

  auto addresses = Resolve(url.value().Host, url.value().Port, timings.connect);
  if (!addresses) {
    report.Fail(kCcArea, "name resolution",
                addresses.error().Text() + "; nothing further of the control centre was checked");
    return;
  }
  std::string list;
  for (const auto& a : addresses.value()) list += (list.empty() ? "" : ", ") + a;
  report.Ok(kCcArea, "name resolution", fmt::format("{} is {}", url.value().Host, list));

  // Tested apart from the transport's own connection, so that a closed port gets its own line and
  // is not mistaken for a TLS or WebSocket fault.
  auto reached = ConnectTcp(addresses.value(), url.value().Port, timings.connect);
  if (!reached) {
    report.Fail(kCcArea, "TCP",
                reached.error().Text() + "; nothing further of the control centre was checked");
    return;
  }
  report.Ok(kCcArea, "TCP",
            fmt::format("port {} answers at {}", url.value().Port, reached.value()));

  // Without a transport its set-up failed, which the settings' lines report.
  if (!transport) return;
  const auto& ws = transport;
  // Shared with the handler, as the transport belongs to the caller and can outlive this function:
  // when the wait at the end runs out, a late close still finds the signal alive.
  auto closed = std::make_shared<common::concurrency::Signal>();
  ws->SetDisconnectedHandler([closed](std::optional<common::Error>) { closed->Close(); });
  ws->SetRequestedSubProtocol(tarvo::v10::endpoint::kSubProtocol);
  tarvo::ws::ClientTimeoutConfig timeouts = tarvo::ws::NewClientTimeoutConfig();
  timeouts.HandshakeTimeout = timings.handshake;
  timeouts.WriteWait = timings.handshake;
  ws->SetTimeoutConfig(timeouts);

  const std::string at = url.value().Target;
  const std::string credentials =
      settings.TlsEnabled ? std::string("without basic credentials, as under TLS")
                          : fmt::format("with the basic credentials of gateway_identifier \"{}\"",
                                        settings.GatewayId);
  auto started = ws->Start(target);
  if (!started) {
    const common::Error& error = started.error();
    // Tried first, as a failed TLS handshake means that no upgrade took place. X509_V_OK with this
    // error says the certificate was not the cause, so the error's own text is given instead of
    // advice.
    if (const auto* tls = error.As<tarvo::ws::TlsHandshakeError>()) {
      report.Fail(
          kCcArea, "TLS",
          tls->VerifyResult != X509_V_OK
              ? fmt::format("{} ({})", certificateAdvice(tls->VerifyResult, url.value(), settings),
                            tls->VerifyText)
              : fmt::format("the TLS handshake failed: {}", error.Text()));
      return;
    }
    if (url.value().Secure) {
      report.Ok(kCcArea, "TLS", "the certificate chain and the host name verified");
    }
    if (const auto* refused = error.As<tarvo::ws::HttpConnectionError>()) {
      std::string why;
      // Both codes turn the credentials down, but the remedy differs: under TLS none were sent,
      // otherwise the pair that was sent was not accepted. 404 points to the identifier, which is
      // the last part of the path; further codes are reported without a reason, since `why` stays
      // empty.
      if (refused->HttpCode == 401 || refused->HttpCode == 403) {
        why = settings.TlsEnabled
                  ? std::string(
                        ": the control centre wants credentials the gateway does not "
                        "send under TLS")
                  : fmt::format(
                        ": the control centre does not accept gateway_identifier \"{}\" "
                        "with this gateway_password",
                        settings.GatewayId);
      } else if (refused->HttpCode == 404) {
        why = fmt::format(": no gateway \"{}\" at {}", settings.GatewayId,
                          settings.ControlCentrerURL);
      }
      report.Fail(kCcArea, "WebSocket upgrade",
                  fmt::format("refused at {} with HTTP {}{}", at, refused->HttpStatus, why));
      return;
    }
    if (error.As<tarvo::ws::TimeoutError>() != nullptr) {
      report.Fail(kCcArea, "WebSocket upgrade",
                  fmt::format("no answer to the opening handshake within {}",
                              handshakeText(timings.handshake)));
      return;
    }
    report.Fail(kCcArea, "WebSocket upgrade", error.Text());
    return;
  }
  // Start reports success as a whole, so the TLS line is written here, ahead of the upgrade's, and
  // for a secure URL only.
  if (url.value().Secure) {
    report.Ok(kCcArea, "TLS", "the certificate chain and the host name verified");
  }
  report.Ok(kCcArea, "WebSocket upgrade",
            fmt::format("accepted at {} with the sub-protocol \"{}\" offered, {}", at,
                        tarvo::v10::endpoint::kSubProtocol, credentials));
  // The disconnected handler closes the signal, so it has to be in place before this; the wait
  // then tells whether the close was completed in time.
  ws->Stop();
  if (closed->WaitFor(timings.handshake)) {
    report.Ok(kCcArea, "close", "a normal close (1000), no message sent");
  } else {
    // A warning and not a failure, so it does not turn the exit status to 1: the upgrade has
    // already shown that the gateway can connect.
    report.Warn(kCcArea, "close",
                fmt::format("the close (1000) was not answered within {}",
                            handshakeText(timings.handshake)));
  }
}

}  // namespace commissioning
