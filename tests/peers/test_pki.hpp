#pragma once
// Certificates for TLS tests: a test CA, a server certificate for localhost and 127.0.0.1, and a
// client certificate (CN "gateway"), both signed by the CA, made with the openssl program.
// Thread-safety: a plain function; concurrent calls need different folders.

#include <filesystem>

namespace peers {

struct TestPki {
  std::filesystem::path caCert;
  std::filesystem::path serverCert;
  std::filesystem::path serverKey;
  std::filesystem::path clientCert;
  std::filesystem::path clientKey;
};

// Writes the PEM files into `dir` (created if needed); throws PeerError on failure.
TestPki MakeTestPki(const std::filesystem::path& dir);

}  // namespace peers
