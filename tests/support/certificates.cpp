#include "support/certificates.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace opcua::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

TestCertificate MakeTestCertificate(const std::string& uri, int rsaBits, KeyKind kind,
                                    bool applicationUses, std::chrono::seconds validFor) {
  EVP_PKEY* raw =
      kind == KeyKind::Rsa ? EVP_RSA_gen(static_cast<unsigned>(rsaBits)) : EVP_EC_gen("P-256");
  check(raw != nullptr, "key generation");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  check(X509_set_version(x.get(), 2) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(validFor.count()));
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Stack tests"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key.get());
  // The uses an OPC UA application certificate needs: servers refuse others.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  const auto extension = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (applicationUses) {
    extension(NID_basic_constraints, "critical,CA:FALSE");
    extension(NID_key_usage,
              "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,"
              "keyCertSign");
    extension(NID_ext_key_usage, "serverAuth,clientAuth");
  }
  if (!uri.empty()) extension(NID_subject_alt_name, "URI:" + uri + ",DNS:localhost");
  check(X509_sign(x.get(), key.get(), EVP_sha256()) > 0, "signing");

  TestCertificate out;
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_X509(cb.get(), x.get()) == 1, "certificate PEM");
  out.certPem = bioText(cb.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_PrivateKey_traditional(kb.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                             nullptr) == 1,
        "key PEM");
  out.keyPem = bioText(kb.get());
  if (kind == KeyKind::Rsa) {
    auto pair = ClientCertificateFromPem(out.certPem, out.keyPem);
    check(static_cast<bool>(pair), "loading back");
    out.pair = std::move(pair).value();
  }
  return out;
}

std::string Pkcs8Pem(const TestCertificate& c) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(c.keyPem.data(), static_cast<int>(c.keyPem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  check(key != nullptr, "reading key");
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                      nullptr) == 1,
        "PKCS #8 PEM");
  return bioText(out.get());
}

}  // namespace opcua::testing
