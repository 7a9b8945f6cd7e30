#pragma once
// Self-signed certificates and keys for the stack's tests, made with OpenSSL.
// Thread-safety: plain functions.

#include <chrono>
#include <string>

#include "opcua/crypto.hpp"

namespace opcua::testing {

enum class KeyKind { Rsa, Ec };

struct TestCertificate {
  std::string certPem;
  std::string keyPem;      // RSA as "RSA PRIVATE KEY", EC as "EC PRIVATE KEY"
  ClientCertificate pair;  // DER and key; empty for EC
};

// A self-signed certificate with `uri` as URI entry (none when empty) and a new key; with
// `applicationUses` it has the key usages of an application certificate (signatures, key and
// data encipherment; server and client authentication) and is no CA. It is valid from a minute
// ago for `validFor`.
TestCertificate MakeTestCertificate(const std::string& uri, int rsaBits = 2048,
                                    KeyKind kind = KeyKind::Rsa, bool applicationUses = true,
                                    std::chrono::seconds validFor = std::chrono::hours(1));

// The same key in PKCS #8 PEM ("PRIVATE KEY").
std::string Pkcs8Pem(const TestCertificate& c);

}  // namespace opcua::testing
