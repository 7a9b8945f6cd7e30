/*
 * Takes URLs apart and puts host, port and request target together again. A caller splits off the
 * scheme first, then hands the rest to the authority splitter with the syntax for that scheme. The
 * parts are views into the caller's text, which must outlive them; the port stays text until it is
 * converted separately.
 */
#include "netbase/url.hpp"

#include <algorithm>
#include <utility>

namespace netbase {

std::optional<SchemeAndRest> SplitScheme(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  return SchemeAndRest{url.substr(0, sep), url.substr(sep + 3)};
}

// With the web syntax, "[::1]:8443/a?b#c" gives host "::1", port "8443" and target "/a?b".
common::Result<Authority> SplitAuthority(std::string_view rest, const UrlSyntax& syntax,
                                         const UrlRefusals& refusals) {
  Authority a;
  const auto end = rest.find_first_of(syntax.authorityEnds);
  // Without an end character the position is npos, so the whole rest is the authority and the
  // target stays empty.
  const std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos) {
    a.target = rest.substr(end);
    a.target = a.target.substr(0, a.target.find('#'));
  }
  if (syntax.refuseUserInfo && authority.find('@') != std::string_view::npos) {
    return common::Error(std::string(refusals.userInfo));
  }
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return common::Error(std::string(refusals.unclosedIpv6));
    a.host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return common::Error(std::string(refusals.textAfterIpv6));
      a.port = after.substr(1);
      a.portGiven = true;
    }
  } else if (const auto colon =
                 syntax.portAfterLastColon ? authority.rfind(':') : authority.find(':');
             colon != std::string_view::npos) {
    // For "a:b:1" the last colon gives host "a:b" and port "1", the first gives host "a" and port
    // "b:1".
    a.host = authority.substr(0, colon);
    a.port = authority.substr(colon + 1);
    a.portGiven = true;
  } else {
    a.host = authority;
  }
  // Catches ":80" and "[]" as well as an empty authority.
  if (a.host.empty()) return common::Error(std::string(refusals.noHost));
  return a;
}

bool AllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint16_t> PortNumber(std::string_view port) {
  // Five digits give at most 99999, so the sum below cannot overflow; leading zeros pass, and
  // "00080" gives 80.
  if (port.empty() || port.size() > 5 || !AllDigits(port)) return std::nullopt;
  unsigned n = 0;
  for (char c : port) n = n * 10 + static_cast<unsigned>(c - '0');
  if (n == 0 || n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

std::string HostAndPort(std::string_view host, std::string_view port) {
  // A colon marks an IPv6 address, so the host must come without brackets or it gets a second
  // pair.
  std::string text = host.find(':') != std::string_view::npos
                         ? std::string("[").append(host).append("]")
                         : std::string(host);
  if (!port.empty()) text.append(":").append(port);
  return text;
}

std::string RequestTarget(std::string target) {
  // Appended rather than `"/" + target`: GCC 12 at -O3 reports a false -Wrestrict overlap inside
  // std::string for a literal put in front of a string.
  if (target.empty() || target.front() == '?') return std::string("/").append(target);
  return target;
}

}  // namespace netbase
