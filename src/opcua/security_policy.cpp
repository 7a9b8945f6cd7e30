/*
 * Picks the security policy for a channel from its URI and mode, and implements the one without
 * protection. MakeSecurityPolicy pairs a known URI with the mode it accepts and turns other
 * combinations into a status error; Basic256Sha256 goes on to its own factory with the
 * credentials. The unprotected policy hands out key objects with zero-length signatures, so
 * callers can treat it like a secured one.
 */
#include "opcua/security_policy.hpp"

#include <openssl/rand.h>

#include <cstdlib>

namespace opcua {

namespace {

class NoSecurity final : public ChunkSecurity {
 public:
  size_t SignatureSize() const override { return 0; }
  bool Encrypts() const override { return false; }
  common::Result<void> Sign(std::span<const uint8_t>, std::span<uint8_t>) override {
    return common::Ok();
  }
  common::Result<void> Verify(std::span<const uint8_t>, std::span<const uint8_t>) override {
    return common::Ok();
  }
  // Fails instead of reporting success with `out` unwritten: Encrypts() is false, so a call here
  // means the caller did not ask first.
  common::Result<void> Encrypt(std::span<const uint8_t>, std::span<uint8_t>) override {
    return common::Errorf("policy None does not encrypt");
  }
  common::Result<size_t> Decrypt(std::span<const uint8_t>, std::span<uint8_t>) override {
    return common::Errorf("policy None does not decrypt");
  }
};

class PolicyNone final : public SecurityPolicy {
 public:
  std::string_view Uri() const override { return kSecurityPolicyNoneUri; }
  MessageSecurityMode Mode() const override { return MessageSecurityMode::None; }
  size_t NonceLength() const override { return 0; }

  common::Result<void> CheckRemoteHeader(std::string_view policyUri, std::string_view,
                                         std::string_view) const override {
    if (policyUri != kSecurityPolicyNoneUri) {
      return StatusError(status::BadSecurityPolicyRejected,
                         fmt::format("server answered with security policy \"{}\"", policyUri));
    }
    return common::Ok();
  }

  // Builds a new pair on each call because ChunkKeys owns its two objects; the nonces play no
  // part.
  common::Result<ChunkKeys> AsymmetricKeys() override { return Keys(); }
  common::Result<ChunkKeys> SymmetricKeys(std::string_view, std::string_view) override {
    return Keys();
  }

 private:
  static ChunkKeys Keys() {
    return ChunkKeys{std::make_unique<NoSecurity>(), std::make_unique<NoSecurity>()};
  }
};

}  // namespace

// Accepts whatever arrives, matching the empty default of SignatureAlgorithm(); a policy that
// signs has to override it.
common::Result<void> SecurityPolicy::VerifyRemote(std::span<const uint8_t>, std::string_view,
                                                  std::string_view) const {
  return common::Ok();
}

const Certificate& SecurityPolicy::RemoteCertificate() const {
  // Static, so the returned reference outlives the call.
  static const Certificate none;
  return none;
}

// The result points into `uri` and must not outlive it. "a#b" gives "b", "a" stays "a", and "a#"
// gives an empty view.
std::string_view PolicyName(std::string_view uri) {
  auto hash = uri.rfind('#');
  return hash == std::string_view::npos ? uri : uri.substr(hash + 1);
}

RandomSource SystemRandom() {
  return [](std::span<uint8_t> out) {
    // Failing to draw randomness leaves nonces predictable; that is not a state to go on in.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
  };
}

std::shared_ptr<SecurityPolicy> MakeSecurityPolicyNone() {
  return std::make_shared<PolicyNone>();
}

common::Result<std::shared_ptr<SecurityPolicy>> MakeSecurityPolicy(
    std::string_view uri, MessageSecurityMode mode, const PolicyCredentials& credentials) {
  if (uri == kSecurityPolicyNoneUri) {
    // None with Sign or SignAndEncrypt is refused; otherwise a caller asking for protection would
    // get a channel without it.
    if (mode != MessageSecurityMode::None) {
      return StatusError(status::BadSecurityModeRejected,
                         fmt::format("security policy None with mode {}", ToString(mode)));
    }
    return MakeSecurityPolicyNone();
  }
  if (uri == kSecurityPolicyBasic256Sha256Uri) {
    if (mode != MessageSecurityMode::SignAndEncrypt) {
      return StatusError(
          status::BadSecurityModeRejected,
          fmt::format("security policy Basic256Sha256 with mode {} is not supported (only "
                      "SignAndEncrypt)",
                      ToString(mode)));
    }
    return MakeSecurityPolicyBasic256Sha256(credentials);
  }
  return StatusError(status::BadSecurityPolicyRejected,
                     fmt::format("security policy \"{}\" is not supported", uri));
}

}  // namespace opcua
