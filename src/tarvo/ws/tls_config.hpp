#pragma once
// TLS configuration of the secure transport: trusted roots and an optional client certificate.
// Peer verification is always on, and each connection checks the server's name against the URL's
// host. Thread-safety: configure from one thread before handing the configuration to a client;
// afterwards connections may share it from any thread.

#include <memory>
#include <string_view>

#include "common/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tarvo::ws {

class TlsConfig {
 public:
  // A TLS 1.2+ client configuration that trusts no root yet.
  TlsConfig();

  // A configuration trusting the operating system's roots, as used for secure URLs of a client
  // made without a TLS configuration.
  static common::Result<TlsConfig> System();

  // Trusts the operating system's root certificates.
  common::Result<void> AddSystemRoots();
  // Trusts every certificate of a PEM text; returns how many were added.
  common::Result<int> AddRootCertificatesPem(std::string_view pem);
  // Presents this certificate (PEM, with its chain) and private key (PEM) when the server asks.
  common::Result<void> UseClientCertificatePem(std::string_view certificateChain,
                                               std::string_view privateKey);
  // As UseClientCertificatePem, reading both from files.
  common::Result<void> UseClientCertificateFiles(const std::string& certificateFile,
                                                 const std::string& keyFile);

  boost::asio::ssl::context& Context() const { return *context_; }
  std::shared_ptr<boost::asio::ssl::context> SharedContext() const { return context_; }

 private:
  std::shared_ptr<boost::asio::ssl::context> context_;
};

}  // namespace tarvo::ws
