/*
 * Turns connection states into text and splits endpoint URLs into host and port. ParseEndpointUrl
 * checks scheme, authority and port in turn, and the first refusal becomes a
 * BadTcpEndpointUrlInvalid error that quotes the URL.
 */
#include "opcua/settings.hpp"

#include "netbase/url.hpp"
#include "opcua/status_codes.hpp"

namespace opcua {

// Without a default case, compilers can warn about a new state left out here; the last return
// catches values outside the enum.
std::string_view ToString(ConnectionState state) {
  switch (state) {
    case ConnectionState::Disconnected:
      return "disconnected";
    case ConnectionState::Connecting:
      return "connecting";
    case ConnectionState::Connected:
      return "connected";
    case ConnectionState::Reconnecting:
      return "reconnecting";
  }
  return "unknown";
}

common::Result<EndpointAddress> ParseEndpointUrl(std::string_view url) {
  constexpr std::string_view kScheme = "opc.tcp";
  auto split = netbase::SplitScheme(url);
  if (!split || split->scheme != kScheme) {
    return StatusError(status::BadTcpEndpointUrlInvalid,
                       fmt::format("endpoint URL \"{}\" does not start with {}://", url, kScheme));
  }
  // The refusals become "<text> in \"<url>\"".
  static constexpr netbase::UrlRefusals kRefusals{"", "bad host", "bad host", "no host"};
  auto parts = netbase::SplitAuthority(split->rest, netbase::kOpcTcpSyntax, kRefusals);
  if (!parts) {
    return StatusError(status::BadTcpEndpointUrlInvalid,
                       fmt::format("{} in \"{}\"", parts.error().Text(), url));
  }
  if (!netbase::AllDigits(parts.value().port)) {
    return StatusError(status::BadTcpEndpointUrlInvalid, fmt::format("bad port in \"{}\"", url));
  }
  // The port stays text. Host "plc" without a port gives "plc" and "4840", the registered OPC UA
  // port.
  return EndpointAddress{std::string(parts.value().host),
                         parts.value().port.empty() ? "4840" : std::string(parts.value().port)};
}

}  // namespace opcua
