#include "tarvo/ws/url.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>

#include "netbase/url.hpp"

namespace tarvo::ws {
namespace {

// Credentials travel in the header, never in the URL.
constexpr netbase::UrlRefusals kRefusals{
    "invalid URL: user information is not supported", "invalid URL: unclosed IPv6 address",
    "invalid URL: junk after IPv6 address", "invalid URL: missing host"};

bool equalsLower(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() &&
         std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == y;
         });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isEscape(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && s[i] == '%' && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0;
}

// Bytes that may not stand as they are in a request target: blanks, bytes outside ASCII (a
// gateway identifier such as "Hof-Müller" is sent as its UTF-8 bytes, "Hof-M%C3%BCller"), the
// characters that RFC 3986 never allows, and a "%" that does not begin an escape. Escapes already
// in the URL stay as they are.
std::string percentEncode(std::string_view target) {
  static constexpr char hex[] = "0123456789ABCDEF";
  static constexpr std::string_view kUnsafe = " \"<>\\^`{|}";
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    auto u = static_cast<unsigned char>(target[i]);
    const bool lonePercent = u == '%' && !isEscape(target, i);
    if (u >= 0x80 || kUnsafe.find(static_cast<char>(u)) != std::string_view::npos || lonePercent) {
      out.push_back('%');
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 0xF]);
    } else {
      out.push_back(static_cast<char>(u));
    }
  }
  return out;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (isEscape(s, i)) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string URL::HostHeader() const {
  return netbase::HostAndPort(Host, PortGiven ? std::string_view(Port) : std::string_view());
}

std::string URL::ID() const {
  return LastPathElement(Path);
}

std::string LastPathElement(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

common::Result<URL> ParseURL(std::string_view text) {
  // The URL ends up in the request line and the Host header: no control character may break out
  // of them. Other bytes outside printable ASCII are percent-encoded in the path (below).
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return common::Error("invalid URL: control character in URL");
  }
  auto split = netbase::SplitScheme(text);
  if (!split) return common::Error("invalid URL: missing scheme");
  URL url;
  if (equalsLower(split->scheme, "wss")) {
    url.Secure = true;
  } else if (!equalsLower(split->scheme, "ws")) {
    return common::Errorf("invalid URL: scheme \"{}\" is not ws or wss", split->scheme);
  }
  GW_TRY(parts, netbase::SplitAuthority(split->rest, netbase::kWebSyntax, kRefusals));
  if (std::any_of(parts.host.begin(), parts.host.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u >= 0x7f;
      })) {
    return common::Errorf("invalid URL: host \"{}\" holds characters outside printable ASCII",
                          parts.host);
  }
  if (parts.portGiven && !netbase::PortNumber(parts.port)) {
    return common::Errorf("invalid URL: invalid port \"{}\"", parts.port);
  }
  url.Host = std::string(parts.host);
  url.PortGiven = parts.portGiven;
  url.Port = url.PortGiven ? std::string(parts.port) : (url.Secure ? "443" : "80");
  url.Path = percentDecode(parts.target.substr(0, parts.target.find('?')));
  url.Target = netbase::RequestTarget(percentEncode(parts.target));
  return url;
}

}  // namespace tarvo::ws
