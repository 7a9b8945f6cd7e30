#pragma once
// WebSocket URLs (ws:// and wss://). Thread-safety: pure functions and a value type.

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tarvo::ws {

struct URL {
  bool Secure = false;     // wss
  std::string Host;        // a name or an address; IPv6 addresses without brackets
  std::string Port;        // as given, else "80" or "443"
  bool PortGiven = false;  // whether the URL names the port
  std::string Path;        // the path with its %-escapes decoded; may be empty
  // Path and query as sent in the request line, blanks and bytes outside ASCII %-encoded ("/Hof
  // 1" is sent as "/Hof%201"); "/" for an empty path.
  std::string Target;

  // The value of the Host header field: the host, bracketed when IPv6, and the port if given.
  std::string HostHeader() const;
  // The connection id: the last element of the path.
  std::string ID() const;
};

// Accepts ws and wss URLs with a host and an optional port; a fragment is dropped. Control
// characters anywhere, a host with blanks or bytes outside printable ASCII, and user information
// are refused.
common::Result<URL> ParseURL(std::string_view text);

// The last element of a slash-separated path, trailing slashes ignored: "." for an empty path and
// "/" for a path of slashes only.
std::string LastPathElement(std::string_view path);

}  // namespace tarvo::ws
