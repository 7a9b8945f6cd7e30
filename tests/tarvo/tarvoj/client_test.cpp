// The RPC client over the real WebSocket transport, against an in-process server on loopback.

#include "tarvo/tarvoj/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "common/concurrency/loop.hpp"
#include "support/ws_server.hpp"
#include "support/ws_timeouts.hpp"
#include "tarvo/tarvo/validation.hpp"
#include "tarvo/tarvoj/queue.hpp"
#include "tarvo/v10/core/messages.hpp"
#include "tarvo/v10/core/profile.hpp"
#include "tarvo/v10/firmware/profile.hpp"
#include "tarvo/v10/localauth/profile.hpp"
#include "tarvo/v10/remotetrigger/profile.hpp"

namespace tarvo::tarvoj {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testsupport::ServerSession;
using testsupport::WsTestServer;
namespace core = v10::core;

// What reached the client's handlers, in order.
class Recorder {
 public:
  // The handlers capture this recorder, so it must outlive their last call. Every event becomes
  // one string in one list, which lets a test compare the order of results, errors, cancellations
  // and disconnections together.
  void Attach(Client& client) {
    client.SetResponseHandler(
        [this](const std::shared_ptr<tarvo::Response>& r, const std::string& id) {
          add(fmt::format("result {} {}", id, r->GetFeatureName()));
        });
    client.SetErrorHandler([this](const tarvo::Error& e, const json&) {
      add(fmt::format("error {} {}", e.MessageId, e.Code));
    });
    client.SetOnRequestCanceled(
        [this](const std::string& id, const std::shared_ptr<tarvo::Request>&,
               const tarvo::Error& e) { add(fmt::format("cancel {} {}", id, e.Description)); });
    client.SetOnDisconnectedHandler(
        [this](const std::optional<common::Error>&) { add("disconnected"); });
  }
  // Returns as soon as at least n events are there, counting those recorded before the call, and
  // false if the time runs out first. Tests check the result before they index into Events().
  bool Wait(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }
  std::vector<std::string> Events() {
    // The copy is made under the lock because a handler may be adding an event on another thread.
    std::lock_guard lock(mutex_);
    return events_;
  }
  Clock::time_point LastAt() {
    std::lock_guard lock(mutex_);
    return lastAt_;
  }

 private:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    // Taken under the same lock as the push, so LastAt() belongs to the newest event in the list.
    lastAt_ = Clock::now();
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  Clock::time_point lastAt_;
};

// Runs a client against server_ on loopback. The loop is declared first and so destroyed last,
// after the transport that was built on it. Each test keeps its client in a local variable, while
// the transport and the recorder live in the fixture.
class ClientTest : public ::testing::Test {
 protected:
  // Builds a client that is ready for Start but not yet connected. The recorder is attached here,
  // before a test can start the client, so no early event is missed. A null dispatcher is allowed
  // and leaves the client with its default one.
  std::shared_ptr<Client> Make(std::shared_ptr<ClientDispatcher> dispatcher,
                               ws::ClientTimeoutConfig timeouts = testsupport::WsTestTimeouts()) {
    transport_ = ws::NewClient(loop_, timeouts);
    auto client = NewClient("GW-1", transport_, std::move(dispatcher), nullptr,
                            {core::Profile(), v10::localauth::Profile(), v10::firmware::Profile(),
                             v10::remotetrigger::Profile()});
    client->SetDialect(tarvo::Dialect::Tarvo10);
    recorder_.Attach(*client);
    return client;
  }
  // Capacity 0 means an unbounded queue, so tests using this overload never meet the queue limit.
  // The 10 s default is longer than the 5 s waits, which keeps time-outs out of tests that do not
  // ask for a shorter one.
  std::shared_ptr<Client> Make(Duration timeout = 10s) {
    return Make(
        NewDefaultClientDispatcher(NewFIFOClientQueue(0), loop_, DispatcherTimings{timeout}));
  }
  std::string Url() const { return server_.Url(""); }

