#pragma once
// Certificates and keys for tests, made in the process with OpenSSL (libcrypto only): self-signed
// application certificates, a certificate authority that issues server and client certificates,
// and PEM files of such a set. Thread-safety: plain functions; a TestCa's const methods
// may be called from any thread.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

enum class KeyKind { Rsa, Ec };

struct PemPair {
  std::string certificate;
  std::string key;
};

// A self-signed certificate with `uri` as URI entry (none when empty) and DNS name localhost, and
// a new key (PEM "RSA PRIVATE KEY" or "EC PRIVATE KEY"); with `applicationUses` it has the key
// usages of an application certificate (signatures, key and data encipherment; server and client
// authentication) and is no CA. It is valid from a minute ago for `validFor`.
PemPair MakeSelfSigned(const std::string& uri, int rsaBits = 2048, KeyKind kind = KeyKind::Rsa,
                       bool applicationUses = true,
                       std::chrono::seconds validFor = std::chrono::hours(1));

// The same key in PKCS #8 PEM ("PRIVATE KEY").
std::string Pkcs8Pem(const std::string& keyPem);

// A certificate authority made on the spot: EC P-256 keys, certificates valid from an hour ago
// for a day.
class TestCa {
 public:
  explicit TestCa(const std::string& commonName = "gateway test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& CertificatePem() const { return pem_.certificate; }
  // A certificate for a server or client with these subject alternative names.
  PemPair Issue(const std::string& commonName, const std::vector<std::string>& dnsNames,
                const std::vector<std::string>& ipAddresses) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  PemPair pem_;
};

// PEM files of a new CA, of a server certificate it issued for `serverDnsNames` and
// `serverIpAddresses` (common name: the first DNS name) and of a client certificate (common name
// "gateway").
struct TlsFiles {
  std::filesystem::path caCert;
  std::filesystem::path serverCert;
  std::filesystem::path serverKey;
  std::filesystem::path clientCert;
  std::filesystem::path clientKey;
};
// Writes them into `dir` (created if needed); throws std::runtime_error on failure.
TlsFiles WriteTlsFiles(const std::filesystem::path& dir,
                       const std::vector<std::string>& serverDnsNames = {"localhost"},
                       const std::vector<std::string>& serverIpAddresses = {"127.0.0.1"});

}  // namespace testsupport
