#pragma once
// Security policies of the secure channel. A policy supplies, per direction and per token, the
// signing and encryption applied to each chunk; the chunk codec does the framing, padding
// arithmetic and sequence checks around it. It also signs and checks the session's proofs of
// key possession. Policies None and Basic256Sha256 (mode SignAndEncrypt) are implemented.
// Thread-safety: a policy's const methods (the session's proofs) from any thread; its other
// methods and its ChunkSecurity objects one thread at a time (the channel's, under its lock).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "opcua/crypto.hpp"
#include "opcua/services.hpp"

namespace opcua {

// Signing and encryption of one direction of chunks with one set of keys.
class ChunkSecurity {
 public:
  virtual ~ChunkSecurity() = default;

  // Bytes of the signature at the end of each chunk; 0 when not signing.
  virtual size_t SignatureSize() const = 0;
  // Whether the part after the security header is encrypted.
  virtual bool Encrypts() const = 0;
  // Block sizes of the encryption: plain text is padded to whole plain blocks, each of which
  // becomes one cipher block (equal for symmetric ciphers, different for RSA).
  virtual size_t PlainBlockSize() const { return 1; }
  virtual size_t CipherBlockSize() const { return 1; }
  // Whether the padding carries a second size byte (asymmetric keys over 2048 bits).
  virtual bool ExtraPaddingByte() const { return false; }

  // Signs `data` into `signature` (SignatureSize() bytes).
  virtual common::Result<void> Sign(std::span<const uint8_t> data,
                                    std::span<uint8_t> signature) = 0;
  virtual common::Result<void> Verify(std::span<const uint8_t> data,
                                      std::span<const uint8_t> signature) = 0;
  // Encrypts whole plain blocks into `out` (plain.size() / PlainBlockSize() cipher blocks).
  virtual common::Result<void> Encrypt(std::span<const uint8_t> plain, std::span<uint8_t> out) = 0;
  // Decrypts whole cipher blocks into `out` (which may alias `cipher`); returns the plain size.
  virtual common::Result<size_t> Decrypt(std::span<const uint8_t> cipher,
                                         std::span<uint8_t> out) = 0;
};

// The sending and receiving sides of one token.
struct ChunkKeys {
  std::unique_ptr<ChunkSecurity> send;
  std::unique_ptr<ChunkSecurity> receive;
};

class SecurityPolicy {
 public:
  virtual ~SecurityPolicy() = default;

  virtual std::string_view Uri() const = 0;
  virtual MessageSecurityMode Mode() const = 0;
  // The asymmetric security header we send: our certificate (DER) and the thumbprint of the
  // server's; both empty for policy None.
  virtual std::string LocalCertificate() const { return {}; }
  virtual std::string RemoteCertificateThumbprint() const { return {}; }
  // Length of the nonces exchanged in OpenSecureChannel; 0 for policy None.
  virtual size_t NonceLength() const = 0;
  // Checks the asymmetric security header of the server's OpenSecureChannel response.
  virtual common::Result<void> CheckRemoteHeader(std::string_view policyUri,
                                                 std::string_view senderCertificate,
                                                 std::string_view receiverThumbprint) const = 0;
  // Keys of the asymmetric OpenSecureChannel exchange.
  virtual common::Result<ChunkKeys> AsymmetricKeys() = 0;
  // Keys of one token, derived from the nonces of its OpenSecureChannel exchange.
  virtual common::Result<ChunkKeys> SymmetricKeys(std::string_view clientNonce,
                                                  std::string_view serverNonce) = 0;

  // Session proofs: the signature algorithm's URI (empty: the policy signs nothing), a signature
  // with our private key, and the check of one made with the server's.
  virtual std::string_view SignatureAlgorithm() const { return {}; }
  virtual common::Result<std::string> SignLocal(std::span<const uint8_t>) const {
    return std::string();
  }
  virtual common::Result<void> VerifyRemote(std::span<const uint8_t>, std::string_view algorithm,
                                            std::string_view signature) const;
  // The server's certificate the channel was opened with; empty for policy None.
  virtual const Certificate& RemoteCertificate() const;
};

// What a secured policy needs: our certificate and key, and the server's certificate (DER).
struct PolicyCredentials {
  ByteString localCertificate;
  PrivateKey localKey;
  ByteString remoteCertificate;
};

// Fills a buffer with random bytes; the default draws from OpenSSL's generator.
using RandomSource = std::function<void(std::span<uint8_t>)>;
RandomSource SystemRandom();

// Policy None: no signatures, no encryption.
std::shared_ptr<SecurityPolicy> MakeSecurityPolicyNone();

// Basic256Sha256 in mode SignAndEncrypt.
common::Result<std::shared_ptr<SecurityPolicy>> MakeSecurityPolicyBasic256Sha256(
    const PolicyCredentials& credentials);

// The policy for `uri` and `mode`, or an error for one this client does not implement or whose
// credentials are missing or unfit.
common::Result<std::shared_ptr<SecurityPolicy>> MakeSecurityPolicy(
    std::string_view uri, MessageSecurityMode mode, const PolicyCredentials& credentials = {});

// A user's secret (a password) as the user-token policy `policyUri` protects it for the server
// with certificate `server` and the session's last nonce: encrypted with the server's key after a
// length prefix, with the nonce appended. Policy None leaves it as it is.
struct ProtectedSecret {
  std::string data;
  std::string encryptionAlgorithm;  // empty when not encrypted
};
common::Result<ProtectedSecret> ProtectUserSecret(std::string_view policyUri,
                                                  const Certificate& server,
                                                  std::string_view secret,
                                                  std::string_view serverNonce);

inline constexpr std::string_view kRsaSha256SignatureUri =
    "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
inline constexpr std::string_view kRsaOaepEncryptionUri =
    "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
// The part of a security policy URI after '#': "None", "Basic256Sha256".
std::string_view PolicyName(std::string_view uri);

}  // namespace opcua
