// The control-centre simulator and its fixture, driven by a small Beast WebSocket client that plays
// the gateway (these tests must not depend on our own transport).

#include "peers/cc_sim.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "support/certificates.hpp"
#include "support/files.hpp"

namespace peers {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using nlohmann::json;

// A gateway stand-in over a plain or TLS WebSocket. Reads run on an io_context thread so that
// they can time out.
template <class Stream>
class TestGateway {
 public:
  // The arguments after the io_context go to the inner stream: none for a plain socket, the TLS
  // context for an SSL stream. The loop thread starts with no operation pending, and the work
  // guard keeps run() from returning before the first one.
  template <class... Args>
  explicit TestGateway(Args&&... args)
      : ws_(ioc_, std::forward<Args>(args)...),
        work_(net::make_work_guard(ioc_)),
        thread_([this] { ioc_.run(); }) {
    // Beast calls this only from within a read, so a pong is counted while Read is waiting for a
    // message, on the loop thread.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs_;
    });
  }
  // Dropping the work guard lets run() return once its handlers are done, and the posted close
  // ends an operation that is still pending. The join has to come before the members are
  // destroyed, because the loop thread uses them.
  ~TestGateway() {
    work_.reset();
    net::post(ioc_, [this] { beast::get_lowest_layer(ws_).close(); });
    thread_.join();
  }

  // The handshake at `target`; the server's response lands in `response`.
  beast::error_code Connect(int port, const std::string& target, const std::string& authorization,
                            websocket::response_type& response) {
    // TCP connect, TLS handshake where there is one, then the upgrade: each step needs the one
    // before, and the first error is returned.
    beast::error_code ec;
    beast::get_lowest_layer(ws_).connect(
        {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return ec;
    // A plain socket has no handshake member, so this branch must be dropped at compile time for
    // PlainGateway to build.
    if constexpr (!std::is_same_v<Stream, net::ip::tcp::socket>) {
      ws_.next_layer().handshake(net::ssl::stream_base::client, ec);
      if (ec) return ec;
    }
    // Two subprotocols are offered so that the tests can see which one the simulator picks. The
    // lambda copies the authorization because the stream keeps the decorator after Connect has
    // returned. An empty authorization sends no header at all.
    ws_.set_option(websocket::stream_base::decorator([=](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, "other, tarvo1.0");
      if (!authorization.empty()) req.set(beast::http::field::authorization, authorization);
    }));
    // Boost 1.74's synchronous handshake drops the response of a refused upgrade.
    std::promise<beast::error_code> done;
    // The handler refers to locals of this call, which is sound because get() below blocks until
    // the handler has run on the loop thread.
    ws_.async_handshake(response, "127.0.0.1", target,
                        [&](beast::error_code e) { done.set_value(e); });
    return done.get_future().get();
  }

  void Send(const std::string& text) { ws_.write(net::buffer(text)); }
  void Ping() { ws_.ping({}); }

  // The next message, or the error that ended the read (time-out: operation_aborted).
  std::pair<std::string, beast::error_code> Read(std::chrono::milliseconds timeout = 5s) {
    // The read runs on the loop thread while this thread waits for its result. On a time-out the
    // cancel is posted, since the loop thread is the one using the socket, and the cancelled read
    // then completes with an error.
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto result = done->get_future();
    // async_read appends to the buffer, so the previous message must go first.
    buffer_.clear();
    ws_.async_read(buffer_, [done](beast::error_code ec, std::size_t) { done->set_value(ec); });
    if (result.wait_for(timeout) != std::future_status::ready) {
      net::post(ioc_, [this] { beast::get_lowest_layer(ws_).cancel(); });
    }
    // Waits again after a cancel: the read has to be finished before its buffer is looked at or
    // reused.
    beast::error_code ec = result.get();
    return {beast::buffers_to_string(buffer_.data()), ec};
  }
  // Text that is not JSON, including the empty text of a failed read, gives a discarded value
  // instead of a parse exception.
  json ReadJson() { return json::parse(Read().first, nullptr, false); }

  websocket::stream<Stream>& ws() { return ws_; }
  int pongs() const { return pongs_; }

 private:
  // The order of the members matters: the stream and the work guard are built on the io_context,
  // and the thread comes last so that everything it uses already exists.
  net::io_context ioc_;
  websocket::stream<Stream> ws_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  beast::flat_buffer buffer_;
  std::atomic<int> pongs_{0};
  std::thread thread_;
};

