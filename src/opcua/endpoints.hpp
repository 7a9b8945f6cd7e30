#pragma once
// Choosing the server endpoint to connect to, and taking its security into the connect options.
// Thread-safety: pure functions.

#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "opcua/services.hpp"
#include "opcua/settings.hpp"

namespace opcua {

// The endpoints by security level, highest first (equal levels in the server's order); the first
// with `policyUri` and `mode`. Without one, an error naming the missing policy and mode and
// listing what the server offers.
common::Result<EndpointDescription> SelectEndpoint(
    const std::vector<EndpointDescription>& endpoints,
    std::string_view policyUri = kSecurityPolicyBasic256Sha256Uri,
    MessageSecurityMode mode = MessageSecurityMode::SignAndEncrypt);

// Copies the endpoint's security policy, mode, server certificate and the application URI of its
// server description into `options`. For a
// user-name identity also the policy id and security policy of the endpoint's first UserName
// token policy; the identity stays as it is when the endpoint has none. The endpoint URL of
// `options` is left alone.
void ApplyEndpointSecurity(ConnectOptions& options, const EndpointDescription& endpoint);

}  // namespace opcua
