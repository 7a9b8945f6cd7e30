#pragma once
// Creating and activating a session, without I/O: the requests the client sends, and the checks
// of the server's answers (its proof of key possession, the user-token policy, the nonces). The
// connector sends them over the channel; tests call them directly.
// Thread-safety: pure functions; a Session belongs to its holder.

#include <string>
#include <vector>

#include "common/result.hpp"
#include "opcua/security_policy.hpp"
#include "opcua/services.hpp"
#include "opcua/settings.hpp"

namespace opcua {

inline constexpr size_t kSessionNonceLength = 32;

// What the client keeps of a session the server created, to activate it on later channels.
struct Session {
  NodeId authenticationToken;
  // The user-token policy of the session's identity, as the server listed it.
  std::string tokenPolicyId;
  std::string tokenSecurityPolicyUri;
  // The server's latest nonce and its certificate, which the client signs (and encrypts the
  // password with) when it activates the session.
  std::string serverNonce;
  std::string serverCertificate;
};

// The session's failures that mean the server no longer knows it.
bool SessionGone(StatusCode s);
// Failures after which the session or channel, not the request, is at fault.
bool ConnectionLevel(StatusCode s);

// CreateSession with a fresh nonce from `settings.random`; with a secured policy, the client
// certificate and the application URI that certificate names.
CreateSessionRequest MakeCreateSessionRequest(const ClientSettings& settings,
                                              const ConnectOptions& options,
                                              const SecurityPolicy& policy);

// Checks the server's answer to `request` (with a secured policy, its signature over our
// certificate and nonce) and picks the user-token policy of the identity. `response` is the
// outcome of the call; its failure is reported as the session's.
common::Result<Session> AcceptCreateSession(const CreateSessionRequest& request,
                                            const common::Result<CreateSessionResponse>& response,
                                            const ConnectOptions& options,
                                            const SecurityPolicy& policy);

// ActivateSession for `session`: the client's signature over the server's certificate and latest
// nonce (secured policies) and the identity token, a password encrypted as its policy says.
common::Result<ActivateSessionRequest> MakeActivateSessionRequest(
    const Session& session, const ConnectOptions& options, const SecurityPolicy& policy,
    const std::vector<std::string>& locales);

// The outcome of ActivateSession: a refusal becomes the error to report (naming the user when
// the server refused the identity); a new nonce of the server replaces the session's.
common::Result<void> AcceptActivateSession(const common::Result<ActivateSessionResponse>& response,
                                           const ConnectOptions& options,
                                           const SecurityPolicy& policy, Session& session);

}  // namespace opcua
