#pragma once
// The client certificate of secured connections: a self-signed certificate and its RSA key as PEM
// files, kept from one start to the next while they serve and written anew otherwise.
// Thread-safety: free functions without shared state.

#include <openssl/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "utils/logger.hpp"

namespace plc {

// The certificate subject's one Organization entry.
inline constexpr std::string_view kCertificateOrganization = "Velto";

// A certificate that expires within this margin is made anew at the next start.
inline constexpr std::chrono::hours kCertificateRenewalMargin{30 * 24};

// Whether the certificate and key files of an earlier start serve again.
struct CertificateReuse {
  bool reuse = false;
  // When not: why, naming the file ("<file> does not exist", "<file> holds no certificate in PEM
  // form", "the key in <file> does not belong to the certificate in <file>", "<file> names the
  // application URI "<uri>", not "<uri>"", "<file> expires on <time>", ...).
  std::string reason;
};

// Decides, reading the two files and changing nothing, whether they can be used again: both are
// regular files (a symbolic link is not followed), the key is not open to other users, the
// certificate and the key parse as PEM and belong together, the key is RSA, the certificate's URI
// entry is `applicationUri` and it stays valid for kCertificateRenewalMargin after `now`.
CertificateReuse CheckCertificateReuse(const std::filesystem::path& certFile,
                                       const std::filesystem::path& keyFile,
                                       std::string_view applicationUri,
                                       common::SystemClock::time_point now);

// One PEM block: its type ("CERTIFICATE", "RSA PRIVATE KEY") and DER bytes.
struct PemBlock {
  std::string Type;
  std::string Bytes;
};

// The block in PEM text form (base64 lines of 64 characters between BEGIN and END lines).
std::string EncodePem(const PemBlock& block);

// An RSA key as "RSA PRIVATE KEY" (PKCS #1), an EC key as "EC PRIVATE KEY" (SEC 1); none for any
// other key. An EC key that cannot be encoded ends the process with status 2, after
// "Unable to marshal ECDSA private key: ..." on standard error.
std::optional<PemBlock> pemBlockForKey(EVP_PKEY* key);

// A new certificate and its key as PEM texts ("CERTIFICATE", "RSA PRIVATE KEY"), made as
// generate_cert describes, in memory only. Fails with the texts of generate_cert's fatal records.
struct CertificatePem {
  std::string certificate;
  std::string key;
};
common::Result<CertificatePem> MakeCertificate(std::string_view host, int rsaBits);

// Writes a new self-signed certificate (X.509 v3, SHA-256 with RSA, valid for one year from now,
// a random serial below 2^128, key usage 0x2f, extended key usage server and client
// authentication, not a CA, subject O=kCertificateOrganization) to `certFile` (created with
// 0666 before the umask) and its new RSA key of `rsaBits` bits to `keyFile` (0600). Every comma
// separated piece of `host` becomes an IP address entry when it is an IPv4 or IPv6 address, a DNS
// name entry otherwise, and also a URI entry when it is a URI reference. Logs "wrote %s\n" after
// each file. 0 bits means 2048, empty file names mean "cert.pem" and "key.pem".
// Neither file is written through a symbolic link: one under either name fails to open.
// Failures are fatal records, except a key file that cannot be opened (information record; the
// key is not written). Returns the fatal record's error, which a caller only sees when `log`
// does not end the process.
common::Result<void> generate_cert(std::string_view host, int rsaBits,
                                   const std::filesystem::path& certFile,
                                   const std::filesystem::path& keyFile, utils::Logger& log);

}  // namespace plc
