/*
 * Wraps OpenSSL for the secured side of OPC UA: reading certificates and private keys, deriving
 * keys, and encrypting, signing and checking messages. PEM input is turned into DER first and
 * parsed by one routine, so the bytes kept, the thumbprint and the parsed certificate describe the
 * same encoding. Loading a client certificate joins it with its key and tags most failures with a
 * kind that callers can branch on. The HMAC and AES objects are keyed once in their constructors
 * and reused for many messages; a failed set-up shows only as false from Compute or Run. The RSA
 * functions borrow the caller's key and split long input into blocks of the key's size.
 */
#include "opcua/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

#include "common/clock.hpp"
#include "netbase/file.hpp"
#include "netbase/openssl.hpp"

namespace opcua {

using common::Errorf;
using common::Result;

namespace {

// The reason comes from OpenSSL's own error state, so call this right after the failing call,
// before another OpenSSL call can change it.
common::Error opensslError(std::string_view what) {
  return Errorf("{}: {}", what, netbase::TakeOpenSslError());
}

// The DER form of the first certificate of a PEM text.
Result<std::string> pemCertificateDer(std::string_view pem) {
  auto bio = netbase::MemoryBio(pem);
  netbase::X509Ptr x = netbase::ReadPemCertificate(bio.get());
  if (!x) return opensslError("no certificate in PEM form");
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself. It is copied into a string and
  // must go back through OPENSSL_free, not free or delete.
  const int derLen = i2d_X509(x.get(), &der);
  if (derLen <= 0) return opensslError("encoding the certificate");
  std::string derText(reinterpret_cast<const char*>(der), static_cast<size_t>(derLen));
  OPENSSL_free(der);
  return derText;
}

// The kind travels as the error's detail, which LoadCertificateAndKey reads back with
// As<CertificateLoadError>().
common::Error loadError(std::string text, CertificateLoadError kind) {
  return common::Error::WithDetail(std::move(text), kind);
}

}  // namespace

// -------------------------------------------------------------------- PrivateKey

Result<PrivateKey> PrivateKey::FromPem(std::string_view pem) {
  auto bio = netbase::MemoryBio(pem);
  if (!bio) return opensslError("reading the private key");
  netbase::PkeyPtr key = netbase::ReadPemPrivateKey(bio.get());
  if (!key) return opensslError("no private key in PEM form");
  PrivateKey k;
  k.key_ = std::move(key);
  return k;
}

// False without a key as well as for a key of another type, so callers need no null check first.
bool PrivateKey::IsRsa() const {
  return key_ && EVP_PKEY_get_base_id(key_.get()) == EVP_PKEY_RSA;
}

size_t PrivateKey::Bits() const {
  return key_ ? static_cast<size_t>(EVP_PKEY_get_bits(key_.get())) : 0;
}

// -------------------------------------------------------------------- Certificate

Result<Certificate> Certificate::FromDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* start = p;
  // d2i_X509 moves p past the certificate it parsed, which leaves start as the only record of
  // where the input began.
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return opensslError("invalid certificate");
  Certificate c;
  // From here the shared pointer frees the certificate, also on the error return below.
  c.cert_ = std::shared_ptr<x509_st>(x, X509_free);
  // Only the bytes that were parsed are kept. If 2100 bytes come in and the first certificate
  // takes 1200, p - start is 1200 and the other 900, such as the rest of a chain, enter neither
  // der_ nor the thumbprint.
  c.der_.assign(der.data(), static_cast<size_t>(p - start));
  unsigned char sha1[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(c.der_.data(), c.der_.size(), sha1, &len, EVP_sha1(), nullptr) != 1) {
    return opensslError("certificate thumbprint");
  }
  // The thumbprint is the raw 20-byte SHA-1 digest, not hex text.
  c.thumbprint_.assign(reinterpret_cast<const char*>(sha1), len);
  return c;
}

Result<Certificate> Certificate::FromPem(std::string_view pem) {
  GW_TRY(der, pemCertificateDer(pem));
  return FromDer(der);
}

