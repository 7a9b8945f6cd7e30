// The gateway endpoint against the simulated control centre (tests/peers/cc), over the real
// WebSocket transport on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/concurrency/loop.hpp"
#include "peers/cc_sim.hpp"
#include "support/ws_timeouts.hpp"
#include "tarvo/tarvo/error.hpp"
#include "tarvo/tarvo/validation.hpp"
#include "tarvo/v10/endpoint/velto_gateway.hpp"
#include "tarvo/ws/errors.hpp"

namespace tarvo::v10::endpoint {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using peers::CcAnswer;
using peers::CcFrame;

// The gateway's id doubles as its user name at the simulator and as the last part of the handshake
// path, so another value also changes the "/GW-1" that the first test expects.
constexpr char kId[] = "GW-1";
constexpr char kPassword[] = "secret";

// The protocol error of a failed result; fails the test when there is none.
tarvo::Error ProtocolError(const common::Error& error) {
  // The lookup gives null for an error of another kind. ADD_FAILURE marks the test as failed
  // without leaving the function, which has to return a value, so the caller gets a default Error
  // instead of a null dereference.
  const auto* found = tarvo::AsProtocolError(error);
  if (found == nullptr) {
    ADD_FAILURE() << "not a protocol error: " << error;
    return {};
  }
  return *found;
}

// A Core handler whose OnReset the test sets; the other operations are not used here.
class CoreHandler final : public core::VeltoGatewayHandler {
 public:
  using ResetResult = common::Result<std::shared_ptr<core::ResetConfirmation>>;
  // The callback decides the outcome of each Reset. It is called without a check for emptiness, so
  // an empty std::function would throw there.
  explicit CoreHandler(std::function<ResetResult(const core::ResetRequest&)> onReset)
      : onReset_(std::move(onReset)) {}

  common::Result<std::shared_ptr<core::CaptureProcessConfirmation>> OnCaptureProcess(
      const core::CaptureProcessRequest&) override {
    return common::Error("not used");
  }
  common::Result<std::shared_ptr<core::ChangeConfigurationConfirmation>> OnChangeConfiguration(
      const core::ChangeConfigurationRequest&) override {
    return common::Error("not used");
  }
  common::Result<std::shared_ptr<core::ClearCacheConfirmation>> OnClearCache(
      const core::ClearCacheRequest&) override {
    return common::Error("not used");
  }
  common::Result<std::shared_ptr<core::DataTransferConfirmation>> OnDataTransfer(
      const core::DataTransferRequest&) override {
    return common::Error("not used");
  }
  common::Result<std::shared_ptr<core::GetConfigurationConfirmation>> OnGetConfiguration(
      const core::GetConfigurationRequest&) override {
    return common::Error("not used");
  }
  ResetResult OnReset(const core::ResetRequest& request) override {
    // The call is counted before the callback runs, so a Reset that ends in an error counts too.
    // The counter is atomic because the test may read it from another thread than the one the
    // handler runs on.
    resets_.fetch_add(1);
    return onReset_(request);
  }
  int Resets() const { return resets_.load(); }

