/*
 * Builds X.509 certificates and private keys in memory with OpenSSL and returns them as PEM text.
 * A certificate starts in newCertificate with its validity, public key and subject, then gets
 * serial number, issuer and extensions, and is signed last, because the signature covers all of
 * these. MakeSelfSigned signs with the certificate's own key, while TestCa keeps one key and
 * certificate in Impl and signs with them whatever Issue makes. WriteTlsFiles uses such a CA for
 * one server and one client certificate and stores everything but the CA's key.
 */
#include "support/certificates.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace testsupport {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// `rsaBits` counts only for RSA; the curve of an EC key is fixed, so those callers may pass 0.
KeyPtr newKey(KeyKind kind, int rsaBits) {
  EVP_PKEY* key =
      kind == KeyKind::Rsa ? EVP_RSA_gen(static_cast<unsigned>(rsaBits)) : EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return KeyPtr(key, EVP_PKEY_free);
}

// A version 3 certificate for `key`, valid from `notBefore` seconds ago for `lifetime` seconds,
// whose subject has the one entry `field` = `value`. Issuer, extensions and signature follow.
CertPtr newCertificate(EVP_PKEY* key, const char* field, const std::string& value, long notBefore,
                       long lifetime) {
  CertPtr cert(X509_new(), X509_free);
  check(cert != nullptr, "certificate");
  check(X509_set_version(cert.get(), 2) == 1, "version");
  // Both times are offsets from now, so the whole span is their sum: 3600 and 86400 give 90000
  // seconds.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), lifetime);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), field, MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  return cert;
}

void randomSerial(X509* cert) {
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial number");
  // DER integers are signed: a first byte of 0x80 or more would need a zero byte in front. Masked,
  // 0xff becomes 0x7f and the number fits in 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" and "keyid" are worked out from the certificates in this context, so the subject's
  // public key must already be set, and the issuer's key identifier too.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the extension is freed here in either case, before check can
  // throw.
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  check(added, "adding extension");
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The BIO owns these bytes and does not end them with a null, so they are copied by length
  // before it is freed.
  return std::string(data, static_cast<size_t>(n));
}

std::string certificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  return bioText(bio.get());
}

// PKCS #8 ("PRIVATE KEY"), or the key type's own form ("RSA PRIVATE KEY", "EC PRIVATE KEY").
std::string keyPem(EVP_PKEY* key, bool traditional) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  const int ok =
      traditional ? PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0,
                                                         nullptr, nullptr)
                  : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  check(ok == 1, "key PEM");
  return bioText(bio.get());
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing here brings out write errors that the destructor would swallow; a file that did not
  // open fails here too.
  check(static_cast<bool>(out.flush()), "writing a PEM file");
}

}  // namespace

PemPair MakeSelfSigned(const std::string& uri, int rsaBits, KeyKind kind, bool applicationUses,
                       std::chrono::seconds validFor) {
  KeyPtr key = newKey(kind, rsaBits);
  CertPtr x =
      newCertificate(key.get(), "O", "Stack tests", 60, static_cast<long>(validFor.count()));
  // Serial number and subject are the same for each certificate made here; the key tells them
  // apart.
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  // The uses an OPC UA application certificate needs: servers refuse others.
  if (applicationUses) {
    addExtension(x.get(), x.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(x.get(), x.get(), NID_key_usage,
                 "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,"
                 "keyCertSign");
    addExtension(x.get(), x.get(), NID_ext_key_usage, "serverAuth,clientAuth");
  }
  // "urn:a" becomes "URI:urn:a,DNS:localhost". An empty `uri` leaves out the whole extension,
  // localhost included.
  if (!uri.empty())
    addExtension(x.get(), x.get(), NID_subject_alt_name, "URI:" + uri + ",DNS:localhost");
  check(X509_sign(x.get(), key.get(), EVP_sha256()) > 0, "signing");
  return {certificatePem(x.get()), keyPem(key.get(), /*traditional=*/true)};
}

std::string Pkcs8Pem(const std::string& keyPem) {
  BioPtr in(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), BIO_free);
  // The PEM header tells the reader which form the key has, so PKCS #8 input is accepted as well.
  KeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  check(key != nullptr, "reading key");
  BioPtr out(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                      nullptr) == 1,
        "PKCS #8 PEM");
  return bioText(out.get());
}

// Keeps OpenSSL types out of the header. A function-pointer deleter has no usable default, so even
// the empty pointers name theirs.
struct TestCa::Impl {
  KeyPtr key{nullptr, EVP_PKEY_free};
  CertPtr cert{nullptr, X509_free};
};

TestCa::TestCa(const std::string& commonName) : impl_(std::make_unique<Impl>()) {
  impl_->key = newKey(KeyKind::Ec, 0);
  impl_->cert = newCertificate(impl_->key.get(), "CN", commonName, 3600, 24 * 3600);
  X509* cert = impl_->cert.get();
  randomSerial(cert);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issue needs this identifier: "keyid" copies it into the certificates the CA signs.
  addExtension(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, impl_->key.get(), EVP_sha256()) > 0, "signing the CA");
  pem_ = {certificatePem(cert), keyPem(impl_->key.get(), /*traditional=*/false)};
}

TestCa::~TestCa() = default;

PemPair TestCa::Issue(const std::string& commonName, const std::vector<std::string>& dnsNames,
                      const std::vector<std::string>& ipAddresses) const {
  KeyPtr key = newKey(KeyKind::Ec, 0);
  CertPtr cert = newCertificate(key.get(), "CN", commonName, 3600, 24 * 3600);
  X509* ca = impl_->cert.get();
  randomSerial(cert.get());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca));
  addExtension(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), ca, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExtension(cert.get(), ca, NID_ext_key_usage, "serverAuth,clientAuth");
  addExtension(cert.get(), ca, NID_authority_key_identifier, "keyid");
  std::string names;
  for (const auto& dns : dnsNames) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : ipAddresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  if (!names.empty()) addExtension(cert.get(), ca, NID_subject_alt_name, names);
  check(X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) > 0, "signing a certificate");
  return {certificatePem(cert.get()), keyPem(key.get(), /*traditional=*/false)};
}

TlsFiles WriteTlsFiles(const std::filesystem::path& dir,
                       const std::vector<std::string>& serverDnsNames,
                       const std::vector<std::string>& serverIpAddresses) {
  std::filesystem::create_directories(dir);
  // The CA's key ends with this object, so a later call makes a new CA, and files from two calls
  // do not verify against each other.
  const TestCa ca("Test CA");
  const PemPair server = ca.Issue(serverDnsNames.empty() ? "server" : serverDnsNames.front(),
                                  serverDnsNames, serverIpAddresses);
  const PemPair client = ca.Issue("gateway", {}, {});
  const TlsFiles files{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "client.pem",
                       dir / "client.key"};
  writeFile(files.caCert, ca.CertificatePem());
  writeFile(files.serverCert, server.certificate);
  writeFile(files.serverKey, server.key);
  writeFile(files.clientCert, client.certificate);
  writeFile(files.clientKey, client.key);
  return files;
}

}  // namespace testsupport
