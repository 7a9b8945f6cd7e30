// Security policy Basic256Sha256 in mode SignAndEncrypt.
//
// OpenSecureChannel messages: RSA-OAEP (SHA-1) encryption with the receiver's public key, RSA
// PKCS #1 v1.5 signatures over SHA-256 with the sender's private key. Every other message: AES-256
// in CBC mode and HMAC-SHA256, with keys from P_SHA256 over the two nonces of the token's
// OpenSecureChannel exchange: our sending keys from (secret = server nonce, seed = client nonce),
// our receiving keys from (secret = client nonce, seed = server nonce), each stream cut into a
// 32-byte signing key, a 32-byte encrypting key and a 16-byte IV.
//
// The policy is written from the point of view of "local" and "remote" only, so the same class,
// given the server's key and the client's certificate, plays the server's side in tests.

#include <openssl/crypto.h>

#include "opcua/security_policy.hpp"
#include "opcua/status_codes.hpp"

namespace opcua {

using common::Result;

namespace {

// SymmetricKeys demands exactly this length of both nonces, while ProtectUserSecret takes it as
// the least length of the session's nonce.
constexpr size_t kNonceLength = 32;
constexpr size_t kSigningKeyLength = 32;
constexpr size_t kEncryptingKeyLength = 32;
constexpr size_t kIvLength = 16;
// Both ends of the range are allowed, so keys of 2048 and 4096 bits pass checkKeySize.
constexpr size_t kMinKeyBits = 2048;
constexpr size_t kMaxKeyBits = 4096;
// Keys above this many bytes need the second padding-size byte.
constexpr size_t kOneBytePaddingKeyBytes = 256;

// Gives the failures of signing, verifying, encrypting and decrypting chunks one status code; the
// text tells them apart.
common::Error securityError(std::string_view what) {
  return StatusError(status::BadSecurityChecksFailed, what);
}

// OpenSecureChannel chunks in one direction: sending signs with our key and encrypts for the
// server; receiving decrypts with our key and checks the server's signature.
class AsymmetricSecurity final : public ChunkSecurity {
 public:
  // A signature is as long as the signer's key and a cipher block as long as the receiver's, so
  // the two swap with the direction. With a 2048-bit local and a 4096-bit remote key, sending has
  // 256-byte signatures and 512-byte blocks, receiving the reverse.
  AsymmetricSecurity(bool sending, PrivateKey local, Certificate remote)
      : sending_(sending), local_(std::move(local)), remote_(std::move(remote)) {
    // Reads the members, as the parameters have been moved from by now. Rounding up gives a key of
    // 2049 bits 257 bytes.
    const size_t localBytes = (local_.Bits() + 7) / 8;
    const size_t remoteBytes = remote_.KeyBytes();
    signatureSize_ = sending_ ? localBytes : remoteBytes;
    cipherBlock_ = sending_ ? remoteBytes : localBytes;
  }

  size_t SignatureSize() const override { return signatureSize_; }
  bool Encrypts() const override { return true; }
  // OAEP with SHA-1 takes 42 bytes out of each block, so a 256-byte cipher block carries at most
  // 214 bytes of plain text.
  size_t PlainBlockSize() const override { return RsaOaepPlainBlock(cipherBlock_); }
  size_t CipherBlockSize() const override { return cipherBlock_; }
  // False for a 256-byte block, true for a 384-byte one. The receiver's key decides, as it sets
  // the block size.
  bool ExtraPaddingByte() const override { return cipherBlock_ > kOneBytePaddingKeyBytes; }

  Result<void> Sign(std::span<const uint8_t> data, std::span<uint8_t> signature) override {
    GW_TRY(sig, RsaSha256Sign(local_.Native(), data));
    // The caller's span must have SignatureSize() bytes; the comparison comes before the copy so
    // that a different length can't write past its end.
    if (sig.size() != signature.size()) return securityError("unexpected signature size");
    std::memcpy(signature.data(), sig.data(), sig.size());
    return common::Ok();
  }

  Result<void> Verify(std::span<const uint8_t> data, std::span<const uint8_t> signature) override {
    if (!RsaSha256Verify(remote_.PublicKey(), data, signature)) {
      return securityError("the server's signature of OpenSecureChannel does not verify");
    }
    return common::Ok();
  }