 private:
  std::function<ResetResult(const core::ResetRequest&)> onReset_;
  std::atomic<int> resets_{0};
};

std::shared_ptr<CoreHandler> AcceptingHandler() {
  return std::make_shared<CoreHandler>([](const core::ResetRequest&) -> CoreHandler::ResetResult {
    return core::NewResetConfirmation(core::ResetStatusAccepted);
  });
}

// One simulator serves the whole suite, while each test builds its own gateway and transport
// through Make or MakeStarted. Tests that loop over cases call SetUp and TearDown themselves, so
// both must bear being run more than once in a test.
class GatewayPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The user and password must be the ones Make gives the transport.
    cc_ = new peers::CcSim(peers::CcSimOptions{.user = kId, .password = kPassword});
  }
  static void TearDownTestSuite() {
    delete cc_;
    cc_ = nullptr;
  }
  void SetUp() override {
    // The simulator outlives the test, so scripted answers and recorded frames of an earlier test
    // would otherwise leak into this one. The connection count keeps running instead, and tests
    // compare against the value noted here: the first connection of a test is connections_ + 1.
    cc_->ClearAnswers();
    cc_->ClearFrames();
    connections_ = cc_->ConnectionCount();
  }
  void TearDown() override {
    // The gateway is null when a test has already called TearDown in its loop. Stop is needed
    // besides the reset, because in those loops the test still holds a shared pointer and dropping
    // this one would not end the connection.
    if (gateway_) gateway_->Stop();
    gateway_.reset();
    transport_.reset();
  }

  // Builds the gateway without starting it, so that a test can set handlers or provoke errors
  // first. The default time-out of 10 s is longer than the 5 s waits used in the tests, so a
  // request that is left unanswered does not time out during such a wait.
  std::shared_ptr<VeltoGateway> Make(tarvoj::Duration requestTimeout = 10s) {
    transport_ = ws::NewClient(loop_, testsupport::WsTestTimeouts());
    transport_->SetBasicAuth(kId, kPassword);
    gateway_ = NewVeltoGateway(kId, nullptr, transport_, EndpointTimings{requestTimeout});
    return gateway_;
  }
  std::shared_ptr<VeltoGateway> MakeStarted(tarvoj::Duration requestTimeout = 10s) {
    auto gateway = Make(requestTimeout);
    auto started = gateway->Start(cc_->Url());
    // EXPECT rather than ASSERT, since ASSERT returns nothing and cannot be used in a function
    // with a result. A failed start is recorded and the test goes on with a gateway that is not
    // connected.
    EXPECT_TRUE(started) << started.error();
    return gateway;
  }
  // The gateway's answer to a request of the control centre.
  std::optional<CcFrame> Ask(const std::string& action, const json& payload) {
    // Without an answer within 5 s the optional is empty, so callers assert on it before they
    // dereference it.
    return cc_->CallAndWait(action, payload, 5s);
  }

  static peers::CcSim* cc_;
  int connections_ = 0;
  // Declared before the transport and the gateway, so it is destroyed after them; the transport is
  // built on this loop.
  common::concurrency::Loop loop_{"ws-loop"};
  std::shared_ptr<ws::Client> transport_;
  std::shared_ptr<VeltoGateway> gateway_;
};

peers::CcSim* GatewayPeerTest::cc_ = nullptr;

TEST_F(GatewayPeerTest, SendsEachOperationAndReturnsItsConfirmation) {
  auto gateway = MakeStarted();
  // Start may return before the simulator has counted the connection, so wait for it before
  // reading the last handshake.
  ASSERT_TRUE(cc_->WaitForConnections(connections_ + 1, 5s));
  auto handshake = cc_->LastHandshake();
  ASSERT_TRUE(handshake);
  EXPECT_EQ(handshake->path, "/GW-1");
  EXPECT_EQ(handshake->protocol, "tarvo1.0");
  EXPECT_TRUE(gateway->IsConnected());

  // A refused tag is still a successful call: Authorize returns a confirmation, and "Blocked" is
  // found inside it.
  cc_->Answer(CcAnswer::Result("Authorize", {{"idTagInfo", {{"status", "Blocked"}}}}));
  // The setters run in list order: the first sets "1.2", the second appends ".3", which gives the
  // "1.2.3" checked below. In the reverse order the assignment would win and leave "1.2".
  auto boot = gateway->BootNotification(
      "SD-100", {[](core::BootNotificationRequest& r) { r.FirmwareVersion = "1.2"; },
                 [](core::BootNotificationRequest& r) { r.FirmwareVersion += ".3"; }});
  ASSERT_TRUE(boot) << boot.error();
  EXPECT_EQ(boot.value()->Status, "Accepted");
  auto authorize = gateway->Authorize("TAG-1");
  ASSERT_TRUE(authorize) << authorize.error();
  EXPECT_EQ(authorize.value()->IdTagInfo->Status, "Blocked");
  // 1714557600 seconds after the epoch is 2024-05-01T10:00:00Z, the timestamp expected in the
  // StartTransaction payload. With zero nanoseconds the text has no fraction.
  const auto at = types::DateTime(std::chrono::sys_seconds(std::chrono::seconds(1714557600)),
                                  std::chrono::nanoseconds(0));
  auto start = gateway->StartTransaction(2, "TAG-1", 100, at);
  ASSERT_TRUE(start) << start.error();
  EXPECT_GT(start.value()->TransactionId, 0);
  auto stop = gateway->StopTransaction(250, at, start.value()->TransactionId);
  ASSERT_TRUE(stop) << stop.error();
  auto heartbeat = gateway->Heartbeat();
  ASSERT_TRUE(heartbeat) << heartbeat.error();
  EXPECT_TRUE(heartbeat.value()->CurrentTime.has_value());

  // The simulator reports frames on a channel of its own, which may lag behind its answers.
  ASSERT_TRUE(cc_->WaitForCall("Heartbeat", 5s));
  // Heartbeat was the last request sent, so the wait for its frame also covers the earlier ones,
  // provided frames are reported in sending order. at(0) throws if a call is absent.
  EXPECT_EQ(cc_->Calls("BootNotification").at(0).Payload(),
            json({{"veltoGatewayModel", "SD-100"}, {"firmwareVersion", "1.2.3"}}));
  EXPECT_EQ(cc_->Calls("StartTransaction").at(0).Payload(),
            json({{"deviceId", 2},
                  {"idTag", "TAG-1"},
                  {"meterStart", 100},
                  {"timestamp", "2024-05-01T10:00:00Z"}}));
  EXPECT_EQ(cc_->Calls("StopTransaction").at(0).Payload()["meterStop"], 250);

  // The control centre's CallError reaches the caller as a protocol error.
  cc_->Answer(CcAnswer::Error("Heartbeat", "NotSupported", "no heartbeats here"));
  auto refused = gateway->Heartbeat();
  ASSERT_FALSE(refused);
  auto error = ProtocolError(refused.error());
  EXPECT_EQ(error.Code, "NotSupported");
  EXPECT_EQ(error.Description, "no heartbeats here");
  // This is the second Heartbeat of the test, hence index 1. The wait for two calls is needed
  // because the error can reach the caller before the frame is reported.
  EXPECT_EQ(error.MessageId, cc_->WaitForCalls("Heartbeat", 2, 5s).at(1).UniqueId());
}

