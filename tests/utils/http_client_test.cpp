#include "utils/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "support/certificates.hpp"
#include "support/files.hpp"
#include "support/http_server.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// The network loop that the requests run on. It ends (its thread joined) before the process's
// leak check, so the TLS library's per-thread state of that thread is freed.
class LoopEnvironment : public testing::Environment {
 public:
  void TearDown() override { loop.reset(); }
  std::unique_ptr<common::concurrency::Loop> loop =
      std::make_unique<common::concurrency::Loop>("test-http");
};
LoopEnvironment* const loopEnvironment =
    static_cast<LoopEnvironment*>(testing::AddGlobalTestEnvironment(new LoopEnvironment));

common::concurrency::Loop& TestLoop() {
  return *loopEnvironment->loop;
}

TEST(HttpUrlTest, Parses) {
  struct Case {
    std::string url;
    bool tls;
    std::string host, port, target;
  };
  const std::vector<Case> cases = {
      {"https://api.example.com/v1/trace?x=1", true, "api.example.com", "443", "/v1/trace?x=1"},
      {"http://127.0.0.1:8080", false, "127.0.0.1", "8080", "/"},
      {"http://[::1]:9/a#frag", false, "::1", "9", "/a"},
      {"https://host?q", true, "host", "443", "/?q"},
  };
  for (const auto& c : cases) {
    auto u = utils::ParseHttpUrl(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u.value().Tls, c.tls) << c.url;
    EXPECT_EQ(u.value().Host, c.host) << c.url;
    EXPECT_EQ(u.value().Port, c.port) << c.url;
    EXPECT_EQ(u.value().Target, c.target) << c.url;
  }
  for (std::string bad :
       {"ftp://x/", "http://", "http://:80/", "http://h:8x/", "http://[::1/", "http://u@h/"}) {
    EXPECT_FALSE(utils::ParseHttpUrl(bad)) << bad;
  }
}

TEST(HttpClientTest, PostsOverPlainHttp) {
  testsupport::TestHttpServer::Options created;
  created.status = 201;
  created.body = "created";
  testsupport::TestHttpServer server(created);
  auto r =
      utils::HttpPost(TestLoop(), server.Url() + "/api/x?y=1",
                      {{"X-Test", "a"}, {"Content-Type", "application/json"}}, "{\"k\":1}", 5s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().Status, 201u);
  EXPECT_EQ(r.value().Body, "created");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/x?y=1");
  EXPECT_EQ(reqs[0].body, "{\"k\":1}");
  EXPECT_EQ(reqs[0].headers["x-test"], "a");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].headers["host"], "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(reqs[0].headers["content-length"], "7");
}

TEST(HttpClientTest, TimeOutAndRefusedConnection) {
  testsupport::TestHttpServer::Options never;
  never.neverAnswer = true;
  testsupport::TestHttpServer silent(never);
  auto r = utils::HttpPost(TestLoop(), silent.Url() + "/", {}, "x", 200ms);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("timed out after 200 ms"));

  unsigned short closedPort;
  {
    testsupport::TestHttpServer gone(testsupport::TestHttpServer::Options{});
    closedPort = gone.Port();
  }
  auto refused = utils::HttpPost(TestLoop(), "http://127.0.0.1:" + std::to_string(closedPort) + "/",
                                 {}, "x", 5s);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("connect"));
}

TEST(HttpClientTest, HttpsVerifiesChainAndHostName) {
  testsupport::TempDir dir;
  const testsupport::TlsFiles pki = testsupport::WriteTlsFiles(dir.path(), {"localhost"}, {});
  testsupport::TestHttpServer::Options tls;
  tls.body = "secure";
  tls.certFile = pki.serverCert.string();
  tls.keyFile = pki.serverKey.string();
  testsupport::TestHttpServer server(tls);

  utils::HttpClientOptions trust;
  trust.CaFile = pki.caCert.string();
  auto trusting = utils::HttpClient::Make(TestLoop(), trust);
  ASSERT_TRUE(trusting) << trusting.error();
  auto ok = trusting.value().Post(server.Url("localhost") + "/t", {}, "x", 5s);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok.value().Body, "secure");

  // The certificate names localhost only.
  auto wrongName = trusting.value().Post(server.Url("127.0.0.1") + "/t", {}, "x", 5s);
  ASSERT_FALSE(wrongName);
  EXPECT_THAT(wrongName.error().Text(), HasSubstr("TLS handshake"));

  // Not in the system trust store.
  auto untrusted = utils::HttpPost(TestLoop(), server.Url("localhost") + "/t", {}, "x", 5s);
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().Text(), HasSubstr("certificate verify failed"));
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