  // `out` must already have the exact length of the cipher text, since the result is copied over
  // it as a whole.
  Result<void> Encrypt(std::span<const uint8_t> plain, std::span<uint8_t> out) override {
    GW_TRY(cipher, RsaOaepEncrypt(remote_.PublicKey(), plain));
    if (cipher.size() != out.size()) return securityError("unexpected cipher text size");
    std::memcpy(out.data(), cipher.data(), cipher.size());
    return common::Ok();
  }

  // Returns the number of plain bytes written to the front of `out`, which may be longer than
  // that.
  Result<size_t> Decrypt(std::span<const uint8_t> cipher, std::span<uint8_t> out) override {
    // Plain blocks are shorter than cipher blocks, and `out` may overlap `cipher`.
    scratch_.clear();
    if (!RsaOaepDecrypt(local_.Native(), cipher, scratch_)) {
      return securityError("OpenSecureChannel message does not decrypt");
    }
    if (scratch_.size() > out.size()) return securityError("decrypted message too long");
    std::memcpy(out.data(), scratch_.data(), scratch_.size());
    const size_t n = scratch_.size();
    // Clearing a string leaves its bytes in the buffer, so the plain text is overwritten here. The
    // length stays as it was, and `n` was taken before.
    OPENSSL_cleanse(scratch_.data(), scratch_.size());
    return n;
  }

 private:
  bool sending_;
  PrivateKey local_;
  Certificate remote_;
  size_t signatureSize_ = 0;
  size_t cipherBlock_ = 0;
  // Working buffer of Decrypt, kept between calls; two Decrypt calls must therefore not run on one
  // object at the same time.
  std::string scratch_;
};

// Every other chunk of one direction and one token.
class SymmetricSecurity final : public ChunkSecurity {
 public:
  // `keys` must hold at least 80 bytes: 0 to 31 sign, 32 to 63 encrypt and 64 to 79 are the IV.
  // The cipher's direction is fixed here, because Encrypt and Decrypt both go through the same
  // aes_.Run; an object made for sending can't decrypt.
  SymmetricSecurity(std::span<const uint8_t> keys, bool sending)
      : mac_(keys.subspan(0, kSigningKeyLength)),
        aes_(keys.subspan(kSigningKeyLength, kEncryptingKeyLength),
             keys.subspan(kSigningKeyLength + kEncryptingKeyLength, kIvLength), sending) {}

  size_t SignatureSize() const override { return HmacSha256::kSize; }
  bool Encrypts() const override { return true; }
  // CBC keeps the length, so plain and cipher blocks are equal and the padding must already be
  // part of what Encrypt is given.
  size_t PlainBlockSize() const override { return Aes256Cbc::kBlock; }
  size_t CipherBlockSize() const override { return Aes256Cbc::kBlock; }

  Result<void> Sign(std::span<const uint8_t> data, std::span<uint8_t> signature) override {
    // The length is tested first because Compute gets a bare pointer and can't know how much room
    // there is.
    if (signature.size() != HmacSha256::kSize || !mac_.Compute({data}, signature.data())) {
      return securityError("signing failed");
    }
    return common::Ok();
  }

  Result<void> Verify(std::span<const uint8_t> data, std::span<const uint8_t> signature) override {
    uint8_t expected[HmacSha256::kSize];
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so the timing doesn't
    // tell how much of a forged signature was right. The length test must come first, as it reads
    // kSize bytes from both sides.
    if (signature.size() != HmacSha256::kSize || !mac_.Compute({data}, expected) ||
        CRYPTO_memcmp(expected, signature.data(), HmacSha256::kSize) != 0) {
      return securityError("message signature does not verify");
    }
    return common::Ok();
  }

  Result<void> Encrypt(std::span<const uint8_t> plain, std::span<uint8_t> out) override {
    if (out.size() != plain.size() || !aes_.Run(plain, out.data())) {
      return securityError("encryption failed");
    }
    return common::Ok();
  }

  Result<size_t> Decrypt(std::span<const uint8_t> cipher, std::span<uint8_t> out) override {
    if (out.size() < cipher.size() || !aes_.Run(cipher, out.data())) {
      return securityError("decryption failed");
    }
    // The count equals the cipher text's, so padding added by the sender is still included.
    return cipher.size();
  }

