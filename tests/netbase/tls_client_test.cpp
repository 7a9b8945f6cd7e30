/*
 * Checks the client's TLS set-up without any network traffic: contexts are made, given roots and
 * asked for their settings, then connections get an expected server name. No handshake runs;
 * verifyServer instead verifies an issued certificate against the context's root store under the
 * connection's own parameters. Roots must therefore be in the context, and CheckServerName must
 * have run on the connection, before that result means anything.
 */
#include "netbase/tls_client.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/context.hpp>

#include "netbase/openssl.hpp"
#include "support/certificates.hpp"

namespace netbase {
namespace {

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

TEST(TlsClientTest, TrustsEveryPemCertificateUpToTheFirstOtherBlock) {
  const testsupport::TestCa a("CA a"), b("CA b"), c("CA c");
  auto context = NewTlsClientContext(ServerBugWorkarounds::kOn);
  // The unknown block ends the reading, so a and b count and c, though valid, is not reached: the
  // result is 2, not 3.
  EXPECT_EQ(AddRootCertificatesPem(*context, a.CertificatePem() + b.CertificatePem() +
                                                 "-----BEGIN JUNK-----\n-----END JUNK-----\n" +
                                                 c.CertificatePem()),
            2);
  // Running out of certificates is the normal end of the loop, so its parse error must not stay
  // queued for a later OpenSSL call to report as its own.
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(AddRootCertificatesPem(*context, "no PEM here"), 0);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(TlsClientTest, ContextsSpeakTls12OrNewerAndVerifyTheServer) {
  for (auto workarounds : {ServerBugWorkarounds::kOn, ServerBugWorkarounds::kOff}) {
    auto context = NewTlsClientContext(workarounds);
    SSL_CTX* ctx = context->native_handle();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
    // SSL_OP_ALL is a mask of several options. Comparing with the whole mask means that kOn needs
    // all of them, while kOff may still have some set.
    EXPECT_EQ((SSL_CTX_get_options(ctx) & SSL_OP_ALL) == SSL_OP_ALL,
              workarounds == ServerBugWorkarounds::kOn);
    EXPECT_TRUE(AddSystemRoots(*context));
  }
}

// The verification a handshake would make of the server's certificate, with the connection's
// parameters.
int verifyServer(SSL* connection, const std::string& serverPem) {
  auto bio = MemoryBio(serverPem);
  X509Ptr leaf = ReadPemCertificate(bio.get());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> check(X509_STORE_CTX_new());
  // The store and the leaf are borrowed, not copied. The leaf is declared before the context, so
  // it is destroyed after it.
  X509_STORE_CTX_init(check.get(), SSL_CTX_get_cert_store(SSL_get_SSL_CTX(connection)), leaf.get(),
                      nullptr);
  // This copies the expected host or address into the check. Without it only the chain would be
  // verified, and a certificate for another name would pass.
  X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(check.get()), SSL_get0_param(connection));
  X509_verify_cert(check.get());
  // A failed verification can queue errors; the verdict itself is kept in the store context and
  // survives the clearing.
  ERR_clear_error();
  return X509_STORE_CTX_get_error(check.get());
}

TEST(TlsClientTest, ChecksTheServerNameOrAddressAndSendsOnlyNames) {
  const testsupport::TestCa ca;
  // The wildcard covers only part of a label. "foo.wild.example" fits "f*" and so passes only when
  // partial wildcards are accepted.
  const auto server = ca.Issue("server", {"cc.example", "f*.wild.example"}, {"192.0.2.7"});
  auto context = NewTlsClientContext(ServerBugWorkarounds::kOn);
  ASSERT_EQ(AddRootCertificatesPem(*context, ca.CertificatePem()), 1);

  struct Case {
    const char* host;
    PartialWildcards wildcards;
    int verified;
    const char* serverName;  // null: none sent
  };
  const Case cases[] = {
      {"cc.example", PartialWildcards::kRefused, X509_V_OK, "cc.example"},
      {"other.example", PartialWildcards::kRefused, X509_V_ERR_HOSTNAME_MISMATCH, "other.example"},
      {"192.0.2.7", PartialWildcards::kRefused, X509_V_OK, nullptr},
      {"192.0.2.8", PartialWildcards::kRefused, X509_V_ERR_IP_ADDRESS_MISMATCH, nullptr},
      {"::1", PartialWildcards::kAccepted, X509_V_ERR_IP_ADDRESS_MISMATCH, nullptr},
      {"foo.wild.example", PartialWildcards::kRefused, X509_V_ERR_HOSTNAME_MISMATCH,
       "foo.wild.example"},
      {"foo.wild.example", PartialWildcards::kAccepted, X509_V_OK, "foo.wild.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // A new connection for each case keeps the name and address of the previous one out of the
    // check.
    std::unique_ptr<SSL, SslFree> connection(SSL_new(context->native_handle()));
    ASSERT_TRUE(CheckServerName(connection.get(), c.host, c.wildcards));
    EXPECT_EQ(SSL_get_verify_mode(connection.get()), SSL_VERIFY_PEER);
    const char* sent = SSL_get_servername(connection.get(), TLSEXT_NAMETYPE_host_name);
    // The server name extension carries DNS names only, so a literal address is checked against
    // the certificate but not sent.
    if (c.serverName == nullptr) {
      EXPECT_EQ(sent, nullptr);
    } else {
      EXPECT_STREQ(sent, c.serverName);
    }
    EXPECT_EQ(verifyServer(connection.get(), server.certificate), c.verified)
        << X509_verify_cert_error_string(verifyServer(connection.get(), server.certificate));
  }
}

}  // namespace
}  // namespace netbase
