#pragma once
// The parts of the URLs that the clients here dial (ws and wss, http and https, opc.tcp): scheme,
// host (IPv6 addresses in brackets), port and request target. The splitting is shared; each kind
// of URL keeps its own syntax (UrlSyntax), each caller its refusal texts, and the caller checks the
// scheme, the host's characters and the port as that kind always has. Thread-safety: pure
// functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace netbase {

struct SchemeAndRest {
  std::string_view scheme;  // as written
  std::string_view rest;    // everything after "://"
};

// Splits "scheme://rest" at the first "://"; nullopt when there is none.
std::optional<SchemeAndRest> SplitScheme(std::string_view url);

// How one kind of URL reads what follows "://".
struct UrlSyntax {
  std::string_view authorityEnds;  // the characters that end the authority
  bool portAfterLastColon;  // an unbracketed "host:port" splits at its last colon, else its first
  bool refuseUserInfo;      // an "@" in the authority is refused, else it is part of the host
};
// ws, wss, http and https: "/", "?" or "#" ends the authority; user information is refused.
inline constexpr UrlSyntax kWebSyntax{"/?#", true, true};
// opc.tcp: only "/" ends the authority, the port follows the first colon, and an "@" stays in the
// host.
inline constexpr UrlSyntax kOpcTcpSyntax{"/", false, false};

// The texts of SplitAuthority's refusals, each caller's own.
struct UrlRefusals {
  std::string_view userInfo;
  std::string_view unclosedIpv6;
  std::string_view textAfterIpv6;  // something other than ":port" after "]"
  std::string_view noHost;
};

struct Authority {
  std::string_view host;    // never empty; an IPv6 address without its brackets
  std::string_view port;    // as written; empty when none is given
  bool portGiven = false;   // a colon follows the host, even with nothing after it
  std::string_view target;  // path and query as written, the fragment cut off; may be empty
};

// The host, port and target of `rest` (what follows "://"), or a plain error with one of the
// texts of `refusals`. Refusals are checked in this order: user information, an unclosed or
// followed IPv6 bracket, no host.
common::Result<Authority> SplitAuthority(std::string_view rest, const UrlSyntax& syntax,
                                         const UrlRefusals& refusals);

// Whether `text` holds nothing but the digits 0-9 (true when it is empty).
bool AllDigits(std::string_view text);

// The number of a port of one to five digits from 1 to 65535; nullopt for anything else.
std::optional<std::uint16_t> PortNumber(std::string_view port);

// "host" or, when `port` is not empty, "host:port"; an IPv6 address in brackets.
std::string HostAndPort(std::string_view host, std::string_view port);

// The target as sent in a request line: "/" in front when it is empty or begins with the query.
std::string RequestTarget(std::string target);

}  // namespace netbase