 private:
  HmacSha256 mac_;
  Aes256Cbc aes_;
};

// Holds our key and certificate and the peer's certificate for the life of a connection's
// security. It makes the chunk protection for both directions, and itself signs and verifies data
// outside the chunks.
class Basic256Sha256 final : public SecurityPolicy {
 public:
  Basic256Sha256(PrivateKey localKey, Certificate local, Certificate remote)
      : localKey_(std::move(localKey)), local_(std::move(local)), remote_(std::move(remote)) {}

  std::string_view Uri() const override { return kSecurityPolicyBasic256Sha256Uri; }
  MessageSecurityMode Mode() const override { return MessageSecurityMode::SignAndEncrypt; }
  std::string LocalCertificate() const override { return local_.Der(); }
  std::string RemoteCertificateThumbprint() const override { return remote_.Thumbprint(); }
  size_t NonceLength() const override { return kNonceLength; }

  // Checks that the peer uses this policy, presents the certificate we were set up with and
  // addresses ours. The first mismatch ends the check.
  Result<void> CheckRemoteHeader(std::string_view policyUri, std::string_view senderCertificate,
                                 std::string_view receiverThumbprint) const override {
    if (policyUri != kSecurityPolicyBasic256Sha256Uri) {
      return StatusError(status::BadSecurityPolicyRejected,
                         fmt::format("server answered with security policy \"{}\"", policyUri));
    }
    auto sender = Certificate::FromDer(senderCertificate);
    // A certificate that can't be parsed counts as a different one. The whole DER encoding is
    // compared, not just the key or the name.
    if (!sender || sender.value().Der() != remote_.Der()) {
      return StatusError(status::BadCertificateInvalid,
                         "the server's OpenSecureChannel names another certificate than its "
                         "endpoint's");
    }
    if (receiverThumbprint != local_.Thumbprint()) {
      return StatusError(status::BadCertificateInvalid,
                         "the server's OpenSecureChannel is meant for another certificate");
    }
    return common::Ok();
  }

  // Sending comes first in the pair and receiving second, as in SymmetricKeys. Both objects get
  // their own copies, so the policy can be asked again.
  Result<ChunkKeys> AsymmetricKeys() override {
    return ChunkKeys{std::make_unique<AsymmetricSecurity>(true, localKey_, remote_),
                     std::make_unique<AsymmetricSecurity>(false, localKey_, remote_)};
  }

  // `clientNonce` stands for our own nonce. A policy playing the server must be given the two
  // swapped, so that its sending keys equal the client's receiving keys.
  Result<ChunkKeys> SymmetricKeys(std::string_view clientNonce,
                                  std::string_view serverNonce) override {
    if (clientNonce.size() != kNonceLength || serverNonce.size() != kNonceLength) {
      return StatusError(status::BadNonceInvalid, "nonce not of 32 bytes");
    }
    // 32 + 32 + 16 = 80 bytes, the amount the SymmetricSecurity constructor cuts up.
    constexpr size_t kLength = kSigningKeyLength + kEncryptingKeyLength + kIvLength;
    GW_TRY(sending, PSha256(AsBytes(serverNonce), AsBytes(clientNonce), kLength));
    GW_TRY(receiving, PSha256(AsBytes(clientNonce), AsBytes(serverNonce), kLength));
    ChunkKeys keys{std::make_unique<SymmetricSecurity>(sending, true),
                   std::make_unique<SymmetricSecurity>(receiving, false)};
    // The key streams are wiped only after both objects have been built from them.
    OPENSSL_cleanse(sending.data(), sending.size());
    OPENSSL_cleanse(receiving.data(), receiving.size());
    return keys;
  }

  std::string_view SignatureAlgorithm() const override { return kRsaSha256SignatureUri; }

  Result<std::string> SignLocal(std::span<const uint8_t> data) const override {
    return RsaSha256Sign(localKey_.Native(), data);
  }

  // The algorithm is compared before the signature is computed, so a peer that names another one
  // gets an error that says so; the status code is the same in both cases.
  Result<void> VerifyRemote(std::span<const uint8_t> data, std::string_view algorithm,
                            std::string_view signature) const override {
    if (algorithm != kRsaSha256SignatureUri) {
      return StatusError(status::BadApplicationSignatureInvalid,
                         fmt::format("the server signed with \"{}\" instead of \"{}\"", algorithm,
                                     kRsaSha256SignatureUri));
    }
    if (!RsaSha256Verify(remote_.PublicKey(), data, AsBytes(signature))) {
      return StatusError(status::BadApplicationSignatureInvalid,
                         "the server's signature does not verify");
    }
    return common::Ok();
  }

