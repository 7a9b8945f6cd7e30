/*
 * Connects the WebSocket client to a local test server and checks which combinations of
 * certificates, host names and trusted authorities lead to a connection. The suite creates two
 * authorities once and issues the server and client certificates from the first. Each case turns
 * its flags into a fresh server and client; a refused start is judged by its error, an accepted
 * one by a message in each direction. A separate test loads certificates and keys into a TlsConfig
 * without connecting.
 */
#include <openssl/x509_vfy.h>

#include "support/certificates.hpp"
#include "tarvo/ws/errors.hpp"
#include "tarvo/ws/transport_fixture.hpp"

namespace tarvo::ws {
namespace {

using testsupport::PemPair;
using testsupport::ServerTlsContext;
using testsupport::TestCa;

class TlsTransportTest : public TransportTest {
 protected:
  // One CA for all cases; key generation is the slow part.
  static void SetUpTestSuite() {
    ca_ = new TestCa();
    otherCa_ = new TestCa("another CA");
    // The certificate names both the host and the address, so the cases can reach the server
    // either way and pass the name check.
    server_ = new PemPair(ca_->Issue("control centre", {"localhost"}, {"127.0.0.1"}));
    client_ = new PemPair(ca_->Issue("GW-1", {}, {}));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete otherCa_;
    delete server_;
    delete client_;
  }

  static TestCa* ca_;
  static TestCa* otherCa_;
  static PemPair* server_;
  static PemPair* client_;
};

TestCa* TlsTransportTest::ca_ = nullptr;
TestCa* TlsTransportTest::otherCa_ = nullptr;
PemPair* TlsTransportTest::server_ = nullptr;
PemPair* TlsTransportTest::client_ = nullptr;

TEST_F(TlsTransportTest, VerifiesTheServerAndPresentsTheClientCertificate) {
  // Every flag defaults to false, so a case names only what differs from a plain trusted
  // connection. A case that should succeed has to set connects.
  struct Case {
    const char* name;
    const char* host;
    bool trustOtherCa = false;
    bool wrongServerName = false;
    bool demandClientCertificate = false;
    bool presentClientCertificate = false;
    bool plainServer = false;
    bool connects = false;
    const char* failureText = "";
    // The refusal of the server's certificate the error carries (TlsHandshakeError); 0: none.
    long verifyResult = X509_V_OK;
  };
  const Case cases[] = {
      {.name = "host name matches", .host = "localhost", .connects = true},
      {.name = "address matches", .host = "127.0.0.1", .connects = true},
      {.name = "wrong host name",
       .host = "localhost",
       .wrongServerName = true,
       .failureText = "hostname mismatch",
       .verifyResult = X509_V_ERR_HOSTNAME_MISMATCH},
      {.name = "untrusted issuer",
       .host = "localhost",
       .trustOtherCa = true,
       .failureText = "unable to get local issuer certificate",
       .verifyResult = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {.name = "client certificate demanded and presented",
       .host = "localhost",
       .demandClientCertificate = true,
       .presentClientCertificate = true,
       .connects = true},
      {.name = "client certificate demanded, none presented",
       .host = "localhost",
       .demandClientCertificate = true},
      {.name = "plain URL does not use TLS",
       .host = "127.0.0.1",
       .plainServer = true,
       .connects = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsTestServer::Options options;
    if (!c.plainServer) {
      // The wrong name comes from the same authority the client trusts, so the name is the only
      // thing that can fail.
      auto identity =
          c.wrongServerName ? ca_->Issue("elsewhere", {"control.example"}, {}) : *server_;
      options.tls =
          ServerTlsContext(identity, c.demandClientCertificate ? ca_->CertificatePem() : "");
    }
    WsTestServer server(options);

    TlsConfig tls;
    // Trusting only the other authority leaves the server's issuer unknown to the client, although
    // the certificate itself is in order.
    ASSERT_TRUE(tls.AddRootCertificatesPem((c.trustOtherCa ? otherCa_ : ca_)->CertificatePem()));
    if (c.presentClientCertificate) {
      ASSERT_TRUE(tls.UseClientCertificatePem(client_->certificate, client_->key));
    }
    // Declared before the client, whose destructor still calls its handlers.
    Observer observer;
    auto client = NewTLSClient(loop_, tls, WsTestTimeouts());
    observer.Attach(*client);

    auto started = client->Start(server.Url("/GW-1", c.host));
    if (!c.connects) {
      ASSERT_FALSE(started);
      EXPECT_NE(started.error().Text().find(c.failureText), std::string::npos) << started.error();
      // When the server demands a client certificate and gets none, the server's own certificate
      // has still passed. That case keeps X509_V_OK, and no verification error is looked for.
      if (c.verifyResult != X509_V_OK) {
        const auto* tlsError = started.error().As<TlsHandshakeError>();
        ASSERT_NE(tlsError, nullptr) << started.error();
        EXPECT_EQ(tlsError->VerifyResult, c.verifyResult);
      }
      EXPECT_FALSE(client->IsConnected());
      continue;
    }
    ASSERT_TRUE(started) << started.error();
    auto session = server.WaitSession(0);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(client->Write("over tls"));
    EXPECT_EQ(session->NextMessage(), "over tls");
    session->Send("back");
    ASSERT_TRUE(observer.WaitMessages(1));
    EXPECT_EQ(observer.Messages()[0], "back");
  }
}

TEST(TlsConfigTest, RefusesAKeyThatDoesNotMatchTheCertificate) {
  TestCa ca;
  auto one = ca.Issue("one", {}, {});
  auto two = ca.Issue("two", {}, {});
  TlsConfig tls;
  // Each half is valid by itself; the refusal comes from comparing the key with the certificate.
  auto used = tls.UseClientCertificatePem(one.certificate, two.key);
  ASSERT_FALSE(used);
  EXPECT_NE(used.error().Text().find("does not match"), std::string::npos) << used.error();
  EXPECT_FALSE(tls.UseClientCertificatePem("no certificate", one.key));
  // Two PEM certificates in one text are both added, which gives the count of 2. The config still
  // accepts them after the refused client certificates above.
  auto added = tls.AddRootCertificatesPem(ca.CertificatePem() + one.certificate);
  ASSERT_TRUE(added);
  EXPECT_EQ(added.value(), 2);
}

}  // namespace
}  // namespace tarvo::ws
