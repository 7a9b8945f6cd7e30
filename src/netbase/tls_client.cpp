/*
 * Builds client TLS contexts and ties each connection to the host it is meant to reach. A context
 * starts without roots, so one of the root functions has to fill its store before a handshake can
 * verify a server. The name check then goes on each connection, since one context may serve
 * several hosts.
 */
#include "netbase/tls_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include "netbase/openssl.hpp"

namespace netbase {

namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> NewTlsClientContext(ServerBugWorkarounds workarounds) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  if (workarounds == ServerBugWorkarounds::kOn)
    context->set_options(ssl::context::default_workarounds);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

common::Result<void> AddSystemRoots(ssl::context& context) {
  if (SSL_CTX_set_default_verify_paths(context.native_handle()) != 1) {
    return common::Error(TakeOpenSslError());
  }
  return common::Ok();
}

int AddRootCertificatesPem(ssl::context& context, std::string_view pem) {
  auto bio = MemoryBio(pem);
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  int added = 0;
  // The store takes its own reference, so the certificate can be released after each turn.
  while (X509Ptr cert = ReadPemCertificate(bio.get())) {
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  }
  // The loop ends on the first block that is no certificate (or at the end of the text).
  ERR_clear_error();
  return added;
}

bool CheckServerName(SSL* connection, const std::string& host, PartialWildcards wildcards) {
  boost::system::error_code notAddress;
  boost::asio::ip::make_address(host, notAddress);
  X509_VERIFY_PARAM* param = SSL_get0_param(connection);
  X509_VERIFY_PARAM_set_hostflags(
      param, wildcards == PartialWildcards::kRefused ? X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS : 0);
  const bool ok = notAddress
                      ? SSL_set_tlsext_host_name(connection, host.c_str()) == 1 &&
                            X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1
                      : X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  // Peer verification is switched on for this connection too, keeping the callback it already has.
  if (ok) SSL_set_verify(connection, SSL_VERIFY_PEER, SSL_get_verify_callback(connection));
  return ok;
}

}  // namespace netbase