// Goes through the ways a request or a start can be refused, then sends an ordinary Heartbeat on
// the same gateway to show that none of them left anything behind.
TEST_F(GatewayPeerTest, RefusedRequestsQueueNothing) {
  auto gateway = Make();
  auto early = gateway->Heartbeat();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "tarvoj client is not started, couldn't send request");

  // A feature that no profile holds.
  struct Stranger final : tarvo::Request {
    std::string_view GetFeatureName() const override { return "Stranger"; }
    std::string_view GetRecordName() const override { return "StrangerRequest"; }
    void WriteJson(tarvo::JsonWriter&) const override {}
    bool ReadJson(const json&, tarvo::ReadContext&) override { return true; }
    void ValidateFields(tarvo::ValidationContext&) const override {}
  };
  // The gateway is not started here either, yet the error names the missing profile: the feature
  // is checked before the state of the client.
  auto stranger = gateway->SendRequest(std::make_shared<Stranger>());
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().Text(),
            "feature Stranger is unsupported on Velto Gateway (missing profile), cannot send "
            "request");

  // The refusal covers a single handshake, as the second Start below succeeds without anything
  // being undone.
  cc_->RefuseHandshakes(401, "who are you");
  auto refused = gateway->Start(cc_->Url());
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().As<ws::HttpConnectionError>(), nullptr) << refused.error();
  EXPECT_EQ(refused.error().As<ws::HttpConnectionError>()->HttpCode, 401);
  // A failed Start leaves the gateway unstarted, so the request is refused instead of waiting for
  // a connection.
  EXPECT_FALSE(gateway->Heartbeat());

  // A callback left behind by any of these would take the next answer.
  ASSERT_TRUE(gateway->Start(cc_->Url()));
  auto invalid = gateway->Authorize(std::string(30, 'x'));  // longer than an id tag may be
  ASSERT_FALSE(invalid);
  EXPECT_NE(tarvo::AsValidationErrors(invalid.error()), nullptr) << invalid.error();
  auto heartbeat = gateway->Heartbeat();
  EXPECT_TRUE(heartbeat) << heartbeat.error();
}