// Lower-case hex of the digest over the DER bytes, 64 characters, or an empty string if hashing
// fails. A byte 0x3f gives '3' from its high half and 'f' from its low half.
std::string Certificate::Sha256Hex() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(der_.data(), der_.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

std::string Certificate::Subject() const {
  if (!cert_) return {};
  netbase::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  // RFC 2253 order and escaping, UTF-8 kept, no spaces after the separators.
  const unsigned long flags = (XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) | XN_FLAG_SEP_COMMA_PLUS;
  if (X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert_.get()), 0, flags) < 0) {
    ERR_clear_error();
    return {};
  }
  char* data = nullptr;
  // The text still belongs to the memory BIO and is not null-terminated, so it is copied by length
  // before the BIO goes out of scope.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

namespace {

// A missing or unreadable time gives the clock's epoch, the same value NotBefore and NotAfter
// return without a certificate.
common::SystemClock::time_point certificateTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return {};
  }
  // From the calendar fields, not through time_t, which is 32 bits wide on some targets and would
  // end such a certificate in 2038.
  using namespace std::chrono;
  // struct tm counts years from 1900 and months from 0: tm_year 149 and tm_mon 11 become December
  // 2049.
  const sys_days date = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                        day{static_cast<unsigned>(tm.tm_mday)};
  return date + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

}  // namespace

common::SystemClock::time_point Certificate::NotBefore() const {
  return cert_ ? certificateTime(X509_get0_notBefore(cert_.get()))
               : common::SystemClock::time_point{};
}

common::SystemClock::time_point Certificate::NotAfter() const {
  return cert_ ? certificateTime(X509_get0_notAfter(cert_.get()))
               : common::SystemClock::time_point{};
}

// The key is borrowed from the certificate: callers must not free it, nor use it after the last
// owner of the certificate is gone.
evp_pkey_st* Certificate::PublicKey() const {
  return cert_ ? X509_get0_pubkey(cert_.get()) : nullptr;
}

bool Certificate::IsRsa() const {
  EVP_PKEY* key = PublicKey();
  return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

// For RSA this is the length of the modulus, and so of one signature or one cipher block: 256 for
// a 2048-bit key.
size_t Certificate::KeyBytes() const {
  EVP_PKEY* key = PublicKey();
  return key != nullptr ? static_cast<size_t>(EVP_PKEY_get_size(key)) : 0;
}

// Takes the first URI among the subject alternative names, where OPC UA certificates carry the
// application URI. Empty when there is no such extension or it holds no URI.
std::string Certificate::ApplicationUri() const {
  if (!cert_) return {};
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert_.get(), NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) {
    ERR_clear_error();
    return {};
  }
  std::string uri;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_URI) {
      const ASN1_IA5STRING* s = n->d.uniformResourceIdentifier;
      uri.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                 static_cast<size_t>(ASN1_STRING_length(s)));
      break;
    }
  }
  // X509_get_ext_d2i built this list for the caller. Freeing it frees the entries too, which is
  // why uri holds a copy.
  GENERAL_NAMES_free(names);
  return uri;
}

bool Certificate::Matches(const PrivateKey& key) const {
  if (!cert_ || !key) return false;
  // Compares the public parts of the two. A mismatch leaves entries on OpenSSL's error queue,
  // cleared below so that they are not taken for the cause of a later failure.
  const bool ok = X509_check_private_key(cert_.get(), key.Native()) == 1;
  ERR_clear_error();
  return ok;
}

// -------------------------------------------------------------------- loading

Result<ClientCertificate> ClientCertificateFromPem(std::string_view certPem,
                                                   std::string_view keyPem) {
  using enum CertificateLoadError;
  auto derText = pemCertificateDer(certPem);
  if (!derText) return loadError(derText.error().Text(), Unreadable);
  auto key = PrivateKey::FromPem(keyPem);
  if (!key) return loadError(key.error().Text(), Unreadable);
  GW_TRY(cert, Certificate::FromDer(derText.value()));
  // The pair is compared before the key type is looked at: a key of another type that does not
  // match is Unreadable, and only a matching one is reported as NotRsa.
  if (!cert.Matches(key.value())) {
    return loadError("the private key does not belong to the certificate", Unreadable);
  }
  if (!key.value().IsRsa()) return loadError("the private key is not an RSA key", NotRsa);
  return ClientCertificate{ByteString{std::move(derText).value()}, std::move(key).value()};
}

