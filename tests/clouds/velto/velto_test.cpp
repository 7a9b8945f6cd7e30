/*
 * Tests how trace points are built, encoded and uploaded, from plain functions up to a whole
 * VeltoApi. The first tests pass fixed times and bodies to functions and compare the exact
 * results. The later ones put points in with InfluxDbTrace, which leaves the upload to a sender,
 * and wait with Flush before they look at what reached a local server or a poster written in the
 * test. The log is the other half of the result: an uploaded point leaves one timestamp record,
 * and a failed or refused upload adds one more.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "clouds/velto/velto_api.hpp"
#include "common/clock.hpp"
#include "common/concurrency/loop.hpp"
#include "support/http_server.hpp"
#include "support/recording_logger.hpp"

namespace clouds::velto {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::chrono::system_clock::time_point Ms(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// 2024-03-05T08:09:10.123Z plus the given microseconds.
std::chrono::system_clock::time_point March5(std::int64_t extraMicros = 0) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(1709626150123) +
                                               std::chrono::microseconds(extraMicros));
}

// The letters are base-26 digits with the lowest first: 25 still fits the first letter as Z, while
// 26 = 0 + 1 * 26 gives A, then B, then two zero digits.
TEST(TraceIdTest, BaseTwentySixDigitsOfTheMillisecondTime) {
  EXPECT_EQ(GenerateTraceId(Ms(0)), "AAAA");
  EXPECT_EQ(GenerateTraceId(Ms(1)), "BAAA");
  EXPECT_EQ(GenerateTraceId(Ms(25)), "ZAAA");
  EXPECT_EQ(GenerateTraceId(Ms(26)), "ABAA");
  // 26^4 - 1 = 456975 has the digit 25 in all four places; one millisecond later the id starts
  // again at AAAA.
  EXPECT_EQ(GenerateTraceId(Ms(26 * 26 * 26 * 26 - 1)), "ZZZZ");
  // Sub-millisecond parts are cut, and the id repeats every 26^4 ms.
  auto t = March5(999);
  EXPECT_EQ(GenerateTraceId(t), GenerateTraceId(March5()));
  // 456976 is 26^4, so two points exactly 456.976 seconds apart share an id; an id is unique only
  // within that span.
  EXPECT_EQ(GenerateTraceId(t), GenerateTraceId(t + 456976ms));
  EXPECT_NE(GenerateTraceId(t), GenerateTraceId(t + 1ms));
  Trace trace = NewTrace("GetStorageLocation", t);
  EXPECT_EQ(trace, (Trace{GenerateTraceId(t), "GetStorageLocation"}));
}

TEST(TimestampTest, UtcWithMillisecondsCut) {
  EXPECT_EQ(FormatTimestamp(March5()), "2024-03-05T08:09:10.123Z");
  EXPECT_EQ(FormatTimestamp(March5(999)), "2024-03-05T08:09:10.123Z");
  EXPECT_EQ(FormatTimestamp(Ms(0)), "1970-01-01T00:00:00.000Z");
  testsupport::RecordingLogger log;
  // The 60 s are added to the given time, and the text that is returned also goes to the log as
  // one record. The upload tests below count that record for each point.
  EXPECT_EQ(getTimestamp(60s, March5(), log.log), "2024-03-05T08:10:10.123Z");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0], HasSubstr(R"(msg="timestamp: 2024-03-05T08:10:10.123Z")"));
}

TEST(EncodePointsTest, KeysInFieldOrderTagsSortedNumbersShortest) {
  // The empty error message passed here comes out as "none" in the tags, so the tag is present on
  // points without an error too.
  IPoint p = MakePoint(Trace{"QKVV", "GetStorageLocation"}, "RequestStatus", kOutbound, 30, "",
                       "2024-03-05T08:09:10.123Z");
  // Compared as raw text because parsing would hide what matters here: the order of the keys, the
  // sorted tags, and 30 written without a decimal point.
  EXPECT_EQ(EncodePoints({p}).value(),
            R"([{"measurement":"traceLogs_gateway_SubstateDelivery",)"
            R"("time":"2024-03-05T08:09:10.123Z","value":30,"tagkey":"","tagvalue":"",)"
            R"("tags":{"direction":"outbound","errorMessage":"none","traceId":"QKVV",)"
            R"("traceName":"GetStorageLocation","traceParam":"RequestStatus"}}])");

  IPoint q = MakePoint(Trace{"ABCD", "GetStorageLevel"}, "storageLevel-error", kOutbound, -2.5,
                       "No response from controlsystem", "t");
  // Parsed this time, since the order is settled above; dump() shows that a fraction and its sign
  // survive.
  auto doc = nlohmann::json::parse(EncodePoints({q}).value());
  EXPECT_EQ(doc[0]["value"].dump(), "-2.5");
  EXPECT_EQ(doc[0]["tags"]["errorMessage"], "No response from controlsystem");

  // A point without measurement and tags leaves those two keys out, while tagkey and tagvalue are
  // written even when empty.
  IPoint bare;
  bare.Time = "t";
  bare.Value = -32768;
  EXPECT_EQ(EncodePoints({bare}).value(),
            R"([{"time":"t","value":-32768,"tagkey":"","tagvalue":""}])");
  // JSON has no form for NaN, so the encoder has to return an error instead of a body.
  bare.Value = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(EncodePoints({bare}));
}

// Only the first element decides, and a missing flag counts as false, which is why [{}] is
// refused. The whole body must decode first: the 7 in second place makes the answer count as not
// refused although the first element says false. Plain text and an empty body also fall under not
// refused.
TEST(RefusedByApiTest, OnlyAFirstElementWithoutSuccess) {
  struct Case {
    std::string body;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{
           {R"([{"success":true}])", false},
           {R"([{"success":false}])", true},
           {R"([{"success":false,"error":"bad token"}])", true},
           {R"([{"Success":false}])", true},
           {R"([{}])", true},
           {R"([{"success":true},{"success":false}])", false},
           {R"([{"success":false},{"success":true}])", true},
           {R"({"success":false})", false},   // not an array: counts as empty
           {R"([{"success":"no"}])", false},  // does not decode
           {R"([{"success":false},7])", false},
           {"[]", false},
           {"", false},
           {"ok", false},
       }) {
    EXPECT_EQ(RefusedByApi(c.body), c.refused) << c.body;
  }
}

testsupport::TestHttpServer::Options Answer(unsigned status, std::string body) {
  testsupport::TestHttpServer::Options o;
  o.status = status;
  o.body = std::move(body);
  return o;
}

// One call of the poster, held by value: the poster gets references, which need not outlive the
// call, and the test reads them after the upload.
struct Posted {
  std::string url;
  utils::HttpHeaders headers;
  std::string body;
  std::chrono::milliseconds timeout;
};

ApiSettings TraceOn(std::string base = "https://api.example") {
  // The third value becomes part of the URL path and the fourth the bearer token; the tests below
  // compare both literally.
  return ApiSettings{true, std::move(base), "client-7", "secret-token"};
}

// Real uploads, on a network loop of the tests.
utils::Poster Http() {
  // Static, so the first call starts the loop and later tests share it; it outlives each VeltoApi
  // whose uploads run on it.
  static common::concurrency::Loop loop("test-http");
  return utils::HttpPoster(loop);
}

TEST(VeltoApiTest, TraceModeOffSendsAndLogsNothing) {
  testsupport::RecordingLogger log;
  int posts = 0;
  {
    // The inner block destroys the api before the counters are read, so a post or a log line made
    // during destruction would be seen as well.
    ApiSettings off = TraceOn();
    off.TraceMode = false;
    VeltoApi api(off, log.log, {}, [&](auto&&...) -> common::Result<utils::HttpResponse> {
      ++posts;
      return utils::HttpResponse{200, "[]"};
    });
    api.InfluxDbTrace(NewTrace("GetStorageLevel"), "storageTypeId", kInbound, 2);
    // With nothing queued Flush succeeds; it does not report the switched-off mode as a failure.
    EXPECT_TRUE(api.Flush(1s));
  }
  EXPECT_EQ(posts, 0);
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(VeltoApiTest, UploadsEachPointToTheLocalApi) {
  testsupport::TestHttpServer server(Answer(200, R"([{"success":true}])"));
  testsupport::RecordingLogger log;
  // The fixed clock makes the time in the body and in the log predictable.
  VeltoApi api(TraceOn(server.Url()), log.log, {}, Http(), common::WallClock::Fixed(March5()));
  Trace trace{"QKVV", "GetStorageLocation"};
  api.InfluxDbTrace(trace, "materialId", kInbound, 7);
  api.InfluxDbTrace(trace, "RequestStatus", kOutbound, 0, "No response from controlsystem");
  // The upload runs apart from this thread, so the requests are complete only after Flush; a false
  // here ends the test before it reads a partial list.
  ASSERT_TRUE(api.Flush(10s));

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.target, "/livedata/client-7/values");
    EXPECT_EQ(r.headers.at("authorization"), "Bearer secret-token");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
  }
  auto first = nlohmann::json::parse(requests[0].body);
  // Two points made two requests, each with an array of one element: points are not gathered into
  // one body.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["time"], "2024-03-05T08:09:10.123Z");
  EXPECT_EQ(first[0]["value"], 7);
  EXPECT_EQ(first[0]["tags"], (nlohmann::json{{"direction", "inbound"},
                                              {"errorMessage", "none"},
                                              {"traceId", "QKVV"},
                                              {"traceName", "GetStorageLocation"},
                                              {"traceParam", "materialId"}}));
  auto second = nlohmann::json::parse(requests[1].body);
  EXPECT_EQ(second[0]["tags"]["errorMessage"], "No response from controlsystem");
  EXPECT_EQ(second[0]["tags"]["direction"], "outbound");
  // One "timestamp: " record per point, and nothing else on a successful upload.
  EXPECT_THAT(log.Lines(), ElementsAre(HasSubstr("timestamp: 2024-03-05T08:09:10.123Z"),
                                       HasSubstr("timestamp: 2024-03-05T08:09:10.123Z")));
}

// An error status is logged with its code and reason phrase, whatever the body says. A 200 is
// judged by its body as RefusedByApi does, so the object that is not an array stays silent.
TEST(VeltoApiTest, AnswersThatAreLogged) {
  struct Case {
    unsigned status;
    std::string body;
    std::string record;  // empty: silent
  };
  for (const Case& c : std::vector<Case>{
           {404, "no such client",
            R"(msg="Error sending data to Velto-API: 404 Not Found" message=Velto-API)"},
           {503, "",
            R"(msg="Error sending data to Velto-API: 503 Service Unavailable" message=Velto-API)"},
           {200, R"([{"success":false}])",
            R"(msg="Error sending data to Velto-API: [{\"success\":false}]")"},
           {200, R"({"success":false})", ""},
           {200, R"([{"success":true}])", ""},
       }) {
    SCOPED_TRACE(c.body);
    testsupport::TestHttpServer server(Answer(c.status, c.body));
    testsupport::RecordingLogger log;
    {
      VeltoApi api(TraceOn(server.Url()), log.log, {}, Http());
      api.InfluxDbTrace(NewTrace("RequestGate"), "gateId", kInbound, 1);
      ASSERT_TRUE(api.Flush(10s));
    }
    // One request even after 404 and 503: a failed upload is not tried again.
    EXPECT_EQ(server.Requests().size(), 1u);
    auto lines = log.Lines();
    // The first line is the timestamp record of the point; a second is there only when the answer
    // is worth a record.
    ASSERT_EQ(lines.size(), c.record.empty() ? 1u : 2u);
    if (!c.record.empty()) {
      EXPECT_THAT(lines[1], HasSubstr("level=info"));
      // The refusal in a 200 answer is written without the field.
      EXPECT_THAT(lines[1], ::testing::EndsWith(c.record));
    }
  }
}

// Answers with a header that promises more body than it sends, then closes: the body read fails.
class TruncatingServer {
 public:
  // The socket listens before the thread starts, so a client can connect even if accept has not
  // been reached yet.
  TruncatingServer() {
    acceptor_.open(boost::asio::ip::tcp::v4());
    // Port 0 lets the system pick a free port, which Url() reads back from the acceptor.
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      auto socket = acceptor_.accept(ec);
      if (ec) return;
      boost::asio::streambuf in;
      boost::asio::read_until(socket, in, "\r\n\r\n", ec);
      // Promises 100 bytes and sends 7, so the client sees the connection end in the middle of the
      // body.
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[{\"succ";
      boost::asio::write(socket, boost::asio::buffer(answer), ec);
      socket.close(ec);
    });
  }
  // The thread ends after one connection, and accept blocks until it comes. A test must therefore
  // make one request before the server goes out of scope, or the join waits for good.
  ~TruncatingServer() { thread_.join(); }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  // Must be declared before acceptor_, which is built from it. It is not run, as the calls above
  // are all synchronous.
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
};

// Three ways to fail, in the order of the checks at the end: a body cut short, a server that stays
// silent, and a URL that cannot be used. Flush returns true each time, since a failed upload is
// finished too.
TEST(VeltoApiTest, FailedExchangesAreLoggedAndTheProcessGoesOn) {
  testsupport::RecordingLogger log;
  {
    // Declared before the api, so the api is destroyed first and the server is joined after its
    // one connection.
    TruncatingServer truncating;
    VeltoApi api(TraceOn(truncating.Url()), log.log, {}, Http());
    api.InfluxDbTrace(NewTrace("GetStorageLevel"), "storageTypeId", kInbound, 2);
    ASSERT_TRUE(api.Flush(10s));
  }
  {
    auto never = Answer(200, "");
    never.neverAnswer = true;
    testsupport::TestHttpServer silent(never);
    // The 200 ms are the timeout of one upload and come back in the log text; the second value
    // bounds the queue. Flush waits far longer, so the timeout ends the exchange, not the wait.
    VeltoApi api(TraceOn(silent.Url()), log.log, UploadTimings{200ms, 8}, Http());
    api.InfluxDbTrace(NewTrace("GetStorageLevel"), "storageTypeId", kInbound, 2);
    ASSERT_TRUE(api.Flush(10s));
  }
  {
    VeltoApi api(TraceOn("ftp://api.example"), log.log, {}, Http());
    api.InfluxDbTrace(NewTrace("GetStorageLevel"), "storageTypeId", kInbound, 2);
    ASSERT_TRUE(api.Flush(10s));
  }
  EXPECT_THAT(log.Exits(), IsEmpty());
  std::vector<std::string> failures;
  // Keeps only the failure records, since the log also holds the timestamp record of each point.
  for (const auto& l : log.Lines()) {
    if (l.find("Error creating request: ") != std::string::npos) failures.push_back(l);
  }
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_THAT(failures[0], HasSubstr("read"));
  EXPECT_THAT(failures[1], HasSubstr("timed out after 200 ms"));
  EXPECT_THAT(failures[2], HasSubstr("unsupported URL"));
  for (const auto& f : failures) {
    EXPECT_THAT(f, HasSubstr("message=Velto-API"));
    EXPECT_THAT(f, ::testing::Not(HasSubstr("secret-token")));
  }
}

TEST(VeltoApiTest, UploadsNeverHoldBackTheCaller) {
  // Two signals in opposite directions: entered tells the test that the poster was reached,
  // release lets the poster return.
  std::promise<void> release, entered;
  std::shared_future<void> released = release.get_future().share();
  std::future<void> inPost = entered.get_future();
  std::mutex mu;
  std::vector<Posted> posted;
  testsupport::RecordingLogger log;
  VeltoApi api(
      TraceOn(), log.log, UploadTimings{10000ms, 2},
      [&](const std::string& url, const utils::HttpHeaders& headers, const std::string& body,
          std::chrono::milliseconds timeout) -> common::Result<utils::HttpResponse> {
        {
          std::lock_guard lock(mu);
          // A promise can be set only once, so this is done for the first post alone, and before
          // push_back makes the list non-empty.
          if (posted.empty()) entered.set_value();
          posted.push_back({url, headers, body, timeout});
        }
        released.wait();  // an API that does not answer until the test lets it
        return utils::HttpResponse{200, "[]"};
      });
  Trace trace{"ABCD", "RequestGate"};
  // The first point is taken by the sender and hangs; two wait in the queue; the fourth finds
  // the queue full. None of the calls waits for the network.
  api.InfluxDbTrace(trace, "gateId", kInbound, 1);
  // Waits until the first point has left the queue. Without this it could still hold one of the
  // two places, and the third point would be dropped instead of the fourth.
  inPost.wait();
  api.InfluxDbTrace(trace, "requestType", kInbound, 40);
  api.InfluxDbTrace(trace, "RequestStatus", kOutbound, 30);
  EXPECT_EQ(api.Dropped(), 0u);
  api.InfluxDbTrace(trace, "RequestStatus", kOutbound, 40);
  EXPECT_EQ(api.Dropped(), 1u);
  // Has to come before Flush, which otherwise waits for a poster that cannot return.
  release.set_value();
  ASSERT_TRUE(api.Flush(10s));

  std::lock_guard lock(mu);
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].url, "https://api.example/livedata/client-7/values");
  EXPECT_EQ(posted[0].timeout, 10000ms);
  EXPECT_THAT(
      posted[0].headers,
      ElementsAre(std::pair<std::string, std::string>{"Authorization", "Bearer secret-token"},
                  std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  // The last upload carries 30, not 40: a full queue turns away the new point and keeps those
  // already waiting.
  EXPECT_THAT(posted[2].body, HasSubstr(R"("traceParam":"RequestStatus")"));
  EXPECT_THAT(posted[2].body, HasSubstr(R"("value":30)"));
}

}  // namespace
}  // namespace clouds::velto
