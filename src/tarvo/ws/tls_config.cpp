/*
 * Builds the OpenSSL client context that secure connections share. Each TlsConfig holds it through
 * a shared_ptr, so copies of a configuration change the same context. Certificates and keys are
 * parsed from PEM text through memory BIOs; the file variant reads both files and passes their
 * text on. Failures come back as a Result with OpenSSL's error text, which is why the error queue
 * is emptied after reads that are expected to run dry.
 */
#include "tarvo/ws/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/sys_error.hpp"

namespace tarvo::ws {
namespace {

namespace ssl = boost::asio::ssl;

// The text of OpenSSL's most recent error, and an empty error queue afterwards.
std::string openSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// The BIO reads the caller's bytes in place, so the text must outlive it.
BioPtr memoryBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

common::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::SysError("open", path, errno);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return common::SysError("read", path, errno);
  return text.str();
}

}  // namespace

TlsConfig::TlsConfig() : context_(std::make_shared<ssl::context>(ssl::context::tls_client)) {
  context_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  // Until a root is added, no server certificate can be verified and handshakes fail.
  context_->set_verify_mode(ssl::verify_peer);
}

common::Result<TlsConfig> TlsConfig::System() {
  TlsConfig config;
  GW_TRYV(config.AddSystemRoots());
  return config;
}

common::Result<void> TlsConfig::AddSystemRoots() {
  if (SSL_CTX_set_default_verify_paths(context_->native_handle()) != 1) {
    return common::Errorf("loading the system root certificates: {}", openSslError());
  }
  return common::Ok();
}

// Text without a readable certificate gives 0, not an error, so a caller that needs a root must
// check the count.
common::Result<int> TlsConfig::AddRootCertificatesPem(std::string_view pem) {
  auto bio = memoryBio(pem);
  X509_STORE* store = SSL_CTX_get_cert_store(context_->native_handle());
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store holds its own reference, so this one is released whether or not the add succeeded.
    X509_free(cert);
  }
  // The loop ends on the first block that is no certificate (or at the end of the text).
  ERR_clear_error();
  return added;
}

common::Result<void> TlsConfig::UseClientCertificatePem(std::string_view certificateChain,
                                                        std::string_view privateKey) {
  // Everything is read and checked before the context changes, so a failure leaves it as it was.
  auto certBio = memoryBio(certificateChain);
  // The leaf must come first: a text holding L, A, B gives leaf L and the chain A, B.
  X509Ptr leaf(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!leaf) return common::Errorf("reading the client certificate: {}", openSslError());
  std::vector<X509Ptr> chain;
  while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
    chain.emplace_back(extra);
  }
  // Running out of certificates leaves an error in the queue, which openSslError could otherwise
  // report for a later failure with the key.
  ERR_clear_error();
  auto keyBio = memoryBio(privateKey);
  KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) return common::Errorf("reading the client key: {}", openSslError());
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    return common::Errorf("client key does not match the certificate: {}", openSslError());
  }

  SSL_CTX* ctx = context_->native_handle();
  // The context takes its own references; leaf and key still release theirs on return.
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    return common::Errorf("using the client certificate: {}", openSslError());
  }
  // Without this, a repeated call would append to the chain of the previous certificate.
  SSL_CTX_clear_chain_certs(ctx);
  for (auto& extra : chain) {
    // add0 takes ownership on success.
    if (SSL_CTX_add0_chain_cert(ctx, extra.get()) == 1) extra.release();
  }
  return common::Ok();
}

common::Result<void> TlsConfig::UseClientCertificateFiles(const std::string& certificateFile,
                                                          const std::string& keyFile) {
  GW_TRY(certificate, readFile(certificateFile));
  GW_TRY(key, readFile(keyFile));
  return UseClientCertificatePem(certificate, key);
}

}  // namespace tarvo::ws