Result<ClientCertificate> LoadCertificateAndKey(const std::filesystem::path& certFile,
                                                const std::filesystem::path& keyFile) {
  using enum CertificateLoadError;
  auto cert = netbase::ReadFile(certFile.string());
  if (!cert) return loadError(cert.error().Text(), Unreadable);
  auto key = netbase::ReadFile(keyFile.string());
  if (!key) return loadError(key.error().Text(), Unreadable);
  auto r = ClientCertificateFromPem(cert.value(), key.value());
  if (!r) {
    // An error passed on from Certificate::FromDer carries no kind of its own; it counts as
    // Unreadable here.
    const auto* kind = r.error().As<CertificateLoadError>();
    return common::Error::WithDetail(
        fmt::format("{} and {}: {}", certFile.string(), keyFile.string(), r.error()),
        kind ? *kind : Unreadable, r.error());
  }
  return r;
}

Result<std::string> CertificateApplicationUri(const ByteString& der) {
  GW_TRY(cert, Certificate::FromDer(der.data));
  return cert.ApplicationUri();
}

// -------------------------------------------------------------------- HMAC, P_SHA256, AES

namespace {
// Fetched once and shared by every HmacSha256, since looking an algorithm up by name is slow. The
// static's initialisation is thread-safe.
EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}
}  // namespace

HmacSha256::HmacSha256(std::span<const uint8_t> key) {
  EVP_MAC* mac = hmacAlgorithm();
  if (mac == nullptr) return;
  ctx_ = EVP_MAC_CTX_new(mac);
  if (ctx_ == nullptr) return;
  // A writable array because OSSL_PARAM takes a plain char pointer; the length 0 below tells
  // OpenSSL to measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const uint8_t kNoKey = 0;
  if (EVP_MAC_init(ctx_, key.empty() ? &kNoKey : key.data(), key.size(), params) != 1) {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = nullptr;
    ERR_clear_error();
  }
}

HmacSha256::~HmacSha256() {
  EVP_MAC_CTX_free(ctx_);
}

// Hashes the parts as if they were joined, without copying them together. `out` needs room for
// kSize bytes and is written only after all parts are read, so it may be the same memory as a
// part.
bool HmacSha256::Compute(std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out) {
  if (ctx_ == nullptr) return false;
  // Initialising without a key starts a new MAC with the key given before.
  if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) return false;
  for (auto p : parts) {
    if (!p.empty() && EVP_MAC_update(ctx_, p.data(), p.size()) != 1) return false;
  }
  size_t len = 0;
  return EVP_MAC_final(ctx_, out, &len, kSize) == 1 && len == kSize;
}

Result<Bytes> PSha256(std::span<const uint8_t> secret, std::span<const uint8_t> seed,
                      size_t length) {
  HmacSha256 mac(secret);
  Bytes out;
  // One spare block avoids reallocation: a block is added only while the size is below `length`,
  // so it stays below length + kSize. Growing would leave key material behind in freed memory.
  out.reserve(length + HmacSha256::kSize);
  uint8_t a[HmacSha256::kSize];
  uint8_t block[HmacSha256::kSize];
  // A(1) = HMAC(secret, seed); each block is HMAC(secret, A(i) + seed); A(i+1) = HMAC(secret,
  // A(i)).
  bool ok = mac.Compute({seed}, a);
  // Whole blocks are appended and the surplus is cut off afterwards: for 80 bytes the loop runs
  // three times, makes 96 and drops 16.
  while (ok && out.size() < length) {
    ok = mac.Compute({std::span<const uint8_t>(a), seed}, block);
    out.insert(out.end(), block, block + HmacSha256::kSize);
    // Reads and overwrites `a` in one call, which Compute allows.
    ok = ok && mac.Compute({std::span<const uint8_t>(a)}, a);
  }
  out.resize(length);
  OPENSSL_cleanse(a, sizeof a);
  OPENSSL_cleanse(block, sizeof block);
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return opensslError("key derivation");
  }
  return out;
}

Aes256Cbc::Aes256Cbc(std::span<const uint8_t> key, std::span<const uint8_t> iv, bool encrypt) {
  // A key that is not 32 bytes or an IV that is not one block leaves no context, and Run then
  // returns false.
  if (key.size() != 32 || iv.size() != kBlock) return;
  std::memcpy(iv_, iv.data(), kBlock);
  ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr) return;
  // Padding is switched off, so output is exactly as long as input and the caller has to supply
  // whole blocks.
  if (EVP_CipherInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, key.data(), iv_, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
    ERR_clear_error();
  }
}

