/*
 * Picks an endpoint by exact policy and mode, and copies an endpoint's security settings into the
 * connect options.
 */
#include "opcua/endpoints.hpp"

#include <algorithm>

namespace opcua {

common::Result<EndpointDescription> SelectEndpoint(
    const std::vector<EndpointDescription>& endpoints, std::string_view policyUri,
    MessageSecurityMode mode) {
  // Sorting pointers leaves the caller's list in its order and copies no description until one
  // matches.
  std::vector<const EndpointDescription*> sorted;
  sorted.reserve(endpoints.size());
  for (const auto& e : endpoints) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return a->securityLevel > b->securityLevel;
  });
  for (const auto* e : sorted) {
    if (e->securityPolicyUri == policyUri && e->securityMode == mode) return *e;
  }
  // Reached only without a match; the text lists the highest security level first, and an empty
  // list reads "nothing".
  std::string offered;
  for (const auto* e : sorted) {
    if (!offered.empty()) offered += ", ";
    offered += fmt::format("{}/{}", PolicyName(e->securityPolicyUri), ToString(e->securityMode));
  }
  return common::Errorf(
      "the server offers no endpoint with security policy {} and mode {} (it offers: {})",
      PolicyName(policyUri), ToString(mode), offered.empty() ? "nothing" : offered);
}

void ApplyEndpointSecurity(ConnectOptions& options, const EndpointDescription& endpoint) {
  options.securityPolicyUri = endpoint.securityPolicyUri;
  options.securityMode = endpoint.securityMode;
  options.serverCertificate = endpoint.serverCertificate;
  options.serverApplicationUri = endpoint.server.applicationUri;
  // Other kinds of identity leave here with the four endpoint fields already set.
  auto* user = std::get_if<UserNameIdentity>(&options.identity);
  if (user == nullptr) return;
  for (const auto& token : endpoint.userIdentityTokens) {
    if (token.tokenType != UserTokenType::UserName) continue;
    user->policyId = token.policyId;
    user->securityPolicyUri = token.securityPolicyUri;
    return;
  }
}

}  // namespace opcua
