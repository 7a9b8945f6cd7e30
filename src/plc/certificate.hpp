#pragma once
// The client certificate of secured connections: a self-signed certificate and its RSA key,
// written anew as PEM files at every start. Thread-safety: free functions without shared state.

#include <openssl/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "utils/logger.hpp"

namespace plc {

// The certificate subject's one Organization entry.
inline constexpr std::string_view kCertificateOrganization = "Velto";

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