Aes256Cbc::~Aes256Cbc() {
  EVP_CIPHER_CTX_free(ctx_);
}

// Each call is a message of its own, starting from the IV given to the constructor rather than
// chaining on from the last call. `out` needs room for in.size() bytes.
bool Aes256Cbc::Run(std::span<const uint8_t> in, uint8_t* out) {
  if (ctx_ == nullptr || in.size() % kBlock != 0) return false;
  // Keeps cipher, key and direction; only the IV starts again.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv_, -1) != 1) return false;
  int len = 0;
  if (!in.empty() &&
      EVP_CipherUpdate(ctx_, out, &len, in.data(), static_cast<int>(in.size())) != 1) {
    return false;
  }
  int tail = 0;
  return EVP_CipherFinal_ex(ctx_, out + len, &tail) == 1 &&
         static_cast<size_t>(len + tail) == in.size();
}

// -------------------------------------------------------------------- RSA

Result<std::string> RsaOaepEncrypt(evp_pkey_st* key, std::span<const uint8_t> plain) {
  const size_t keyBytes = static_cast<size_t>(EVP_PKEY_get_size(key));
  // OAEP with SHA-1 uses 2 * 20 + 2 = 42 bytes of each block, so a smaller key has no room for
  // plain text. A 256-byte key can carry at most 214 bytes per block.
  if (keyBytes <= 42) return Errorf("RSA key too small");
  const size_t block = RsaOaepPlainBlock(keyBytes);
  netbase::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  // OAEP with SHA-1 for digest and mask generation: OpenSSL's defaults for OAEP.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1) {
    return opensslError("RSA encryption");
  }
  std::string out;
  // Rounds up to whole blocks: with 214 plain bytes to a 256-byte block, 500 bytes need (500 +
  // 213) / 214 = 3 blocks, 768 bytes of cipher text. Empty input gives empty output.
  out.reserve((plain.size() + block - 1) / block * keyBytes);
  for (size_t at = 0; at < plain.size(); at += block) {
    const size_t n = std::min(block, plain.size() - at);
    const size_t start = out.size();
    out.resize(start + keyBytes);
    size_t len = keyBytes;
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + start), &len,
                         plain.data() + at, n) != 1 ||
        len != keyBytes) {
      return opensslError("RSA encryption");
    }
  }
  return out;
}

// Appends to `out`, keeping what it already held. If a block fails, only that block's space is
// taken back; those decrypted before it remain.
Result<void> RsaOaepDecrypt(evp_pkey_st* key, std::span<const uint8_t> cipher, std::string& out) {
  const size_t keyBytes = static_cast<size_t>(EVP_PKEY_get_size(key));
  // The zero test has to come first, as the remainder would otherwise divide by zero.
  if (keyBytes == 0 || cipher.size() % keyBytes != 0) {
    return Errorf("RSA cipher text is not whole blocks");
  }
  netbase::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1) {
    return opensslError("RSA decryption");
  }
  for (size_t at = 0; at < cipher.size(); at += keyBytes) {
    const size_t start = out.size();
    out.resize(start + keyBytes);
    size_t len = keyBytes;
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + start), &len,
                         cipher.data() + at, keyBytes) != 1) {
      out.resize(start);
      return opensslError("RSA decryption");
    }
    // Room for a full key's length is offered, but the plain text is shorter; cutting to the real
    // length puts the next block directly behind it.
    out.resize(start + len);
  }
  return common::Ok();
}

Result<std::string> RsaSha256Sign(evp_pkey_st* key, std::span<const uint8_t> data) {
  netbase::MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) {
    return opensslError("RSA signature");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data.data(),
                     data.size()) != 1) {
    return opensslError("RSA signature");
  }
  sig.resize(len);
  return sig;
}

Result<void> RsaSha256Verify(evp_pkey_st* key, std::span<const uint8_t> data,
                             std::span<const uint8_t> signature) {
  netbase::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return opensslError("RSA signature check");
  }
  // The signature goes before the data here, the reverse of this function's own parameters. The
  // result is 1 for a match, 0 for a mismatch and may be negative for an error, so only 1 is
  // accepted.
  const int ok =
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size());
  ERR_clear_error();
  if (ok != 1) return Errorf("signature does not verify");
  return common::Ok();
}

}  // namespace opcua