TEST_F(GatewayPeerTest, ConcurrentSendersEachGetTheirOwnAnswer) {
  auto gateway = MakeStarted();
  // Delays make the requests overlap; the dispatcher still sends one at a time.
  cc_->Answer(CcAnswer::Result("Authorize", {{"idTagInfo", {{"status", "Blocked"}}}}).After(20));
  // With 5 ms against 20 ms, a Heartbeat sent beside an Authorize would be answered first, so a
  // mix-up of answers and callers would show in the results.
  cc_->Answer(CcAnswer::Result("Heartbeat", {{"currentTime", "2030-01-02T03:04:05Z"}}).After(5));
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    // The explicit launch policy gives each call a thread of its own. The default policy may defer
    // the call until get(), and the two would then run one after the other.
    auto authorize = std::async(std::launch::async, [&] { return gateway->Authorize("TAG-1"); });
    auto heartbeat = std::async(std::launch::async, [&] { return gateway->Heartbeat(); });
    auto a = authorize.get();
    auto h = heartbeat.get();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(a.value()->IdTagInfo->Status, "Blocked");
    // 1893553445 is 2030-01-02T03:04:05Z in seconds since the epoch, the time scripted above.
    EXPECT_EQ(h.value()->CurrentTime->Seconds().time_since_epoch(),
              std::chrono::seconds(1893553445));
  }
  ASSERT_EQ(cc_->WaitForCalls("Authorize", kRounds, 5s).size(), std::size_t{kRounds});
  ASSERT_EQ(cc_->WaitForCalls("Heartbeat", kRounds, 5s).size(), std::size_t{kRounds});
  // Ten rounds of two requests make 20 frames, so the gateway sent nothing besides them, neither a
  // repeated request nor an error answer.
  EXPECT_EQ(cc_->Frames().size(), 2u * kRounds);
  EXPECT_EQ(cc_->ConnectionCount(), connections_ + 1);
}

TEST_F(GatewayPeerTest, UnansweredRequestTimesOutAndTheNextIsSent) {
  constexpr auto kTimeout = 300ms;
  auto gateway = MakeStarted(kTimeout);
  // Only the first Heartbeat goes unanswered.
  cc_->Answer(CcAnswer::None("Heartbeat").Times(1));
  auto heartbeat = std::async(std::launch::async, [&] { return gateway->Heartbeat(); });
  // Authorize may only be issued once the Heartbeat is known to be under way; otherwise it could
  // be sent first and the check below would prove nothing.
  auto call = cc_->WaitForCall("Heartbeat", 5s);
  ASSERT_TRUE(call);
  auto authorize = std::async(std::launch::async, [&] { return gateway->Authorize("TAG-1"); });
  // The wait is 150 ms, half the time-out of 300 ms. It has to end before the Heartbeat times out,
  // because from then on Authorize is rightly sent.
  EXPECT_FALSE(cc_->WaitForCall("Authorize", kTimeout / 2)) << "sent beside an unanswered one";

  auto timedOut = heartbeat.get();
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(ProtocolError(timedOut.error()),
            tarvo::NewError("GenericError", "Request timed out", call->UniqueId()));
  EXPECT_EQ(timedOut.error().Text(),
            fmt::format("tarvo message ({}): GenericError - Request timed out", call->UniqueId()));
  auto next = authorize.get();
  EXPECT_TRUE(next) << next.error();
  // A late answer to the request that timed out is discarded and taken for nothing else.
  cc_->Send(json::array({3, call->UniqueId(), {{"currentTime", "2030-01-02T03:04:05Z"}}}));
  // "Expired" is scripted only now, so the confirmation below can be told from both the late
  // Heartbeat answer and the answer to the first Authorize.
  cc_->Answer(CcAnswer::Result("Authorize", {{"idTagInfo", {{"status", "Expired"}}}}));
  auto after = gateway->Authorize("TAG-2");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after.value()->IdTagInfo->Status, "Expired");
}

