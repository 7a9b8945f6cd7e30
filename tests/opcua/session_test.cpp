// Creating and activating a session without a socket: which user-token policy the client picks
// from the server's answer, the password that must not cross an unencrypted channel, and how the
// answer to ActivateSession is taken.

#include "opcua/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "opcua/status_codes.hpp"

namespace opcua {
namespace {

using ::testing::HasSubstr;

UserTokenPolicy Token(std::string id, UserTokenType type) {
  UserTokenPolicy t;
  t.policyId = std::move(id);
  t.tokenType = type;
  return t;
}

EndpointDescription Endpoint(std::string_view policyUri, MessageSecurityMode mode,
                             std::vector<UserTokenPolicy> tokens) {
  EndpointDescription ep;
  ep.securityPolicyUri = std::string(policyUri);
  ep.securityMode = mode;
  ep.userIdentityTokens = std::move(tokens);
  return ep;
}

// Each case passes a fresh request and response through AcceptCreateSession with the None policy
// as the channel. So `plain` is the endpoint that matches the channel and `secured` is one that
// does not.
TEST(SessionTest, UserTokenPolicyIsTakenFromTheServersAnswer) {
  const auto policy = MakeSecurityPolicyNone();
  const auto secured =
      Endpoint(kSecurityPolicyBasic256Sha256Uri, MessageSecurityMode::SignAndEncrypt,
               {Token("anon-secured", UserTokenType::Anonymous),
                Token("user-secured", UserTokenType::UserName)});
  const auto plain = Endpoint(kSecurityPolicyNoneUri, MessageSecurityMode::None,
                              {Token("anon-plain", UserTokenType::Anonymous)});
  // The first field is the identity's own token policy id. Empty leaves the choice to the server's
  // endpoints; "given" is on no endpoint, so seeing it in the result proves it came from the
  // identity.
  const UserNameIdentity user{"", "operator", "secret", ""};
  const UserNameIdentity userWithPolicy{"given", "operator", "secret", ""};

  struct Case {
    const char* name;
    std::vector<EndpointDescription> endpoints;
    Identity identity;
    std::string policyId;  // empty: refused
    std::string error;
  };
  // In the first case `secured` stands first in the list and also has an anonymous token, so a
  // plain first-match search would yield "anon-secured" instead of "anon-plain". In the last,
  // `plain` has only an anonymous token, so a user name finds nothing and the session is refused.
  const Case cases[] = {
      {"the channel's endpoint first", {secured, plain}, AnonymousIdentity{}, "anon-plain", ""},
      {"else any endpoint's", {secured}, user, "user-secured", ""},
      {"the identity's own", {plain}, userWithPolicy, "given", ""},
      {"no endpoints listed: anonymous", {}, AnonymousIdentity{}, "anonymous", ""},
      {"none of the kind", {plain}, user, "", "the server offers no user-name identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectOptions opts;
    opts.identity = c.identity;
    CreateSessionResponse resp;
    resp.authenticationToken = NodeId(0, 77u);
    resp.serverNonce.data = std::string(kSessionNonceLength, 'n');
    resp.serverEndpoints = c.endpoints;
    const CreateSessionRequest req = MakeCreateSessionRequest(ClientSettings{}, opts, *policy);
    EXPECT_EQ(req.clientNonce.data.size(), kSessionNonceLength);

    auto session = AcceptCreateSession(req, resp, opts, *policy);
    // A refused case holds an error and no session, so it must skip the value checks below. A
    // failing ASSERT leaves the whole test, and the cases after it do not run.
    if (c.policyId.empty()) {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session.value().tokenPolicyId, c.policyId);
    EXPECT_EQ(session.value().authenticationToken, NodeId(0, 77u));
    EXPECT_EQ(session.value().serverNonce, resp.serverNonce.data);
  }
}

TEST(SessionTest, PasswordNeverCrossesAnUnencryptedChannelInClear) {
  const auto policy = MakeSecurityPolicyNone();
  ConnectOptions opts;
  opts.identity = UserNameIdentity{"", "operator", "secret", ""};
  Session session;
  // Set by hand, since AcceptCreateSession is not run here. With a policy id present, the refusal
  // has to come from the password and the None policy, not from a missing token.
  session.tokenPolicyId = "user-plain";
  auto req = MakeActivateSessionRequest(session, opts, *policy, {});
  ASSERT_FALSE(req);
  EXPECT_THAT(req.error().Text(), HasSubstr("in clear"));

  // Anonymous over the same channel goes, with the server's token policy.
  opts.identity = AnonymousIdentity{};
  // Session and options are reused, so identity and token policy id have to change together.
  session.tokenPolicyId = "anon-plain";
  auto anonymous = MakeActivateSessionRequest(session, opts, *policy, {"de-DE"});
  ASSERT_TRUE(anonymous) << anonymous.error();
  EXPECT_EQ(anonymous.value().localeIds, std::vector<std::string>{"de-DE"});
}

TEST(SessionTest, ActivationAnswerNamesARefusedUserAndRenewsTheNonce) {
  const auto policy = MakeSecurityPolicyNone();
  ConnectOptions opts;
  opts.identity = UserNameIdentity{"", "operator", "secret", ""};
  Session session;
  session.serverNonce = "old";

  // The failed call goes in as an error Result. The error that comes out names the user but still
  // yields the original status through StatusOf, so callers can keep branching on the code. The
  // session's nonce stays "old".
  auto refused = AcceptActivateSession(common::Result<ActivateSessionResponse>(StatusError(
                                           status::BadUserAccessDenied, "access denied")),
                                       opts, *policy, session);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("the server refused user \"operator\""));
  EXPECT_EQ(StatusOf(refused.error()), status::BadUserAccessDenied);
  EXPECT_EQ(session.serverNonce, "old");

  ActivateSessionResponse resp;
  resp.serverNonce.data = "new";
  ASSERT_TRUE(AcceptActivateSession(resp, opts, *policy, session));
  EXPECT_EQ(session.serverNonce, "new");
  // An answer without a nonce keeps the last one.
  ASSERT_TRUE(AcceptActivateSession(ActivateSessionResponse{}, opts, *policy, session));
  EXPECT_EQ(session.serverNonce, "new");
}

}  // namespace
}  // namespace opcua