  // The unique id of the next Call the session receives, checking its action.
  static std::string NextCall(ServerSession& session, const std::string& action) {
    auto text = session.NextMessage(5s);
    if (!text) {
      // ASSERT_* can only be used in functions returning void, so the failure is recorded this way
      // and an empty id is handed back; the calling test goes on.
      ADD_FAILURE() << "no request " << action;
      return "";
    }
    auto frame = json::parse(*text);
    EXPECT_EQ(frame[0], 2);
    EXPECT_EQ(frame[2], action);
    // A Call has the form [2, id, action, payload]. The client picks the id, so a test has to read
    // it here before it can answer.
    return frame[1].get<std::string>();
  }
  static std::string HeartbeatResult(const std::string& id) {
    // A result has the form [3, id, payload]. The doubled braces hold one key and value, which
    // nlohmann turns into an object.
    return json::array({3, id, {{"currentTime", "2024-05-01T10:00:00Z"}}}).dump();
  }

  common::concurrency::Loop loop_{"ws-loop"};
  WsTestServer server_;
  std::shared_ptr<ws::Client> transport_;
  Recorder recorder_;
};

TEST_F(ClientTest, ConnectsAsItsIdAndMatchesAnswersToRequests) {
  auto client = Make();
  ASSERT_TRUE(client->Start(Url()));
  auto session = server_.WaitSession(0);
  ASSERT_NE(session, nullptr);
  // The client was given the bare server URL, so the path shows that it appended its own id.
  EXPECT_EQ(session->Request().target, "/GW-1");

  // Both requests are accepted at once, but the second is written only after the first has ended.
  // The test must therefore answer the Heartbeat before it can read the Authorize.
  ASSERT_TRUE(client->SendRequest(std::make_shared<core::HeartbeatRequest>()));
  ASSERT_TRUE(client->SendRequest(core::NewAuthorizationRequest("TAG-1")));
  auto heartbeat = NextCall(*session, "Heartbeat");
  session->Send(HeartbeatResult(heartbeat));
  auto authorize = NextCall(*session, "Authorize");
  // An error answer has the form [4, id, code, description, details]. It ends the request just as
  // a result does, but reaches the error handler.
  session->Send(json::array({4, authorize, "SecurityError", "go away", {}}).dump());
  ASSERT_TRUE(recorder_.Wait(2));
  EXPECT_THAT(recorder_.Events(), ::testing::ElementsAre("result " + heartbeat + " Heartbeat",
                                                         "error " + authorize + " SecurityError"));
}

TEST_F(ClientTest, RequestsAreRefusedUntilAStartSucceeds) {
  auto client = Make();
  EXPECT_EQ(client->SendRequest(std::make_shared<core::HeartbeatRequest>()).error().Text(),
            kNotStartedText);
  // The server turns down one handshake with 401, so the first Start fails and the next one gets
  // through.
  server_.RefuseNext(1, 401, "unknown gateway");
  EXPECT_FALSE(client->Start(Url()));
  // A failed Start leaves the client as it was before: requests are still refused with the same
  // text.
  EXPECT_EQ(client->SendRequest(std::make_shared<core::HeartbeatRequest>()).error().Text(),
            kNotStartedText);
  ASSERT_TRUE(client->Start(Url()));
  EXPECT_TRUE(client->SendRequest(std::make_shared<core::HeartbeatRequest>()));
  // A request that breaks its record's rules is refused and nothing is queued.
  auto invalid = client->SendRequest(core::NewAuthorizationRequest(""));
  ASSERT_FALSE(invalid);
  // The refusal still carries the validation errors, so a caller can tell a bad record from a
  // client that is not started.
  EXPECT_NE(tarvo::AsValidationErrors(invalid.error()), nullptr);
}

TEST_F(ClientTest, MalformedFramesAreAnsweredOnlyWhenTheyNameAUniqueId) {
  auto client = Make();
  // Only Calls that pass parsing and validation get here. Of the frames sent below that is just
  // "last", so the other answers come from the client itself.
  client->SetRequestHandler(
      [&](const std::shared_ptr<tarvo::Request>&, const std::string& id, const std::string&) {
        EXPECT_TRUE(client->SendResponse(id, core::NewResetConfirmation("Accepted")));
      });
  ASSERT_TRUE(client->Start(Url()));
  auto session = server_.WaitSession(0);
  ASSERT_NE(session, nullptr);

  struct Case {
    std::string frame;
    std::string answeredCode;  // empty: no answer
  };
  const std::vector<Case> cases = {
      {R"([2,"m1","Reset",{"type":)", ""},        // no JSON
      {R"({"not":"an array"})", ""},              // no array
      {R"([2,"","Reset",{"type":"Hard"}])", ""},  // empty id
      {R"([2,5,"Reset",{"type":"Hard"}])", ""},   // id of another type
      {R"([3,"nobody-waits",{}])", ""},           // answer nobody waits for
      {R"([2,"m2","NoSuchAction",{}])", "NotSupported"},
      {R"([2,"m3","Reset",{"type":"Sideways"}])", "GenericError"},
      {R"([2,"m4","Reset"])", "FormationViolation"},
      {R"([9,"m5",{}])", "MessageTypeNotSupported"},
  };
  for (const auto& c : cases) session->Send(c.frame);
  // A valid Call sent after all the bad ones marks the end. Its answer tells the loop below to
  // stop, so the test need not wait out a time limit to learn that a frame got no answer.
  session->Send(R"([2,"last","Reset",{"type":"Soft"}])");

  std::map<std::string, std::string> answers;  // id -> error code, or "" for a result
  for (;;) {
    auto text = session->NextMessage(5s);
    ASSERT_TRUE(text) << "missing answers";
    auto frame = json::parse(*text);
    // For example, [4,"m2","NotSupported",...] is stored as "m2" with "NotSupported", while the
    // result for "last" is stored with an empty code.
    answers[frame[1]] = frame[0] == 4 ? frame[2].get<std::string>() : "";
    if (frame[1] == "last") break;
  }
  std::map<std::string, std::string> expected{{"last", ""}};
  for (const auto& c : cases) {
    // Only frames with an expected code are parsed, since the first case is not JSON and parsing
    // it would throw. Ids left out here still matter: an answer to one of them would add a key and
    // break the comparison.
    if (!c.answeredCode.empty()) expected[json::parse(c.frame)[1]] = c.answeredCode;
  }
  EXPECT_EQ(answers, expected);
}

TEST_F(ClientTest, IncomingCallIsAnsweredWhileOwnRequestWaits) {
  auto client = Make();
  client->SetRequestHandler(
      [&](const std::shared_ptr<tarvo::Request>&, const std::string& id, const std::string&) {
        EXPECT_TRUE(client->SendResponse(id, core::NewResetConfirmation("Accepted")));
      });
  ASSERT_TRUE(client->Start(Url()));
  auto session = server_.WaitSession(0);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(client->SendRequest(std::make_shared<core::HeartbeatRequest>()));
  // Reading the Heartbeat first makes sure that it is on the wire and unanswered when the server's
  // own Call arrives.
  auto heartbeat = NextCall(*session, "Heartbeat");

  session->Send(R"([2,"cc-1","Reset",{"type":"Hard"}])");
  // Responses must not queue behind the request in flight. If they did, this wait would run out,
  // because the Heartbeat is answered only afterwards.
  auto answer = session->NextMessage(5s);
  ASSERT_TRUE(answer);
  // Parsed values are compared, so spacing and key order in the text do not matter.
  EXPECT_EQ(json::parse(*answer), json::parse(R"([3,"cc-1",{"status":"Accepted"}])"));
  session->Send(HeartbeatResult(heartbeat));
  ASSERT_TRUE(recorder_.Wait(1));
  EXPECT_EQ(recorder_.Events()[0], "result " + heartbeat + " Heartbeat");
}

TEST_F(ClientTest, DefaultQueueHoldsTenRequestsIncludingTheOneInFlight) {
  // The type is spelled out to choose the overload taking a dispatcher and pass it a null one, so
  // the client falls back to its default.
  auto client = Make(std::shared_ptr<ClientDispatcher>());
  ASSERT_TRUE(client->Start(Url()));
  // The server never answers, so the first request keeps its place in the queue while in flight.
  // Ten fit, and the eleventh is refused.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(client->SendRequest(std::make_shared<core::HeartbeatRequest>())) << i;
  }
  auto refused = client->SendRequest(std::make_shared<core::HeartbeatRequest>());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), kQueueFullText);
}