// While the link is down nothing times out; after the reconnection the pending request is not
// sent again and has a full time-out for its answer, which may still come.
TEST_F(GatewayPeerTest, LinkLostWhileARequestWaits) {
  constexpr auto kTimeout = 400ms;
  constexpr auto kDown = 1000ms;
  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "answered after the reconnection" : "not answered");
    // In the first round this repeats the SetUp that the test framework has already done. In the
    // second it takes a new connection count and clears the frames, which the count of Heartbeat
    // calls below depends on.
    SetUp();
    auto gateway = MakeStarted(kTimeout);
    const int connection = connections_ + 1;
    ASSERT_TRUE(cc_->WaitForConnections(connection, 5s));
    cc_->Answer(CcAnswer::None("Heartbeat").Times(1));
    auto heartbeat = std::async(std::launch::async, [&] { return gateway->Heartbeat(); });
    auto call = cc_->WaitForCall("Heartbeat", 5s);
    ASSERT_TRUE(call);

    // Taken before the restart, so the measured time includes the whole outage.
    const auto lost = Clock::now();
    cc_->Restart(kDown);
    ASSERT_TRUE(cc_->WaitForConnections(connection + 1, 10s));
    if (answered) {
      // The answer carries the id of a request sent over the old connection but arrives over the
      // new one. It is matched by that id alone.
      cc_->Send(json::array({3, call->UniqueId(), {{"currentTime", "2030-01-02T03:04:05Z"}}}));
    }
    auto result = heartbeat.get();
    if (answered) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(ProtocolError(result.error()).Description, "Request timed out");
      // At least 1000 + 400 = 1400 ms must pass. Had the time-out kept running during the outage,
      // the call would have failed about 400 ms after it was sent.
      EXPECT_GE(Clock::now() - lost, kDown + kTimeout);
    }
    EXPECT_EQ(cc_->Calls("Heartbeat").size(), 1u);
    // Stops this round's gateway before the next SetUp. The framework's own TearDown after the
    // last round finds no gateway and does nothing more.
    TearDown();
  }
}

TEST_F(GatewayPeerTest, IncomingResetWithAndWithoutCoreHandler) {
  auto handler = AcceptingHandler();
  auto gateway = Make();
  ASSERT_TRUE(gateway->Start(cc_->Url()));
  auto refused = Ask("Reset", {{"type", "Hard"}});
  ASSERT_TRUE(refused);
  // The error answer is an array of message type 4, the request's id, the code, the description
  // and an empty details object.
  EXPECT_EQ(refused->json,
            json::array({4, refused->UniqueId(), "NotSupported",
                         "unsupported action Reset on Velto Gateway", json::object()}));

  // The handler is set on a running gateway and takes effect with the next request, without a
  // restart.
  gateway->SetCoreHandler(handler);
  auto accepted = Ask("Reset", {{"type", "Hard"}});
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->json, json::array({3, accepted->UniqueId(), {{"status", "Accepted"}}}));
  EXPECT_EQ(handler->Resets(), 1);
}

TEST_F(GatewayPeerTest, ActionsWithoutHandlerAreNotSupported) {
  auto gateway = Make();
  // With a Core handler in place, Heartbeat and BootNotification are refused for their direction,
  // not for want of a handler. The other actions belong to profiles that have no handler here.
  gateway->SetCoreHandler(AcceptingHandler());
  ASSERT_TRUE(gateway->Start(cc_->Url()));
  const std::vector<std::pair<std::string, json>> requests = {
      {"UpdateFirmware",
       {{"location", "http://cc/fw.bin"}, {"retrieveDate", "2024-05-01T10:00:00Z"}}},
      {"GetDiagnostics", {{"location", "ftp://cc/diag"}}},
      {"GetLocalListVersion", json::object()},
      {"TriggerMessage", {{"requestedMessage", "Heartbeat"}}},
      {"Heartbeat", json::object()},  // Core, but only the gateway sends it
      {"BootNotification", {{"veltoGatewayModel", "X"}}},
  };
  for (const auto& [action, payload] : requests) {
    SCOPED_TRACE(action);
    auto answer = Ask(action, payload);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->json,
              json::array({4, answer->UniqueId(), "NotSupported",
                           fmt::format("unsupported action {} on Velto Gateway", action),
                           json::object()}));
  }
}