using PlainGateway = TestGateway<net::ip::tcp::socket>;

std::string basic(const std::string& credentials) {
  // encoded_size gives the room needed and encode returns the length written. A pair of 10 bytes
  // takes 4 * ((10 + 2) / 3) = 16 characters, padding included.
  std::string out(beast::detail::base64::encoded_size(credentials.size()), '\0');
  out.resize(beast::detail::base64::encode(out.data(), credentials.data(), credentials.size()));
  return "Basic " + out;
}

// Three gateways in turn: a wrong password, a scripted refusal in spite of the right password, and
// a success. The third gets in without any reset, so the scripted refusal covers a single
// handshake.
TEST(CcSimTest, HandshakeIsRecordedAndCredentialsAreChecked) {
  CcSim cc({.user = "GW-01", .password = "pa55"});
  websocket::response_type refused;
  PlainGateway stranger;
  auto ec = stranger.Connect(cc.Port(), "/GW-01", basic("GW-01:wrong"), refused);
  EXPECT_TRUE(ec) << ec.message();
  EXPECT_EQ(refused.result_int(), 401);
  EXPECT_THAT(refused.body(), testing::HasSubstr("unauthorized"));

  cc.RefuseHandshakes(503, "maintenance");
  PlainGateway early;
  websocket::response_type unavailable;
  auto why = early.Connect(cc.Port(), "/GW-01", basic("GW-01:pa55"), unavailable);
  EXPECT_TRUE(why) << why.message();
  EXPECT_EQ(unavailable.result_int(), 503);
  EXPECT_EQ(unavailable.body(), "maintenance");

  PlainGateway gw;
  websocket::response_type accepted;
  ASSERT_FALSE(gw.Connect(cc.Port(), "/GW-01", basic("GW-01:pa55"), accepted));
  EXPECT_EQ(accepted[beast::http::field::sec_websocket_protocol], "tarvo1.0");
  // Waiting for the simulator to count the connection keeps the checks below from racing with its
  // own side of the handshake.
  ASSERT_TRUE(cc.WaitForConnections(1, 5s));
  auto h = cc.LastHandshake();
  ASSERT_TRUE(h);
  // Numbering starts at 1 and the two refused handshakes before this one took no number.
  EXPECT_EQ(h->connection, 1);
  EXPECT_EQ(h->path, "/GW-01");
  // The offered protocols are kept in the order sent, apart from the chosen one. Header names are
  // looked up in lower case.
  EXPECT_THAT(h->protocols, testing::ElementsAre("other", "tarvo1.0"));
  EXPECT_EQ(h->protocol, "tarvo1.0");
  EXPECT_EQ(h->headers["authorization"], basic("GW-01:pa55"));
  EXPECT_EQ(cc.ConnectionCount(), 1);
  auto refusals = cc.RefusedHandshakes();
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_EQ(refusals[0].refusedStatus, 401);
  EXPECT_EQ(refusals[1].refusedStatus, 503);
}

