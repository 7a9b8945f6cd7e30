#pragma once
// Application certificates for the OPC UA stack's tests, benchmarks and test servers: a
// self-signed certificate (see MakeSelfSigned) together with the stack's own form of it.
// Thread-safety: plain functions. A user of this header links the OPC UA stack.

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "opcua/crypto.hpp"
#include "support/certificates.hpp"

namespace testsupport {

struct TestCertificate {
  std::string certPem;
  std::string keyPem;             // RSA as "RSA PRIVATE KEY", EC as "EC PRIVATE KEY"
  opcua::ClientCertificate pair;  // DER and key; empty for EC
};

inline TestCertificate MakeTestCertificate(const std::string& uri, int rsaBits = 2048,
                                           KeyKind kind = KeyKind::Rsa, bool applicationUses = true,
                                           std::chrono::seconds validFor = std::chrono::hours(1)) {
  PemPair pem = MakeSelfSigned(uri, rsaBits, kind, applicationUses, validFor);
  TestCertificate out{std::move(pem.certificate), std::move(pem.key), {}};
  if (kind == KeyKind::Rsa) {
    auto pair = opcua::ClientCertificateFromPem(out.certPem, out.keyPem);
    if (!pair) throw std::runtime_error("test certificate: loading back");
    out.pair = std::move(pair).value();
  }
  return out;
}

inline std::string Pkcs8Pem(const TestCertificate& c) {
  return Pkcs8Pem(c.keyPem);
}

}  // namespace testsupport
