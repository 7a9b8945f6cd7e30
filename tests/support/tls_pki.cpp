/*
 * Makes throwaway X.509 identities in memory with OpenSSL and loads them into TLS server contexts.
 * The CA constructor generates a key, signs its own certificate and keeps both in Impl; Issue
 * makes a fresh key per call and signs its certificate with the CA's key. Both build the same way:
 * unsigned certificate, issuer name, extensions, and the signature last because it covers all the
 * rest. Results leave as PEM text, so callers hold no OpenSSL objects.
 */
#include "support/tls_pki.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>
#include <stdexcept>

namespace test_support {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(key != nullptr, "key generation");
  return key;
}

// The void pointers let one body serve certificates and keys, each through a small adapter. The
// encoded bytes belong to the BIO, so they are copied into the string before it is freed.
std::string toPem(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(write(bio, object) == 1, "PEM encoding");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string certificatePem(X509* cert) {
  return toPem([](BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); }, cert);
}

std::string keyPem(EVP_PKEY* key) {
  return toPem(
      [](BIO* b, void* k) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr,
                                        nullptr);
      },
      key);
}

// The context names both certificates because some values are computed from them: "hash" needs the
// subject's public key already set, and "keyid" copies the issuer's key identifier. X509_add_ext
// stores a copy, so the extension is freed here.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext, -1) == 1, "adding extension");
  X509_EXTENSION_free(ext);
}

// Leaves issuer, extensions and signature to the caller, who also owns the result.
X509* newCertificate(EVP_PKEY* key, const std::string& commonName) {
  X509* cert = X509_new();
  check(cert != nullptr, "certificate");
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // A serial must be positive, and the top bit is the sign in its encoding: a first byte of 0xff
  // becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

struct TestCa::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCa::TestCa(const std::string& commonName) : impl_(std::make_unique<Impl>()) {
  impl_->key = newKey();
  impl_->cert = newCertificate(impl_->key, commonName);
  X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
  addExtension(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be present before Issue runs, whose authority key identifier is taken from it.
  addExtension(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  check(X509_sign(impl_->cert, impl_->key, EVP_sha256()) > 0, "signing the CA");
  pem_ = {certificatePem(impl_->cert), keyPem(impl_->key)};
}

TestCa::~TestCa() = default;

PemPair TestCa::Issue(const std::string& commonName, const std::vector<std::string>& dnsNames,
                      const std::vector<std::string>& ipAddresses) const {
  EVP_PKEY* key = newKey();
  X509* cert = newCertificate(key, commonName);
  X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
  addExtension(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert, impl_->cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExtension(cert, impl_->cert, NID_ext_key_usage, "serverAuth,clientAuth");
  addExtension(cert, impl_->cert, NID_authority_key_identifier, "keyid");
  std::string names;
  for (const auto& dns : dnsNames) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : ipAddresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  if (!names.empty()) addExtension(cert, impl_->cert, NID_subject_alt_name, names);
  check(X509_sign(cert, impl_->key, EVP_sha256()) > 0, "signing a certificate");
  PemPair pair{certificatePem(cert), keyPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return pair;
}

std::shared_ptr<boost::asio::ssl::context> ServerTlsContext(const PemPair& identity,
                                                            const std::string& clientCaPem) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain(boost::asio::buffer(identity.certificate));
  ctx->use_private_key(boost::asio::buffer(identity.key), ssl::context::pem);
  if (!clientCaPem.empty()) {
    ctx->add_certificate_authority(boost::asio::buffer(clientCaPem));
    // verify_peer alone would still accept a client that sends no certificate; the second flag
    // makes that handshake fail.
    ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  }
  return ctx;
}

}  // namespace test_support