  const Certificate& RemoteCertificate() const override { return remote_; }

 private:
  PrivateKey localKey_;
  Certificate local_;
  Certificate remote_;
};

// `whose` goes into the message, so the reader learns which side's key is too short or too long.
Result<void> checkKeySize(size_t bits, std::string_view whose) {
  if (bits < kMinKeyBits || bits > kMaxKeyBits) {
    return StatusError(status::BadCertificateInvalid,
                       fmt::format("{} RSA key has {} bits; Basic256Sha256 needs {} to {}", whose,
                                   bits, kMinKeyBits, kMaxKeyBits));
  }
  return common::Ok();
}

}  // namespace

// Checks everything the policy later relies on: both certificates parse, our key belongs to our
// certificate, and both keys are RSA and of an allowed size. The class itself repeats none of
// this.
Result<std::shared_ptr<SecurityPolicy>> MakeSecurityPolicyBasic256Sha256(
    const PolicyCredentials& credentials) {
  if (credentials.localCertificate.data.empty() || !credentials.localKey) {
    return StatusError(status::BadCertificateInvalid,
                       "security policy Basic256Sha256 needs a client certificate and its "
                       "private key");
  }
  if (credentials.remoteCertificate.data.empty()) {
    return StatusError(status::BadCertificateInvalid,
                       "security policy Basic256Sha256 needs the server's certificate");
  }
  auto local = Certificate::FromDer(credentials.localCertificate.data);
  if (!local) {
    return common::Wrapf(local.error(), "the client certificate is unusable: {}", local.error());
  }
  // Without this test a mixed-up key file would show up later, as signatures the server can't
  // verify.
  if (!credentials.localKey.IsRsa() || !local.value().Matches(credentials.localKey)) {
    return StatusError(status::BadCertificateInvalid,
                       "the client's private key is not the RSA key of its certificate");
  }
  GW_TRYV(checkKeySize(credentials.localKey.Bits(), "the client's"));
  auto remote = Certificate::FromDer(credentials.remoteCertificate.data);
  if (!remote) {
    return common::Wrapf(remote.error(), "the server certificate is unusable: {}", remote.error());
  }
  if (!remote.value().IsRsa()) {
    return StatusError(status::BadCertificateInvalid, "the server certificate has no RSA key");
  }
  GW_TRYV(checkKeySize(remote.value().KeyBytes() * 8, "the server's"));
  return std::make_shared<Basic256Sha256>(credentials.localKey, std::move(local).value(),
                                          std::move(remote).value());
}

// Prepares a user's secret for the given token policy. Under policy None it comes back unchanged
// with an empty algorithm; under Basic256Sha256 it is encrypted for the server, bound to the
// session by its nonce.
Result<ProtectedSecret> ProtectUserSecret(std::string_view policyUri, const Certificate& server,
                                          std::string_view secret, std::string_view serverNonce) {
  if (policyUri == kSecurityPolicyNoneUri) return ProtectedSecret{std::string(secret), {}};
  if (policyUri != kSecurityPolicyBasic256Sha256Uri) {
    return StatusError(
        status::BadSecurityPolicyRejected,
        fmt::format("user-token security policy \"{}\" is not supported", policyUri));
  }
  if (!server || !server.IsRsa()) {
    return StatusError(status::BadCertificateInvalid,
                       "encrypting the password needs the server's RSA certificate");
  }
  // A longer nonce is accepted here, and all of it goes into the plain text.
  if (serverNonce.size() < kNonceLength) {
    return StatusError(status::BadNonceInvalid, "the session's server nonce is too short");
  }
  // Length prefix (secret and nonce together), secret, nonce.
  Bytes plain;
  Encoder e(plain);
  // The prefix doesn't count its own four bytes: an 8-byte secret with a 32-byte nonce gives the
  // value 40 and 44 bytes of plain text.
  e.U32(static_cast<uint32_t>(secret.size() + serverNonce.size()));
  e.Raw(secret);
  e.Raw(serverNonce);
  auto cipher = RsaOaepEncrypt(server.PublicKey(), plain);
  // Done before the result is looked at, so the secret is wiped from this buffer on failure as
  // well.
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!cipher) return cipher.error();
  return ProtectedSecret{std::move(cipher).value(), std::string(kRsaOaepEncryptionUri)};
}

}  // namespace opcua