// Requests are sent in one go and the replies read afterwards, so the order of the replies shows
// which scripted answer each request used up.
TEST(CcSimTest, AnswersRequestsFromScriptAndDefaults) {
  CcSim cc({.heartbeatInterval = 2});
  PlainGateway gw;
  websocket::response_type response;
  ASSERT_FALSE(gw.Connect(cc.Port(), "/GW-01", "", response));

  gw.Send(R"([2,"1","BootNotification",{"veltoGatewayModel":"m"}])");
  json boot = gw.ReadJson();
  EXPECT_EQ(boot[0], 3);
  EXPECT_EQ(boot[1], "1");
  EXPECT_EQ(boot[2]["status"], "Accepted");
  EXPECT_EQ(boot[2]["interval"], 2);
  EXPECT_TRUE(std::regex_match(boot[2]["currentTime"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << boot;

  // "2" skips the Authorize answer and takes the Heartbeat error. "3" finds that one spent and
  // falls to "*", which stays silent. "4" gets Blocked, and "5" is back to the default.
  cc.Answer(CcAnswer::Result("Authorize", {{"idTagInfo", {{"status", "Blocked"}}}}).Times(1));
  cc.Answer(CcAnswer::Error("Heartbeat", "GenericError", "busy").Times(1));
  cc.Answer(CcAnswer::None("*").Times(1));
  // Without Times this answer is not a one-off, and ${id} is replaced by the id of the request,
  // "7" below.
  cc.Answer(CcAnswer::Raw("StopTransaction", R"([3,"${id}",{"idTagInfo":{"status":"Invalid"}}])"));
  // One-off answers go first, in the order added, whatever the action ("*" matches any).
  gw.Send(R"([2,"2","Heartbeat",{}])");
  gw.Send(R"([2,"3","Heartbeat",{}])");
  gw.Send(R"([2,"4","Authorize",{"idTag":"04A2B3C4"}])");
  gw.Send(R"([2,"5","Authorize",{"idTag":"04A2B3C4"}])");
  gw.Send(R"([2,"6","StartTransaction",{}])");
  gw.Send(R"([2,"7","StopTransaction",{}])");
  gw.Send(R"([2,"8","UpdateFirmware",{}])");
  gw.Send("not json");
  EXPECT_EQ(gw.ReadJson(), json::parse(R"([4,"2","GenericError","busy",{}])"));
  json blocked = gw.ReadJson();  // "3" went unanswered
  EXPECT_EQ(blocked[1], "4");
  EXPECT_EQ(blocked[2]["idTagInfo"]["status"], "Blocked");
  EXPECT_EQ(gw.ReadJson()[2]["idTagInfo"]["status"], "Accepted");
  json start = gw.ReadJson();
  EXPECT_EQ(start[1], "6");
  EXPECT_EQ(start[2]["transactionId"], 1);
  EXPECT_EQ(gw.ReadJson(), json::parse(R"([3,"7",{"idTagInfo":{"status":"Invalid"}}])"));
  json unknown = gw.ReadJson();
  EXPECT_EQ(unknown[0], 4);
  EXPECT_EQ(unknown[2], "NotSupported");

  auto frames = cc.WaitForCalls("Authorize", 2, 5s);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Payload()["idTag"], "04A2B3C4");
  ASSERT_TRUE(cc.WaitForFrame([](const CcFrame& f) { return f.text == "not json"; }, 5s));
  auto all = cc.Frames();
  // One boot request, seven requests with ids 2 to 8 and the text that is not JSON make nine; the
  // simulator's own replies are not among them.
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all[0].Action(), "BootNotification");
  EXPECT_TRUE(all[8].json.is_null());
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].time, all[i].time);
}

