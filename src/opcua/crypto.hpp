#pragma once
// Certificates, keys and the cryptographic primitives of the secured policies, on OpenSSL.
// Thread-safety: PrivateKey and Certificate are immutable after loading and may be shared between
// threads; the functions are reentrant.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "opcua/binary.hpp"
#include "opcua/types.hpp"

struct evp_pkey_st;
struct x509_st;
struct evp_mac_ctx_st;
struct evp_cipher_ctx_st;

namespace opcua {

// A private key (RSA for the policies this stack implements); copies share the key.
class PrivateKey {
 public:
  PrivateKey() = default;
  // PKCS #1 ("RSA PRIVATE KEY"), PKCS #8 ("PRIVATE KEY") or SEC 1 ("EC PRIVATE KEY") PEM text.
  static common::Result<PrivateKey> FromPem(std::string_view pem);

  explicit operator bool() const { return key_ != nullptr; }
  bool IsRsa() const;
  size_t Bits() const;
  evp_pkey_st* Native() const { return key_.get(); }

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

// An X.509 certificate as the peer sent it (DER); copies share the parsed form.
class Certificate {
 public:
  Certificate() = default;
  // Parses the first certificate of `der` (a chain may follow it).
  static common::Result<Certificate> FromDer(std::string_view der);
  // The first certificate of a PEM text.
  static common::Result<Certificate> FromPem(std::string_view pem);

  explicit operator bool() const { return cert_ != nullptr; }
  // DER of this one certificate, without any chain after it.
  const std::string& Der() const { return der_; }
  // SHA-1 of the DER: how the peer names this certificate in the channel's security header.
  const std::string& Thumbprint() const { return thumbprint_; }
  bool IsRsa() const;
  // Bytes of the RSA modulus.
  size_t KeyBytes() const;
  evp_pkey_st* PublicKey() const;
  // The first URI entry of the subject alternative names, empty if none.
  std::string ApplicationUri() const;
  // Whether `key` is the private half of this certificate's key.
  bool Matches(const PrivateKey& key) const;
  // SHA-256 of the DER in lower-case hex: what `sha256sum` prints for a DER file of it.
  std::string Sha256Hex() const;
  // The subject as one line ("CN=plc,O=Maker"); empty if it has none.
  std::string Subject() const;
  // The validity period; the epoch when the certificate holds no readable time.
  common::SystemClock::time_point NotBefore() const;
  common::SystemClock::time_point NotAfter() const;

 private:
  std::shared_ptr<x509_st> cert_;
  std::string der_;
  std::string thumbprint_;
};

// The client's certificate and private key for secured connections.
struct ClientCertificate {
  ByteString certificate;  // DER
  PrivateKey privateKey;
  bool Empty() const { return certificate.data.empty() && !privateKey; }
};

// Detail of LoadCertificateAndKey's errors: the files could not be used (unreadable, not PEM, key
// and certificate not a pair), or they are a pair whose key is not RSA.
enum class CertificateLoadError { Unreadable, NotRsa };

// Loads the first certificate of `certFile` and the private key of `keyFile` (PEM).
common::Result<ClientCertificate> LoadCertificateAndKey(const std::filesystem::path& certFile,
                                                        const std::filesystem::path& keyFile);
// The same from PEM texts.
common::Result<ClientCertificate> ClientCertificateFromPem(std::string_view certPem,
                                                           std::string_view keyPem);
// The first URI entry of a certificate's subject alternative names (empty if none).
common::Result<std::string> CertificateApplicationUri(const ByteString& der);

// ---- primitives of Basic256Sha256

// The key stream P_SHA256(secret, seed) of `length` bytes.
common::Result<Bytes> PSha256(std::span<const uint8_t> secret, std::span<const uint8_t> seed,
                              size_t length);

// HMAC-SHA256 with one key, for many messages.
class HmacSha256 {
 public:
  static constexpr size_t kSize = 32;
  explicit HmacSha256(std::span<const uint8_t> key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  // The MAC of the concatenated parts into `out` (kSize bytes); false on a library failure.
  bool Compute(std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out);

 private:
  evp_mac_ctx_st* ctx_ = nullptr;
};

// AES-256-CBC without padding, every call starting from the same IV (as each chunk does).
class Aes256Cbc {
 public:
  static constexpr size_t kBlock = 16;
  Aes256Cbc(std::span<const uint8_t> key, std::span<const uint8_t> iv, bool encrypt);
  ~Aes256Cbc();
  Aes256Cbc(const Aes256Cbc&) = delete;
  Aes256Cbc& operator=(const Aes256Cbc&) = delete;

  // Whole blocks of `in` into `out` (same size; may be the same memory as `in`).
  bool Run(std::span<const uint8_t> in, uint8_t* out);

 private:
  evp_cipher_ctx_st* ctx_ = nullptr;
  uint8_t iv_[kBlock] = {};
};

// RSA with OAEP (SHA-1) padding: bytes of plain text per block for a key of `keyBytes`.
constexpr size_t RsaOaepPlainBlock(size_t keyBytes) {
  return keyBytes - 42;
}
// Encrypts `plain` (any length) block by block with `key`'s public half.
common::Result<std::string> RsaOaepEncrypt(evp_pkey_st* key, std::span<const uint8_t> plain);
// Decrypts whole blocks with the private `key`; the plain text is appended to `out`.
common::Result<void> RsaOaepDecrypt(evp_pkey_st* key, std::span<const uint8_t> cipher,
                                    std::string& out);
// RSA PKCS #1 v1.5 signature over SHA-256.
common::Result<std::string> RsaSha256Sign(evp_pkey_st* key, std::span<const uint8_t> data);
common::Result<void> RsaSha256Verify(evp_pkey_st* key, std::span<const uint8_t> data,
                                     std::span<const uint8_t> signature);

}  // namespace opcua
