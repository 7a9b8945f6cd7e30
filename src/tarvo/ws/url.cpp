#include "tarvo/ws/url.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>

namespace tarvo::ws {
namespace {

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
  std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return PortGiven ? host + ":" + Port : host;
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
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return common::Error("invalid URL: missing scheme");
  URL url;
  auto scheme = text.substr(0, sep);
  if (equalsLower(scheme, "wss")) {
    url.Secure = true;
  } else if (!equalsLower(scheme, "ws")) {
    return common::Errorf("invalid URL: scheme \"{}\" is not ws or wss", scheme);
  }
  auto rest = text.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto authorityEnd = rest.find_first_of("/?");
  auto authority = rest.substr(0, authorityEnd);
  auto target =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  if (authority.find('@') != std::string_view::npos) {
    return common::Error("invalid URL: user information is not supported");
  }

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return common::Error("invalid URL: unclosed IPv6 address");
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return common::Error("invalid URL: junk after IPv6 address");
      port = after.substr(1);
      url.PortGiven = true;
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    url.PortGiven = true;
  }
  if (host.empty()) return common::Error("invalid URL: missing host");
  if (std::any_of(host.begin(), host.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u >= 0x7f;
      })) {
    return common::Errorf("invalid URL: host \"{}\" holds characters outside printable ASCII",
                          host);
  }
  if (url.PortGiven) {
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return common::Errorf("invalid URL: invalid port \"{}\"", port);
    }
    auto n = std::stoul(std::string(port));
    if (n == 0 || n > 65535) return common::Errorf("invalid URL: invalid port \"{}\"", port);
  }
  url.Host = std::string(host);
  url.Port = url.PortGiven ? std::string(port) : (url.Secure ? "443" : "80");
  url.Path = percentDecode(target.substr(0, target.find('?')));
  std::string sent = percentEncode(target);
  // Appended rather than `"/" + text`: GCC 12 at -O3 reports a false -Wrestrict overlap inside
  // std::string for a literal put in front of a string.
  url.Target =
      sent.empty() || sent.front() == '?' ? std::string("/").append(sent) : std::move(sent);
  return url;
}

}  // namespace tarvo::ws
