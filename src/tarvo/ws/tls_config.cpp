/*
 * Sets up one OpenSSL client context, held by shared pointer, so copies of a configuration share
 * it and a later change through one shows in the others. Roots and the client certificate are
 * loaded into that context by separate calls, in either order. The file variant only reads its two
 * inputs and hands them to the PEM variant, which does the parsing and the matching of key and
 * certificate.
 */
#include "tarvo/ws/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <vector>

#include "netbase/file.hpp"
#include "netbase/openssl.hpp"
#include "netbase/tls_client.hpp"

namespace tarvo::ws {

TlsConfig::TlsConfig()
    : context_(netbase::NewTlsClientContext(netbase::ServerBugWorkarounds::kOn)) {}

common::Result<TlsConfig> TlsConfig::System() {
  TlsConfig config;
  GW_TRYV(config.AddSystemRoots());
  return config;
}

common::Result<void> TlsConfig::AddSystemRoots() {
  if (auto added = netbase::AddSystemRoots(*context_); !added) {
    return common::Errorf("loading the system root certificates: {}", added.error().Text());
  }
  return common::Ok();
}

common::Result<int> TlsConfig::AddRootCertificatesPem(std::string_view pem) {
  return netbase::AddRootCertificatesPem(*context_, pem);
}

common::Result<void> TlsConfig::UseClientCertificatePem(std::string_view certificateChain,
                                                        std::string_view privateKey) {
  // Everything is read and checked before the context changes, so a failure leaves it as it was.
  auto certBio = netbase::MemoryBio(certificateChain);
  // Order matters: the first certificate is the client's own and the rest become its chain, so a
  // text with three yields one leaf and two chain entries.
  netbase::X509Ptr leaf = netbase::ReadPemCertificate(certBio.get());
  if (!leaf) {
    return common::Errorf("reading the client certificate: {}", netbase::TakeOpenSslError());
  }
  std::vector<netbase::X509Ptr> chain;
  while (netbase::X509Ptr extra = netbase::ReadPemCertificate(certBio.get())) {
    chain.push_back(std::move(extra));
  }
  // The read that ends the loop leaves its error in the thread's OpenSSL queue, where it would be
  // mistaken for the cause of a later failure.
  ERR_clear_error();
  auto keyBio = netbase::MemoryBio(privateKey);
  // Without a password callback: an encrypted key is read with OpenSSL's own prompt on a terminal.
  netbase::PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) return common::Errorf("reading the client key: {}", netbase::TakeOpenSslError());
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    return common::Errorf("client key does not match the certificate: {}",
                          netbase::TakeOpenSslError());
  }

  SSL_CTX* ctx = context_->native_handle();
  // OpenSSL takes its own references here, so `leaf` and `key` still free theirs on return.
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    return common::Errorf("using the client certificate: {}", netbase::TakeOpenSslError());
  }
  // The chain belongs to the certificate just set, so this must follow it; without it, a repeated
  // call would append to the earlier chain.
  SSL_CTX_clear_chain_certs(ctx);
  for (auto& extra : chain) {
    // add0 takes ownership on success.
    if (SSL_CTX_add0_chain_cert(ctx, extra.get()) == 1) extra.release();
  }
  return common::Ok();
}

common::Result<void> TlsConfig::UseClientCertificateFiles(const std::string& certificateFile,
                                                          const std::string& keyFile) {
  GW_TRY(certificate, netbase::ReadFile(certificateFile));
  GW_TRY(key, netbase::ReadFile(keyFile));
  return UseClientCertificatePem(certificate, key);
}

}  // namespace tarvo::ws
