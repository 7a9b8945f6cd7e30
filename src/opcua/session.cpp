/*
 * Carries a session from its first request to activation in four steps that run in order. The
 * CreateSession request holds the client nonce and certificate, and the same request must reach
 * the acceptance step, because the server's signature is checked against those bytes. Acceptance
 * yields a Session with the token policy, server nonce and certificate, from which the activation
 * request derives its signature and protected password. Accepting the activation stores the
 * server's next nonce in that Session for a later activation. Signatures and nonce lengths are
 * checked only when the policy names a signature algorithm.
 */
#include "opcua/session.hpp"

#include "opcua/status_codes.hpp"

namespace opcua {

using common::Errorf;
using common::Result;
using common::Wrapf;

namespace {

// The server shows that it holds the key of the certificate the channel was opened with: it
// signs our certificate and nonce with it.
Result<void> checkServerProof(const SecurityPolicy& policy, const CreateSessionRequest& req,
                              const CreateSessionResponse& s) {
  if (s.serverNonce.data.size() < kSessionNonceLength) {
    return StatusError(status::BadNonceInvalid, fmt::format("server nonce of {} bytes is too short",
                                                            s.serverNonce.data.size()));
  }
  // A response without a certificate skips the comparison; the signature below is still verified
  // through the channel's policy. One that is present must parse and match the channel's
  // certificate byte for byte in DER form.
  if (!s.serverCertificate.data.empty()) {
    auto cert = Certificate::FromDer(s.serverCertificate.data);
    if (!cert || cert.value().Der() != policy.RemoteCertificate().Der()) {
      return StatusError(status::BadCertificateInvalid,
                         "the session's server certificate is not the channel's");
    }
  }
  // Certificate first, then nonce, with no separator: the signature covers these exact bytes, so
  // another order would fail verification.
  std::string signedData = req.clientCertificate.data + req.clientNonce.data;
  return policy.VerifyRemote(AsBytes(signedData), s.serverSignature.algorithm,
                             s.serverSignature.signature.data);
}

// The first token policy of `type` on the server's endpoint with our policy and mode, else on any
// endpoint.
const UserTokenPolicy* findTokenPolicy(const std::vector<EndpointDescription>& endpoints,
                                       const ConnectOptions& opts, UserTokenType type) {
  // Remembers the first token of the right type on a non-matching endpoint; a match found later in
  // the list still wins. The result points into `endpoints`, so it must not outlive that vector,
  // and it is null when no endpoint lists the type.
  const UserTokenPolicy* any = nullptr;
  for (const auto& ep : endpoints) {
    const bool matches =
        ep.securityPolicyUri == opts.securityPolicyUri && ep.securityMode == opts.securityMode;
    for (const auto& token : ep.userIdentityTokens) {
      if (token.tokenType != type) continue;
      if (matches) return &token;
      if (any == nullptr) any = &token;
    }
  }
  return any;
}

// The user-name token with the password protected as the token's policy says.
Result<UserNameIdentityToken> userToken(const ConnectOptions& opts, const UserNameIdentity& user,
                                        const SecurityPolicy& policy, const Session& session) {
  const std::string& policyId = session.tokenPolicyId;
  // An empty token policy URI means the token inherits the channel's policy. With both the token
  // and the channel on None and a mode other than SignAndEncrypt, the call ends below before the
  // password is used.
  const std::string uri = session.tokenSecurityPolicyUri.empty() ? opts.securityPolicyUri
                                                                 : session.tokenSecurityPolicyUri;
  if (uri == kSecurityPolicyNoneUri && opts.securityMode != MessageSecurityMode::SignAndEncrypt) {
    // A password must not cross an unencrypted channel.
    return Errorf(
        "user-name identity needs an encrypting security policy for the channel or the "
        "user token; the server's user-token policy \"{}\" and the channel leave the password "
        "in clear",
        policyId);
  }
  Certificate server = policy.RemoteCertificate();
  // The channel may have no remote certificate while the token policy still encrypts; the
  // certificate kept in the session then supplies the key.
  if (!server && uri != kSecurityPolicyNoneUri) {
    auto parsed = Certificate::FromDer(session.serverCertificate);
    if (!parsed) return Wrapf(parsed.error(), "the server certificate: {}", parsed.error());
    server = std::move(parsed).value();
  }
  GW_TRY(secret, ProtectUserSecret(uri, server, user.password, session.serverNonce));
  UserNameIdentityToken token;
  token.policyId = policyId;
  token.userName = user.userName;
  token.password.data = std::move(secret.data);
  token.encryptionAlgorithm = std::move(secret.encryptionAlgorithm);
  return token;
}

// Goes by the signature algorithm's name, not by the message security mode. The create and
// activate steps all use this one test, so both sides of the exchange agree on when proofs are
// due.
bool secured(const SecurityPolicy& policy) {
  return !policy.SignatureAlgorithm().empty();
}

}  // namespace

bool SessionGone(StatusCode s) {
  return s == status::BadSessionIdInvalid || s == status::BadSessionClosed ||
         s == status::BadSessionNotActivated;
}

// A superset of SessionGone, so a caller that treats the two differently has to ask SessionGone
// first. BadSessionClosed satisfies both, BadTimeout only this one, and BadNodeIdUnknown neither.
bool ConnectionLevel(StatusCode s) {
  return SessionGone(s) || s == status::BadServerNotConnected || s == status::BadConnectionClosed ||
         s == status::BadTimeout || s == status::BadSecureChannelClosed ||
         s == status::BadSecureChannelIdInvalid || s == status::BadCommunicationError;
}

CreateSessionRequest MakeCreateSessionRequest(const ClientSettings& settings,
                                              const ConnectOptions& opts,
                                              const SecurityPolicy& policy) {
  CreateSessionRequest req;
  req.clientDescription.applicationUri = settings.applicationUri;
  req.clientDescription.productUri = settings.productUri;
  req.clientDescription.applicationName.text = settings.applicationName;
  req.clientDescription.applicationType = ApplicationType::Client;
  req.endpointUrl = opts.endpointUrl;
  req.sessionName = settings.sessionName.empty() ? settings.applicationName : settings.sessionName;
  // Sized before it is filled, because the span below takes its length from the string; the random
  // source then overwrites the 32 zero bytes in place.
  req.clientNonce.data.assign(kSessionNonceLength, '\0');
  RandomSource random = settings.random ? settings.random : SystemRandom();
  random(std::span<uint8_t>(reinterpret_cast<uint8_t*>(req.clientNonce.data.data()),
                            req.clientNonce.data.size()));
  if (secured(policy)) {
    req.clientCertificate.data = policy.LocalCertificate();
    // Servers check that the application URI is the one the certificate names.
    auto uri = CertificateApplicationUri(req.clientCertificate);
    // If the certificate yields no URI, the one from the settings stays; that is not an error
    // here.
    if (uri && !uri.value().empty()) req.clientDescription.applicationUri = uri.value();
  }
  // The tick count goes out unconverted, and OPC UA reads this field as milliseconds.
  req.requestedSessionTimeout = static_cast<double>(settings.sessionTimeout.count());
  req.maxResponseMessageSize = settings.limits.maxMessageSize;
  return req;
}

Result<Session> AcceptCreateSession(const CreateSessionRequest& req,
                                    const Result<CreateSessionResponse>& resp,
                                    const ConnectOptions& opts, const SecurityPolicy& policy) {
  if (!resp) return Wrapf(resp.error(), "creating the session failed: {}", resp.error());
  const auto& s = resp.value();
  if (secured(policy)) {
    if (auto ok = checkServerProof(policy, req, s); !ok) {
      return Wrapf(ok.error(), "creating the session failed: {}", ok.error());
    }
  }
  const auto type = std::holds_alternative<UserNameIdentity>(opts.identity)
                        ? UserTokenType::UserName
                        : UserTokenType::Anonymous;
  Session session;
  // A policy id set by the user bypasses the server's list altogether, even if no endpoint offers
  // it. Its security URI may be empty, in which case userToken falls back to the channel's policy.
  if (const auto* user = std::get_if<UserNameIdentity>(&opts.identity);
      user && !user->policyId.empty()) {
    session.tokenPolicyId = user->policyId;
    session.tokenSecurityPolicyUri = user->securityPolicyUri;
  } else if (const auto* token = findTokenPolicy(s.serverEndpoints, opts, type)) {
    session.tokenPolicyId = token->policyId;
    session.tokenSecurityPolicyUri = token->securityPolicyUri;
  } else if (type == UserTokenType::Anonymous && s.serverEndpoints.empty()) {
    // Only an anonymous identity can go on without any listed endpoints, under this default id. A
    // user-name identity without its own policy id fails instead, as does either type when
    // endpoints are listed but none offers it.
    session.tokenPolicyId = "anonymous";
  } else {
    return Errorf("the server offers no {} identity",
                  type == UserTokenType::Anonymous ? "anonymous" : "user-name");
  }
  session.authenticationToken = s.authenticationToken;
  session.serverNonce = s.serverNonce.data;
  // Activation signs over this certificate and may encrypt the password with it, so the configured
  // one stands in when the response carries none.
  session.serverCertificate =
      s.serverCertificate.data.empty() ? opts.serverCertificate.data : s.serverCertificate.data;
  return session;
}

Result<ActivateSessionRequest> MakeActivateSessionRequest(const Session& session,
                                                          const ConnectOptions& opts,
                                                          const SecurityPolicy& policy,
                                                          const std::vector<std::string>& locales) {
  ActivateSessionRequest req;
  if (secured(policy)) {
    // Proof that we hold the key of the certificate the session was created with.
    const std::string signedData = session.serverCertificate + session.serverNonce;
    GW_TRY(signature, policy.SignLocal(AsBytes(signedData)));
    req.clientSignature.algorithm = std::string(policy.SignatureAlgorithm());
    req.clientSignature.signature.data = std::move(signature);
  }
  if (const auto* user = std::get_if<UserNameIdentity>(&opts.identity)) {
    GW_TRY(token, userToken(opts, *user, policy, session));
    req.userIdentityToken = ToExtensionObject(token);
  } else {
    AnonymousIdentityToken token;
    token.policyId = session.tokenPolicyId;
    // An id set on the identity replaces the one chosen when the session was created.
    if (const auto* a = std::get_if<AnonymousIdentity>(&opts.identity); a && !a->policyId.empty()) {
      token.policyId = a->policyId;
    }
    req.userIdentityToken = ToExtensionObject(token);
  }
  req.localeIds = locales;
  return req;
}

Result<void> AcceptActivateSession(const Result<ActivateSessionResponse>& resp,
                                   const ConnectOptions& opts, const SecurityPolicy& policy,
                                   Session& session) {
  if (!resp) {
    const auto* user = std::get_if<UserNameIdentity>(&opts.identity);
    // The status is looked up through the error's causes, so a wrapped refusal is still
    // recognised. Only three identity codes name the user; a BadTimeout, for instance, gets the
    // general message.
    const auto st = StatusOf(resp.error());
    if (user && st &&
        (*st == status::BadUserAccessDenied || *st == status::BadIdentityTokenRejected ||
         *st == status::BadIdentityTokenInvalid)) {
      return Wrapf(resp.error(),
                   "activating the session failed: the server refused user \"{}\": {}",
                   user->userName, resp.error());
    }
    return Wrapf(resp.error(), "activating the session failed: {}", resp.error());
  }
  const auto& next = resp.value().serverNonce.data;
  // Checked before the session is touched, so a rejected nonce leaves the old one in place. With a
  // secured policy 16 bytes fail and 32 pass; without one, any length is accepted.
  if (secured(policy) && next.size() < kSessionNonceLength) {
    return StatusError(status::BadNonceInvalid,
                       fmt::format("activating the session failed: server nonce of {} bytes "
                                   "is too short",
                                   next.size()));
  }
  // An empty nonce can get here only without a secured policy, and then the previous one is kept.
  if (!next.empty()) session.serverNonce = next;
  return common::Ok();
}

}  // namespace opcua
