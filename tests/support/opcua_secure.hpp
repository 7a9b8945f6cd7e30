#pragma once
// The secured start-up of the OPC UA stack's tests and benchmarks, as the gateway makes it: ask the
// server for its endpoints, choose Basic256Sha256/SignAndEncrypt, and connect with that endpoint's
// security, an identity and our certificate. Thread-safety: plain functions. A user of this header
// links the OPC UA stack.

#include <string>
#include <utility>

#include "common/result.hpp"
#include "opcua/client.hpp"
#include "opcua/crypto.hpp"
#include "opcua/endpoints.hpp"

namespace testsupport {

// The endpoint a secured start-up chooses at `url`.
inline common::Result<opcua::EndpointDescription> SecureEndpoint(opcua::Client& client,
                                                                 const std::string& url) {
  auto endpoints = client.GetEndpoints(url);
  if (!endpoints) return endpoints.error();
  return opcua::SelectEndpoint(endpoints.value());
}

// The connect options of a secured start-up at `url`.
inline common::Result<opcua::ConnectOptions> SecureConnectOptions(
    opcua::Client& client, const std::string& url, opcua::Identity identity,
    opcua::ClientCertificate certificate) {
  auto chosen = SecureEndpoint(client, url);
  if (!chosen) return chosen.error();
  opcua::ConnectOptions o;
  o.endpointUrl = url;
  o.identity = std::move(identity);
  opcua::ApplyEndpointSecurity(o, chosen.value());
  o.clientCertificate = std::move(certificate);
  return o;
}

}  // namespace testsupport
