#pragma once
// The trust store of the PLC's server certificates in secured mode: `<dir>/trusted` holds the
// certificates the gateway accepts (DER or PEM files), `<dir>/rejected` receives those it refused,
// so that an operator can accept a replaced PLC certificate by moving its file across. Only while
// `trusted` has no entries at all (dot files aside) is the first certificate seen trusted on first
// use and stored there; an entry the gateway cannot use (a symbolic link, an unreadable file, one
// that holds no certificate, anything but a regular file) never lets that happen. Certificates
// above 64 KiB are refused and not kept; `rejected` keeps the newest 16 files.
// Directories are created 0700; nothing is written or read through a symbolic link.
// Thread-safety: one Verify at a time (the OPC UA client's connecting thread); Decide may run
// beside it.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "opcua/client.hpp"
#include "utils/logger.hpp"

namespace plc {

// What the store makes of one server certificate, read from its files alone.
struct TrustDecision {
  enum class Outcome { Trusted, TrustOnFirstUse, Refused };
  // A usable certificate of `trusted`.
  struct Pinned {
    std::string thumbprint;  // SHA-256, lower-case hex
    std::string fileName;
  };
  // An entry of `trusted` that cannot be used. Text(): "<file> <why>", e.g.
  // "/etc/velto-gateway/pki/trusted/plc.pem holds no certificate (DER or PEM)".
  struct Unusable {
    std::filesystem::path file;
    std::string why;
    std::string Text() const { return file.string() + " " + why; }
  };

  Outcome outcome = Outcome::Refused;
  std::string thumbprint;  // of the server's certificate
  std::string subject;
  // Trusted: the file of `trusted` that holds the certificate.
  std::filesystem::path trustedFile;
  // The entries of `trusted`, in the order of their names.
  std::vector<Pinned> pinned;
  std::vector<Unusable> unusable;
  // Refused before `trusted` was looked at: the certificate is too large, or the store's
  // directories are not usable (a symbolic link, unreadable).
  std::string problem;

  // Refused: "the PLC's server certificate is not trusted: SHA-256 thumbprint <hex>, subject
  // "<subject>"; " and then the problem, or the trusted thumbprints ("none" when no entry is
  // usable) and every unusable entry.
  std::string Refusal() const;
};

class TrustStore {
 public:
  // Server certificates above this size are refused and never stored.
  static constexpr size_t kMaxCertificateBytes = 64 * 1024;
  // Files kept in `rejected`: the newest ones by modification time.
  static constexpr size_t kMaxRejectedFiles = 16;

  // `dir` is the store's own directory ("pki" beside the node map); it and its two
  // subdirectories are made on the first Verify when missing.
  TrustStore(std::filesystem::path dir, utils::Logger& log, common::WallClock clock = {});

  // What Verify would do with `certificate`, without creating, writing or logging anything: a
  // missing store counts as empty.
  TrustDecision Decide(const opcua::Certificate& certificate) const;

  // The OPC UA client's verifier, carrying out Decide. Ok for a certificate in `trusted` (or the
  // first one, stored there with a warning record); a warning record when it is out of its
  // validity period or names another application URI than the server's description, and one for
  // each unusable entry of `trusted` beside the matching one. Otherwise the certificate is copied
  // to `rejected` (unless too large; the oldest files beyond the newest 16 are removed) and the
  // error is Refusal() and where to put it; when reconnecting that error is also logged, since no
  // one else reports it.
  common::Result<void> Verify(const opcua::ServerCertificateCheck& check);

  std::filesystem::path TrustedDir() const { return dir_ / "trusted"; }
  std::filesystem::path RejectedDir() const { return dir_ / "rejected"; }

  // The file name a certificate is stored under: its SHA-256 thumbprint in hex and ".der".
  static std::string FileName(const opcua::Certificate& certificate);

 private:
  common::Result<void> makeDirectories() const;
  common::Result<void> keepRejected(const opcua::Certificate& certificate) const;
  void pruneRejected(const std::string& keep) const;
  void warnAboutDetails(const opcua::ServerCertificateCheck& check) const;

  std::filesystem::path dir_;
  utils::Logger& log_;
  common::WallClock clock_;
};

}  // namespace plc