// What a handler leaves to AfterReply runs once its answer is out: a request it then sends
// reaches the control centre behind that answer.
TEST_F(GatewayPeerTest, AfterReplyRunsBehindTheAnswer) {
  auto gateway = Make();
  // Only a running handler has a reply to wait for, so AfterReply reports false here.
  EXPECT_FALSE(gateway->AfterReply([](bool) {})) << "outside a handler";
  std::mutex mu;
  std::vector<bool> written;
  // A raw pointer, because the gateway holds the handler: a shared pointer captured in it would
  // form a cycle that keeps both alive.
  VeltoGateway* gw = gateway.get();
  gateway->SetCoreHandler(std::make_shared<CoreHandler>(
      [&, gw](const core::ResetRequest& request) -> CoreHandler::ResetResult {
        EXPECT_TRUE(gw->AfterReply([&, gw](bool w) {
          {
            std::lock_guard lock(mu);
            // Recorded before the Heartbeat is sent, so once the test has seen that Heartbeat the
            // entry is present. The inner scope releases the mutex before the send.
            written.push_back(w);
          }
          EXPECT_TRUE(
              gw->SendRequestAsync(std::make_shared<core::HeartbeatRequest>(),
                                   [](common::Result<std::shared_ptr<tarvo::Response>>) {}));
        }));
        // The action is registered before the outcome is known, so it is in place for the error as
        // well. The lambda needs its explicit return type, since the two returns have different
        // types.
        if (request.Type == core::ResetTypeSoft) return common::Error("not now");
        return core::NewResetConfirmation(core::ResetStatusAccepted);
      }));
  ASSERT_TRUE(gateway->Start(cc_->Url()));

  auto answer = Ask("Reset", {{"type", "Hard"}});
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->MessageType(), 3);
  ASSERT_TRUE(cc_->WaitForCall("Heartbeat", 5s));
  auto frames = cc_->Frames();
  // Exactly two frames in this order: the answer to Reset, then the Heartbeat sent from the
  // action.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].UniqueId(), answer->UniqueId());
  EXPECT_EQ(frames[1].Action(), "Heartbeat");

  // A handler's error is answered; the action still runs, told that no confirmation went out.
  auto refused = Ask("Reset", {{"type", "Soft"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->MessageType(), 4);
  ASSERT_EQ(cc_->WaitForCalls("Heartbeat", 2, 5s).size(), 2u);
  std::lock_guard lock(mu);
  // Hard was confirmed and gives true; Soft ended in an error and gives false.
  EXPECT_EQ(written, (std::vector<bool>{true, false}));
}

// A handler that does not serve an action answers as if it had no handler.
TEST_F(GatewayPeerTest, UnsupportedActionAnswersAsAnActionWithoutHandler) {
  auto gateway = Make();
  gateway->SetCoreHandler(
      std::make_shared<CoreHandler>([](const core::ResetRequest&) -> CoreHandler::ResetResult {
        // This error becomes NotSupported with the standard text, whereas an ordinary handler
        // error is answered as InternalError, as the next test shows.
        return UnsupportedAction("Reset");
      }));
  ASSERT_TRUE(gateway->Start(cc_->Url()));
  auto answer = Ask("Reset", {{"type", "Hard"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json,
            json::array({4, answer->UniqueId(), "NotSupported",
                         "unsupported action Reset on Velto Gateway", json::object()}));
}

TEST_F(GatewayPeerTest, HandlerOutcomesBecomeAnswers) {
  struct Case {
    std::string name;
    // A function rather than a stored result, so the outcome is created when the handler is
    // called.
    std::function<CoreHandler::ResetResult()> outcome;
    std::string code;         // of the CallError
    std::string description;  // "<id>" stands for the request's unique id; "*": not checked
  };
  const std::vector<Case> cases = {
      {"no confirmation", [] { return CoreHandler::ResetResult(nullptr); }, "GenericError",
       "empty confirmation to request <id>"},
      {"protocol error",
       [] {
         return CoreHandler::ResetResult(common::Error(
             tarvo::NewError("PropertyConstraintViolation", "type not allowed now", "")));
       },
       "PropertyConstraintViolation", "type not allowed now"},
      {"other error", [] { return CoreHandler::ResetResult(common::Error("plc unreachable")); },
       "InternalError", "plc unreachable"},
      {"confirmation that breaks its rules",
       [] { return CoreHandler::ResetResult(core::NewResetConfirmation("Maybe")); }, "GenericError",
       "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto gateway = Make();
    // Taken before Start, so no report can be missed. The channel is held apart from the gateway
    // and is still readable after TearDown, when it must be closed.
    auto reports = gateway->Errors();
    // The handler refers to the loop variable, which is sound because TearDown stops the gateway
    // before the round ends.
    gateway->SetCoreHandler(
        std::make_shared<CoreHandler>([&](const core::ResetRequest&) { return c.outcome(); }));
    ASSERT_TRUE(gateway->Start(cc_->Url()));
    auto answer = Ask("Reset", {{"type", "Soft"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->MessageType(), 4);
    EXPECT_EQ(answer->json[2], c.code);
    std::string description = c.description;
    // The id is known only once the answer is in. For an id of 17, "empty confirmation to request
    // <id>" becomes "empty confirmation to request 17"; texts without the mark stay as they are.
    if (auto at = description.find("<id>"); at != std::string::npos) {
      description.replace(at, 4, answer->UniqueId());
    }
    if (description != "*") {
      EXPECT_EQ(answer->json[3], description);
    }
    EXPECT_EQ(answer->json[4], json::object());
    if (c.name == "no confirmation") {
      // An empty confirmation is reported locally as well, with the same text as the answer. The
      // report may come after the answer, hence the wait.
      auto report = reports->PopFor(5s);
      ASSERT_TRUE(report);
      EXPECT_EQ(report->Text(), description);
    }
    TearDown();
    EXPECT_TRUE(reports->Closed());
  }
}

TEST_F(GatewayPeerTest, MalformedFramesAreAnsweredOnlyWithAUniqueId) {
  constexpr auto kTimeout = 300ms;
  auto gateway = MakeStarted(kTimeout);
  // The frame has a usable id but a number where type must be a text, so it is answered with an
  // error to "bad-1".
  cc_->SendRaw(R"([2,"bad-1","Reset",{"type":5}])");
  cc_->SendRaw(R"([2,"","Reset",{"type":"Hard"}])");
  cc_->SendRaw(R"(not a frame)");
  // A malformed answer to the gateway's own request is answered too; the request then waits on
  // and times out.
  cc_->Answer(CcAnswer::Raw("Heartbeat", R"([3,"${id}",{"currentTime":"yesterday"}])").Times(1));
  auto heartbeat = gateway->Heartbeat();
  ASSERT_FALSE(heartbeat);
  EXPECT_EQ(ProtocolError(heartbeat.error()).Description, "Request timed out");
  const std::string heartbeatId = cc_->WaitForCall("Heartbeat", 5s)->UniqueId();
  // Frames are reported with some delay, so wait for the last error expected before collecting
  // them all.
  ASSERT_TRUE(cc_->WaitForFrame(
      [&](const CcFrame& f) { return f.MessageType() == 4 && f.UniqueId() == heartbeatId; }, 5s));

  std::vector<std::string> answered;
  for (const auto& f : cc_->Frames()) {
    if (f.MessageType() == 4) answered.push_back(f.UniqueId());
  }
  // The match is exact and ordered: the frame that is not JSON adds no entry, and neither does the
  // one without an id.
  EXPECT_THAT(answered, ::testing::ElementsAre("bad-1", heartbeatId));
}

TEST_F(GatewayPeerTest, StopReleasesAWaitingCaller) {
  auto gateway = MakeStarted();
  // No Times limit, so every Heartbeat stays unanswered. As the time-out is the default 10 s, it
  // is Stop that ends the wait.
  cc_->Answer(CcAnswer::None("Heartbeat"));
  auto heartbeat = std::async(std::launch::async, [&] { return gateway->Heartbeat(); });
  // Stop must find the request already sent; earlier, the caller might get the error for a client
  // that is not started.
  ASSERT_TRUE(cc_->WaitForCall("Heartbeat", 5s));
  gateway->Stop();
  auto result = heartbeat.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "client stopped while waiting for response to Heartbeat");
  auto close = cc_->WaitForClose(cc_->ConnectionCount(), 5s);
  ASSERT_TRUE(close);
  // 1000 is the WebSocket code for a normal closure, so the gateway closed the connection in order
  // and did not just drop it.
  EXPECT_EQ(close->code, 1000);
  EXPECT_FALSE(gateway->IsConnected());
  EXPECT_FALSE(gateway->Heartbeat());
  gateway->Stop();  // a second Stop does nothing
}

// The connect task calls Start whenever it thinks itself unregistered, also while connected.
TEST_F(GatewayPeerTest, RepeatedStartKeepsTheConnectionAndTheOrder) {
  auto gateway = MakeStarted();
  // Each further Start reports success and leaves the connection alone, as the count at the end
  // confirms. The two overlapping calls then check that answers still reach their own callers.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(gateway->Start(cc_->Url()));
  cc_->Answer(CcAnswer::Result("Authorize", {{"idTagInfo", {{"status", "Blocked"}}}}).After(10));
  auto authorize = std::async(std::launch::async, [&] { return gateway->Authorize("TAG-1"); });
  auto heartbeat = std::async(std::launch::async, [&] { return gateway->Heartbeat(); });
  auto a = authorize.get();
  auto h = heartbeat.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(a.value()->IdTagInfo->Status, "Blocked");
  EXPECT_EQ(cc_->ConnectionCount(), connections_ + 1);
}

}  // namespace
}  // namespace tarvo::v10::endpoint