TEST_F(ClientTest, StopReturnsOnceClosedWithoutDisconnectionHookOrNotices) {
  auto client = Make();
  ASSERT_TRUE(client->Start(Url()));
  auto session = server_.WaitSession(0);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(client->SendRequest(std::make_shared<core::HeartbeatRequest>()));
  ASSERT_TRUE(client->SendRequest(std::make_shared<core::HeartbeatRequest>()));
  // Waits until the first request is on the wire, so that Stop meets one request in flight and one
  // still queued.
  NextCall(*session, "Heartbeat");

  client->Stop();
  EXPECT_FALSE(client->IsConnected());
  auto close = session->WaitClientClose(5s);
  ASSERT_TRUE(close);
  // 1000 is the WebSocket code for a normal closure.
  EXPECT_EQ(close->code, 1000);
  EXPECT_EQ(client->SendRequest(std::make_shared<core::HeartbeatRequest>()).error().Text(),
            kNotStartedText);
  // The client is released before the events are read, so anything reported while it is torn down
  // would show up too.
  client.reset();
  EXPECT_TRUE(recorder_.Events().empty());
}

// While the link is down nothing times out; after the reconnection the request in flight is not
// written again and gets a full time-out; a request queued meanwhile follows it.
TEST_F(ClientTest, LostLinkHoldsTheRequestAndReconnectionGivesItAFullTimeOut) {
  // Must be shorter than the outage, or a timer that kept running would go unnoticed. With waits
  // doubling from 10 ms, the sixth handshake comes after 10 + 20 + 40 + 80 + 160 + 320 = 630 ms,
  // about twice this time-out.
  constexpr auto kTimeout = 300ms;
  auto client = Make(kTimeout);
  ASSERT_TRUE(client->Start(Url()));
  auto first = server_.WaitSession(0);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(client->SendRequest(std::make_shared<core::HeartbeatRequest>()));
  auto pending = NextCall(*first, "Heartbeat");

  // Five refused handshakes keep the link down for about 600 ms (10 ms doubling).
  server_.RefuseNext(5, 503, "busy");
  // The refusals are set up before the link drops, because the first reconnection attempt may
  // follow within milliseconds.
  first->Drop();
  ASSERT_TRUE(recorder_.Wait(1));
  EXPECT_EQ(recorder_.Events()[0], "disconnected");
  // A lost link does not count as stopped: the request is accepted and queued behind the
  // Heartbeat.
  ASSERT_TRUE(client->SendRequest(core::NewAuthorizationRequest("TAG-1")));
  auto second = server_.WaitSession(1, 10s);
  ASSERT_NE(second, nullptr);
  const auto reconnected = Clock::now();
  EXPECT_EQ(recorder_.Events().size(), 1u) << "timed out while disconnected";

  // The first message on the new session is the Authorize, which shows that the Heartbeat was not
  // repeated. It is written only once the Heartbeat has timed out.
  NextCall(*second, "Authorize");
  ASSERT_TRUE(recorder_.Wait(2));
  EXPECT_EQ(recorder_.Events()[1], "cancel " + pending + " Request timed out");
  // The client resumes as soon as its handshake completes, a moment before the server lists the
  // session, so `reconnected` can lag the fresh time-out's start by a little. A time-out counted
  // from the original write would have fired during the ~600 ms outage.
  EXPECT_GE(recorder_.LastAt() - reconnected, kTimeout - 50ms);
}

