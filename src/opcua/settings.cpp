#include "opcua/settings.hpp"

#include "opcua/status_codes.hpp"

namespace opcua {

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
  constexpr std::string_view kScheme = "opc.tcp://";
  if (url.size() < kScheme.size() || url.substr(0, kScheme.size()) != kScheme) {
    return StatusError(status::BadTcpEndpointUrlInvalid,
                       fmt::format("endpoint URL \"{}\" does not start with {}", url, kScheme));
  }
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find('/'));
  EndpointAddress a;
  std::string_view portText;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) {
      return StatusError(status::BadTcpEndpointUrlInvalid, fmt::format("bad host in \"{}\"", url));
    }
    a.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      return StatusError(status::BadTcpEndpointUrlInvalid, fmt::format("bad host in \"{}\"", url));
    }
    if (!rest.empty()) portText = rest.substr(1);
  } else {
    auto colon = rest.find(':');
    a.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) portText = rest.substr(colon + 1);
  }
  if (a.host.empty()) {
    return StatusError(status::BadTcpEndpointUrlInvalid, fmt::format("no host in \"{}\"", url));
  }
  if (portText.empty()) portText = "4840";
  for (char c : portText) {
    if (c < '0' || c > '9') {
      return StatusError(status::BadTcpEndpointUrlInvalid, fmt::format("bad port in \"{}\"", url));
    }
  }
  a.port = std::string(portText);
  return a;
}

}  // namespace opcua
