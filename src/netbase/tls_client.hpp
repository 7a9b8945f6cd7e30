#pragma once
// The TLS client set-up of every secure client here (the WebSocket transport, the HTTPS client): a
// context of TLS 1.2 or newer that always verifies the server, the roots it trusts, and per
// connection the server name sent and checked against the certificate. Thread-safety: set a
// context up from one thread before connections share it; a connection's check is set on the
// connection's own thread before its handshake.

#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace netbase {

// OpenSSL's workarounds for known server bugs (SSL_OP_ALL). They change what the client sends:
// its hello is padded to 512 bytes, for one.
enum class ServerBugWorkarounds { kOn, kOff };

// A client context of TLS 1.2 or newer that verifies the server's certificate; it trusts no root
// yet.
std::shared_ptr<boost::asio::ssl::context> NewTlsClientContext(ServerBugWorkarounds workarounds);

// Trusts the operating system's root certificates; the error is OpenSSL's text.
common::Result<void> AddSystemRoots(boost::asio::ssl::context& context);

// Trusts every certificate of a PEM text, up to the first block that is none; how many were
// added.
int AddRootCertificatesPem(boost::asio::ssl::context& context, std::string_view pem);

// Whether a wildcard may stand for part of a name's label ("f*.example.com"), as well as for a
// whole label ("*.example.com").
enum class PartialWildcards { kRefused, kAccepted };

// Prepares one connection's handshake: sends a host name (never an address) as the server name,
// and makes the verification of the server's certificate also check that it is made out for
// `host` (a name, or an address: then an IP address entry). False when OpenSSL takes neither.
bool CheckServerName(ssl_st* connection, const std::string& host, PartialWildcards wildcards);

}  // namespace netbase
