#pragma once
// For tests of the PLC's trust store: the certificate a (simulated) PLC offers on its secured
// endpoint, and the names in a directory. Thread-safety: plain functions. A user of this header
// links the OPC UA stack.

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "opcua/client.hpp"
#include "opcua/crypto.hpp"
#include "support/opcua_secure.hpp"

namespace testsupport {

// The server certificate of the endpoint a secured start-up chooses at `url`.
inline opcua::Certificate PlcServerCertificate(const std::string& url) {
  opcua::Client client;
  auto chosen = SecureEndpoint(client, url);
  if (!chosen) throw std::runtime_error("endpoint: " + chosen.error().Text());
  auto cert = opcua::Certificate::FromDer(chosen.value().serverCertificate.data);
  if (!cert) throw std::runtime_error("certificate: " + cert.error().Text());
  return cert.value();
}

// The names in `dir`, sorted; none when it does not exist.
inline std::vector<std::string> FileNames(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testsupport