// A Start after a lost link, while the transport's own reconnection waits, brings the link back
// and lets the queue move again.
TEST_F(ClientTest, DirectStartAfterALostLinkResumesTheDispatcher) {
  auto timeouts = testsupport::WsTestTimeouts();
  // With an hour before the transport's own retry, the second session can only come from the
  // explicit Start below.
  timeouts.RetryBackOffWaitMinimum = std::chrono::hours(1);
  auto client = Make(
      NewDefaultClientDispatcher(NewFIFOClientQueue(0), loop_, DispatcherTimings{10s}), timeouts);
  ASSERT_TRUE(client->Start(Url()));
  auto first = server_.WaitSession(0);
  ASSERT_NE(first, nullptr);
  first->Drop();
  // Waits for the disconnection to be reported, so the request is queued while the link is known
  // to be down.
  ASSERT_TRUE(recorder_.Wait(1));
  ASSERT_TRUE(client->SendRequest(std::make_shared<core::HeartbeatRequest>()));

  ASSERT_TRUE(client->Start(Url()));
  auto second = server_.WaitSession(1);
  ASSERT_NE(second, nullptr);
  // The Heartbeat arriving here shows that Start also lifted the pause; a new connection alone
  // would leave the request in the queue.
  NextCall(*second, "Heartbeat");
}

}  // namespace
}  // namespace tarvo::tarvoj
