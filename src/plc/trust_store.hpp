#pragma once
// The trust store of the PLC's server certificates in secured mode: `<dir>/trusted` holds the
// certificates the gateway accepts (DER or PEM files), `<dir>/rejected` receives those it refused,
// so that an operator can accept a replaced PLC certificate by moving its file across. While
// `trusted` holds no certificate, the first one seen is trusted on first use and stored there.
// Directories are created 0700; nothing is written or read through a symbolic link.
// Thread-safety: one Verify at a time (the OPC UA client's connecting thread).

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "opcua/client.hpp"
#include "utils/logger.hpp"

namespace plc {

class TrustStore {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // `dir` is the store's own directory ("pki" beside the node map); it and its two
  // subdirectories are made on the first Verify when missing.
  TrustStore(std::filesystem::path dir, utils::Logger& log, Now now = {});

  // The OPC UA client's verifier. Ok for a certificate in `trusted` (or the first one, stored
  // there with a warning record); a warning record when it is out of its validity period or
  // names another application URI than the server's description. Otherwise the certificate is
  // copied to `rejected` and the error names its thumbprint, the trusted ones and where to put
  // it; when reconnecting that error is also logged, since no one else reports it.
  common::Result<void> Verify(const opcua::ServerCertificateCheck& check);

  std::filesystem::path TrustedDir() const { return dir_ / "trusted"; }
  std::filesystem::path RejectedDir() const { return dir_ / "rejected"; }

  // The file name a certificate is stored under: its SHA-256 thumbprint in hex and ".der".
  static std::string FileName(const opcua::Certificate& certificate);

 private:
  struct Trusted {
    std::string thumbprint;
    std::string fileName;
  };

  common::Result<void> makeDirectories() const;
  std::vector<Trusted> trusted() const;
  void warnAboutDetails(const opcua::ServerCertificateCheck& check) const;

  std::filesystem::path dir_;
  utils::Logger& log_;
  Now now_;
};

}  // namespace plc