TEST(CcSimTest, SendsRequestsAndFramesAndControlsTheLink) {
  CcSim cc;
  PlainGateway gw;
  websocket::response_type response;
  ASSERT_FALSE(gw.Connect(cc.Port(), "/GW-01", "", response));
  ASSERT_TRUE(cc.WaitForConnections(1, 5s));

  // CallAndWait blocks until the gateway has answered, so it needs a thread of its own while this
  // one plays the gateway.
  auto answered = std::async(std::launch::async, [&] {
    return cc.CallAndWait("Reset", {{"type", "Hard"}}, 5s);
  });
  json reset = gw.ReadJson();
  EXPECT_EQ(reset[0], 2);
  EXPECT_EQ(reset[2], "Reset");
  EXPECT_EQ(reset[3], json({{"type", "Hard"}}));
  // The reply must carry the id of the request, or the waiting call could not be matched with it.
  gw.Send(json::array({3, reset[1], {{"status", "Accepted"}}}).dump());
  auto answer = answered.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Payload()["status"], "Accepted");

  cc.Send(json::array({2, "x", "GetConfiguration", json::object()}));
  EXPECT_EQ(gw.Read().first, R"([2,"x","GetConfiguration",{}])");
  cc.SendRaw("[2,\"broken\"");
  EXPECT_EQ(gw.Read().first, "[2,\"broken\"");

  gw.Ping();
  ASSERT_TRUE(cc.WaitForPings(1, 5s));
  // This message marks a point in the stream: a pong sent earlier arrives earlier, so it has been
  // counted by the time the marker is read. With pongs switched off, the second marker arrives and
  // the count is still 1.
  cc.SendRaw("after the pong");
  EXPECT_EQ(gw.Read().first, "after the pong");
  EXPECT_EQ(gw.pongs(), 1);
  cc.SetAnswerPings(false);
  gw.Ping();
  ASSERT_TRUE(cc.WaitForPings(2, 5s));
  cc.SendRaw("no pong before this");
  EXPECT_EQ(gw.Read().first, "no pong before this");
  EXPECT_EQ(gw.pongs(), 1);

  cc.Close(4000, "bye");
  auto [text, ec] = gw.Read();
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(gw.ws().reason().code, 4000);
  auto close = cc.WaitForClose(1, 5s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, 4000);

  PlainGateway second;
  ASSERT_FALSE(second.Connect(cc.Port(), "/GW-01", "", response));
  ASSERT_TRUE(cc.WaitForConnections(2, 5s));
  cc.Drop();
  auto [dropped, why] = second.Read();
  EXPECT_TRUE(why);
  EXPECT_NE(why, websocket::error::closed);  // no close frame came
  auto gone = cc.WaitForClose(2, 5s);
  ASSERT_TRUE(gone);
  // 1006 is the code WebSocket reserves for a link that ended without a close frame; it is never
  // sent itself.
  EXPECT_EQ(gone->code, 1006);
  EXPECT_EQ(cc.OpenConnections(), 0);
}

// Both sides present a certificate signed through the same CA file, and the simulator reports what
// it learned about the client's.
TEST(CcSimTest, TlsWithClientCertificateAndRestartOnTheSamePort) {
  testsupport::TempDir dir("velto-cc-tls-");
  const testsupport::TlsFiles pki = testsupport::WriteTlsFiles(dir.path());
  CcSim cc({.tlsCert = pki.serverCert, .tlsKey = pki.serverKey, .tlsCa = pki.caCert});
  EXPECT_THAT(cc.Url(), testing::StartsWith("wss://127.0.0.1:"));

  net::ssl::context tls(net::ssl::context::tls_client);
  tls.load_verify_file(pki.caCert.string());
  tls.use_certificate_chain_file(pki.clientCert.string());
  tls.use_private_key_file(pki.clientKey.string(), net::ssl::context::pem);
  tls.set_verify_mode(net::ssl::verify_peer);
  {
    TestGateway<beast::ssl_stream<net::ip::tcp::socket>> gw(tls);
    websocket::response_type response;
    ASSERT_FALSE(gw.Connect(cc.Port(), "/GW-01", "", response));
    gw.Send(R"([2,"1","Heartbeat",{}])");
    EXPECT_EQ(gw.ReadJson()[0], 3);
    auto h = cc.LastHandshake();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->clientCertificate, "gateway");
    EXPECT_TRUE(h->clientCertificateVerified);

    const int port = cc.Port();
    // The port has to survive a restart so that a gateway can reconnect to the address it knows.
    // The connection count survives too, hence the wait for 2 at the end.
    cc.Restart();
    EXPECT_EQ(cc.Port(), port);
    EXPECT_TRUE(gw.Read().second);  // the old link ended with the restart
  }
  TestGateway<beast::ssl_stream<net::ip::tcp::socket>> again(tls);
  websocket::response_type response;
  EXPECT_FALSE(again.Connect(cc.Port(), "/GW-01", "", response));
  EXPECT_TRUE(cc.WaitForConnections(2, 5s));
}

}  // namespace
}  // namespace peers
