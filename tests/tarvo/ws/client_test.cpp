/*
 * Runs the WebSocket client against a local test server and checks the whole life of a connection:
 * handshake, messages in both directions, ping and pong, loss, reconnection and stop. The server
 * side is steered through numbered sessions, while the client side is observed through its
 * handlers and its log lines. Handlers run on other threads than the test body, so the tests wait
 * for an event before they assert on its effects, and shared data is guarded by a mutex. Only a
 * connection that was once up is dialled again automatically; a failed first Start or a Stop ends
 * the matter.
 */
#include <atomic>
#include <thread>

#include "tarvo/ws/transport_fixture.hpp"

namespace tarvo::ws {
namespace {

using testsupport::ServerSession;

std::string NotConnected() {
  return std::string(kNotConnectedText);
}

TEST_F(TransportTest, HandshakeCarriesCredentialsAndTheSubProtocolOnce) {
  WsTestServer server;
  auto client = MakeClient();
  // Set twice on purpose: the later password must replace the earlier one, and the repeated
  // sub-protocol below must still be sent only once.
  client->SetBasicAuth("GW-1", "old");
  client->SetBasicAuth("GW-1", "s3cret");
  client->SetRequestedSubProtocol("tarvo1.0");
  client->SetRequestedSubProtocol("tarvo1.0");

  ASSERT_TRUE(client->Start(server.Url("/tarvo/GW-1")));
  EXPECT_TRUE(client->IsConnected());
  auto session = server.WaitSession(0);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->Request().target, "/tarvo/GW-1");
  // The Base64 text of GW-1:s3cret, so the password old has left no trace.
  EXPECT_EQ(session->Request().Field("Authorization"), "Basic R1ctMTpzM2NyZXQ=");
  EXPECT_EQ(session->Request().Field("Sec-WebSocket-Protocol"), "tarvo1.0");
  EXPECT_EQ(logger_->Find("info", "connected to server as "),
            std::vector<std::string>{"connected to server as GW-1"});

  // One connection at a time: a Start while connected does not dial.
  ASSERT_TRUE(client->Start(server.Url("/tarvo/GW-1")));
  // The second Start reports success, yet the count stays at one.
  EXPECT_EQ(server.Handshakes(), 1);
}

TEST_F(TransportTest, GatewayIdsWithBlanksAndLettersOutsideAsciiConnectEncoded) {
  struct Case {
    std::string id;
    std::string target;
  };
  // Each byte outside the allowed set is escaped on its own, so the two UTF-8 bytes of the
  // u-umlaut become %C3%BC. The log line keeps the id in its readable form.
  const Case cases[] = {
      {"Station 1", "/tarvo/Station%201"},
      {"Hof-M\xC3\xBCller", "/tarvo/Hof-M%C3%BCller"},
  };
  WsTestServer server;
  // Counts on across the cases, because they share one server and its sessions are numbered from
  // its start.
  std::size_t session = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto client = MakeClient();
    ASSERT_TRUE(client->Start(server.Url("/tarvo/" + c.id)));
    auto accepted = server.WaitSession(session++);
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->Request().target, c.target);
    EXPECT_FALSE(logger_->Find("info", "connected to server as " + c.id).empty());
    client->Stop();
  }
}

TEST_F(TransportTest, MessagesFlowBothWaysInOrderOffTheNetworkLoop) {
  WsTestServer server;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> received;
  // Written in the handler without the lock, but before the handler takes it. The test reads it
  // only after seeing the third message under the same mutex, so that write is visible by then.
  bool onLoop = false;
  auto client = NewClient(loop_, WsTestTimeouts());
  client->SetMessageHandler([&](std::string_view data) -> common::Result<void> {
    // Accumulates over all messages, so a single call on the loop thread is enough to fail the
    // test.
    onLoop = onLoop || loop_.Context().get_executor().running_in_this_thread();
    if (data == "ask") {
      // Answering from the handler needs the loop while the handler still runs.
      EXPECT_TRUE(client->Write("answer"));
    }
    std::lock_guard lock(mutex);
    // Recorded before the failure is returned, which is why bad counts among the three messages
    // awaited below.
    received.emplace_back(data);
    changed.notify_all();
    if (data == "bad") return common::Error("not a frame");
    return common::Ok();
  });
  ASSERT_TRUE(client->Start(server.Url("/GW-1")));
  auto session = server.WaitSession(0);
  ASSERT_NE(session, nullptr);

  // Larger than the 1024-byte frames the client writes in.
  const std::string big(200 * 1024, 'x');
  ASSERT_TRUE(client->Write("one"));
  ASSERT_TRUE(client->Write(big));
  ASSERT_TRUE(client->Write("three"));
  EXPECT_EQ(session->NextMessage(), "one");
  EXPECT_EQ(session->NextMessage(), big);
  EXPECT_EQ(session->NextMessage(), "three");

  session->Send("ask");
  EXPECT_EQ(session->NextMessage(), "answer");
  session->Send("bad");
  session->Send(big);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return received.size() == 3; }));
    EXPECT_EQ(received, (std::vector<std::string>{"ask", "bad", big}));
  }
  EXPECT_FALSE(onLoop);
  // A handler's failure is reported and reading goes on.
  EXPECT_EQ(logger_->Find("error", ""), std::vector<std::string>{"handle failed: not a frame"});
}

TEST_F(TransportTest, RefusedHandshakeGivesTheHttpResponse) {
  WsTestServer server;
  // Only the next handshake is refused, with this status and body.
  server.RefuseNext(1, 401, "unknown gateway GW-1\n");
  auto client = MakeClient();

  auto started = client->Start(server.Url("/GW-1"));
  ASSERT_FALSE(started);
  // The typed error lets a caller tell a refusal by the server, with its status and body, from a
  // failure without any HTTP response.
  const auto* refused = started.error().As<HttpConnectionError>();
  ASSERT_NE(refused, nullptr) << started.error();
  EXPECT_EQ(refused->HttpCode, 401);
  EXPECT_EQ(refused->HttpStatus, "401 Unauthorized");
  EXPECT_EQ(refused->Details, "unknown gateway GW-1\n");
  EXPECT_EQ(started.error().Text(), refused->Message + ", http status: 401 Unauthorized");

  EXPECT_FALSE(client->IsConnected());
  auto written = client->Write("frame");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), NotConnected());
  // A failed direct Start leaves reconnecting to the caller.
  client.reset();
  // Checked after the client is destroyed, when no reconnection loop of its own can still write to
  // the log.
  EXPECT_TRUE(logger_->Find("info", "started automatic reconnection handler").empty());
}

TEST_F(TransportTest, HandshakeThatNeverCompletesTimesOut) {
  // The server takes the connection but sends no handshake response, so only the client's own
  // timeout can end the dial.
  WsTestServer server(WsTestServer::Options{.answerHandshakes = false});
  auto timeouts = WsTestTimeouts();
  timeouts.HandshakeTimeout = 200ms;
  auto client = MakeClient(timeouts);

  auto started = client->Start(server.Url("/GW-1"));
  ASSERT_FALSE(started);
  // No response arrived, so the error must be a timeout and not an HTTP error.
  EXPECT_NE(started.error().As<TimeoutError>(), nullptr) << started.error();
  EXPECT_EQ(started.error().As<HttpConnectionError>(), nullptr);
  EXPECT_FALSE(client->IsConnected());
}

TEST_F(TransportTest, StopCancelsADialInProgress) {
  WsTestServer server(WsTestServer::Options{.answerHandshakes = false});
  auto timeouts = WsTestTimeouts();
  // Far longer than the test may run, so a prompt return from Start can only come from Stop.
  timeouts.HandshakeTimeout = std::chrono::hours(1);
  auto client = MakeClient(timeouts);

  // Written by the starter thread and read only after the join, so it needs no lock.
  std::optional<common::Result<void>> started;
  std::jthread starter([&] { started = client->Start(server.Url("/GW-1")); });
  // Makes sure the dial has reached the server. A Stop before that could come ahead of Start and
  // would not test the cancellation.
  ASSERT_TRUE(server.WaitConnections(1));
  client->Stop();
  starter.join();
  ASSERT_TRUE(started.has_value());
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error().Text(), "client stopped while connecting");
  EXPECT_FALSE(client->IsConnected());
}

TEST_F(TransportTest, ServerWithoutPongsIsDroppedAfterThePongWait) {
  struct Case {
    const char* name;
    bool sendsData;
  };
  // Both servers leave pings unanswered, but the second keeps sending data every 20 ms, well
  // within the pong wait of 300 ms. It must be dropped all the same, because only a pong extends
  // the deadline.
  for (const Case& c : {Case{"silent server", false}, Case{"server sending data", true}}) {
    SCOPED_TRACE(c.name);
    Observer observer;
    // Never reads, so pings go unanswered.
    WsTestServer server(WsTestServer::Options{.readMessages = false});
    auto timeouts = WsTestTimeouts();
    timeouts.PongWait = 300ms;
    timeouts.PingPeriod = 50ms;
    timeouts.WriteWait = 300ms;
    auto client = NewClient(loop_, timeouts);
    observer.Attach(*client);
    ASSERT_TRUE(client->Start(server.Url("/GW-1")));
    auto session = server.WaitSession(0);
    ASSERT_NE(session, nullptr);
    if (c.sendsData) session->SendEvery(20ms, "data");

    ASSERT_TRUE(observer.WaitDisconnections(1));
    auto error = observer.Disconnections()[0];
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->As<TimeoutError>(), nullptr) << *error;
    // Incoming data did not keep the connection alive.
    if (c.sendsData) {
      EXPECT_FALSE(observer.Messages().empty());
    }
    // The reconnection loop dials again.
    EXPECT_NE(server.WaitSession(1), nullptr);
    // A missed pong is reported to the disconnection handler as a timeout and is not logged as a
    // read failure.
    EXPECT_TRUE(logger_->Find("error", "read failed").empty());
  }
}

TEST_F(TransportTest, PongsRenewTheReadDeadline) {
  WsTestServer server;
  auto timeouts = WsTestTimeouts();
  timeouts.PongWait = 400ms;
  timeouts.PingPeriod = 40ms;
  auto client = MakeClient(timeouts);
  ASSERT_TRUE(client->Start(server.Url("/GW-1")));
  auto session = server.WaitSession(0);
  ASSERT_NE(session, nullptr);

  // Pings answered for three times the pong wait.
  ASSERT_TRUE(session->WaitPings(30));
  EXPECT_TRUE(client->IsConnected());
  EXPECT_TRUE(observer_.Disconnections().empty());
}

// The read deadline passes while the handler of a message still runs, so no read is in progress:
// the next read fails at once, although the following message is already there.
TEST_F(TransportTest, ReadAfterThePongWaitFailsAtOnceWithAMessageBuffered) {
  WsTestServer server(WsTestServer::Options{.readMessages = false});  // pings go unanswered
  auto timeouts = WsTestTimeouts();
  timeouts.PongWait = 300ms;
  timeouts.PingPeriod = 50ms;
  timeouts.WriteWait = 300ms;
  auto client = MakeClient(timeouts);
  std::mutex mutex;
  std::vector<std::string> received;
  // Fixed before Start, so the extra 200 ms must also cover the time needed to connect; only then
  // does the handler outlast the read deadline.
  const auto pastDeadline = std::chrono::steady_clock::now() + timeouts.PongWait + 200ms;
  client->SetMessageHandler([&](std::string_view data) -> common::Result<void> {
    std::this_thread::sleep_until(pastDeadline);
    std::lock_guard lock(mutex);
    received.emplace_back(data);
    return common::Ok();
  });
  ASSERT_TRUE(client->Start(server.Url("/GW-1")));
  auto session = server.WaitSession(0);
  ASSERT_NE(session, nullptr);
  session->Send("first");
  session->Send("second");

  ASSERT_TRUE(observer_.WaitDisconnections(1));
  auto error = observer_.Disconnections()[0];
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->Text(), "read: deadline exceeded, no pong received in time");
  EXPECT_NE(error->As<TimeoutError>(), nullptr);
  std::lock_guard lock(mutex);
  // The second message was sent while the handler slept, yet it must not be delivered once the
  // deadline has passed.
  EXPECT_EQ(received, std::vector<std::string>{"first"});
}

TEST_F(TransportTest, ServerCloseEndsTheConnectionAndReconnects) {
  struct Case {
    const char* name;
    int code;  // 0: the link drops without a close frame
    // Whether the loss is logged as a read failure. It does not affect the other steps: the
    // disconnection handler gets an error and the client reconnects in each case.
    bool reported;
  };
  const Case cases[] = {
      {"normal closure", 1000, false},
      {"going away", 1001, false},
      {"application code", 4000, true},
      {"dropped link", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new logger for each case keeps the reports of an earlier one out of the search below.
    auto logger = std::make_shared<RecordingTarvoLogger>();
    SetLogger(logger);
    Observer observer;
    WsTestServer server;
    auto client = NewClient(loop_, WsTestTimeouts());
    observer.Attach(*client);
    ASSERT_TRUE(client->Start(server.Url("/GW-1")));
    auto first = server.WaitSession(0);
    ASSERT_NE(first, nullptr);

    if (c.code != 0) {
      first->Close(static_cast<std::uint16_t>(c.code), "bye");
    } else {
      first->Drop();
    }
    ASSERT_TRUE(observer.WaitDisconnections(1));
    auto error = observer.Disconnections()[0];
    // Even a normal closure with code 1000 arrives as an error when the server starts it. A Stop
    // by the client itself passes none.
    ASSERT_TRUE(error.has_value());
    if (c.code != 0) {
      ASSERT_NE(error->As<CloseError>(), nullptr) << *error;
      EXPECT_EQ(error->As<CloseError>()->Code, c.code);
      EXPECT_EQ(error->As<CloseError>()->Reason, "bye");
    }
    auto reports = logger->Find("error", "read failed");
    if (c.reported) {
      EXPECT_EQ(reports, std::vector<std::string>{"read failed: " + error->Text()});
    } else {
      EXPECT_TRUE(reports.empty());
    }

    // The closing code does not matter here: the client dials again after a polite goodbye just as
    // after a dropped link.
    ASSERT_TRUE(observer.WaitReconnections(1));
    auto second = server.WaitSession(1);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(client->Write("again"));
    EXPECT_EQ(second->NextMessage(), "again");
  }
}

TEST_F(TransportTest, StopClosesNormallyAndForGood) {
  WsTestServer server;
  auto client = MakeClient();
  ASSERT_TRUE(client->Start(server.Url("/GW-1")));
  auto session = server.WaitSession(0);
  ASSERT_NE(session, nullptr);

  client->Stop();
  EXPECT_FALSE(client->IsConnected());
  auto frame = session->WaitClientClose();
  ASSERT_TRUE(frame.has_value());
  // 1000 is the WebSocket code for normal closure.
  EXPECT_EQ(frame->code, 1000);
  EXPECT_EQ(frame->reason, "");
  ASSERT_TRUE(observer_.WaitDisconnections(1));
  // The handler is called for a Stop as well, but with an empty error, which sets it apart from a
  // lost link.
  EXPECT_FALSE(observer_.Disconnections()[0].has_value());

  // A second Stop has no further effect: the disconnection count below is still one, even after
  // the client is destroyed.
  client->Stop();
  auto written = client->Write("late");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), NotConnected());
  client.reset();
  EXPECT_EQ(observer_.Disconnections().size(), 1u);
  EXPECT_TRUE(logger_->Find("info", "started automatic reconnection handler").empty());
  EXPECT_TRUE(logger_->Find("error", "").empty());
  EXPECT_EQ(server.Handshakes(), 1);
}

// A link lost with a reconnection wait far longer than any test: whatever ends the wait must do
// so at once.
class BackOffWaitTest : public TransportTest {
 protected:
  // Connects, drops the link from the server side and returns once the reconnection loop has
  // logged its start. The fatal assertions only leave this helper, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void LoseLink(WsTestServer& server, Client& client) {
    ASSERT_TRUE(client.Start(server.Url("/GW-1")));
    auto session = server.WaitSession(0);
    ASSERT_NE(session, nullptr);
    session->Drop();
    ASSERT_TRUE(observer_.WaitDisconnections(1));
    ASSERT_TRUE(logger_->WaitFor("info", "started automatic reconnection handler"));
  }
  static ClientTimeoutConfig LongWait() {
    auto t = WsTestTimeouts();
    // The first wait is at least this long, so no attempt of the loop can fall within the test.
    t.RetryBackOffWaitMinimum = std::chrono::hours(1);
    return t;
  }
};

TEST_F(BackOffWaitTest, StopEndsTheWaitWithoutAnotherAttempt) {
  WsTestServer server;
  auto client = MakeClient(LongWait());
  ASSERT_NO_FATAL_FAILURE(LoseLink(server, *client));

  client->Stop();
  client.reset();  // joins the reconnection loop
  // An attempt is logged when the wait is over. No such line means that Stop ended the loop
  // instead of merely cutting the wait short.
  EXPECT_TRUE(logger_->Find("info", "reconnecting... attempt").empty());
  EXPECT_EQ(server.Handshakes(), 1);
  EXPECT_EQ(observer_.Disconnections().size(), 1u);
}

// A Start by the caller takes over from the waiting loop. The loop must then give up without
// dialling, or the server would see a third handshake.
TEST_F(BackOffWaitTest, StartEndsTheWaitAndDialsOnce) {
  WsTestServer server;
  auto client = MakeClient(LongWait());
  ASSERT_NO_FATAL_FAILURE(LoseLink(server, *client));

  ASSERT_TRUE(client->Start(server.Url("/GW-1")));
  EXPECT_TRUE(client->IsConnected());
  auto session = server.WaitSession(1);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(client->Write("back"));
  EXPECT_EQ(session->NextMessage(), "back");
  client.reset();
  // The new connection came from Start itself, so the loop has logged no attempt.
  EXPECT_TRUE(logger_->Find("info", "reconnecting... attempt").empty());
  EXPECT_EQ(server.Handshakes(), 2);
}

TEST_F(TransportTest, ReconnectionRetriesUntilTheServerAcceptsAgain) {
  WsTestServer server;
  auto client = MakeClient();
  ASSERT_TRUE(client->Start(server.Url("/GW-1")));
  auto first = server.WaitSession(0);
  ASSERT_NE(first, nullptr);

  // Set before the link drops, so that the very first reconnection attempt already meets a
  // refusal.
  server.RefuseNext(2, 503, "maintenance");
  first->Drop();
  ASSERT_TRUE(observer_.WaitReconnections(1));
  // One first connection, two refusals and one accepted attempt make four.
  EXPECT_EQ(server.Handshakes(), 4);
  auto failures = logger_->Find("error", "reconnection failed: ");
  ASSERT_EQ(failures.size(), 2u);
  for (const auto& f : failures) {
    EXPECT_NE(f.find(", http status: 503 Service Unavailable"), std::string::npos) << f;
  }
  EXPECT_EQ(logger_->Find("info", "reconnecting... attempt"),
            (std::vector<std::string>{"reconnecting... attempt 1", "reconnecting... attempt 2",
                                      "reconnecting... attempt 3"}));
  EXPECT_EQ(logger_->Find("info", "reconnected successfully to server").size(), 1u);

  // Refused handshakes open no session, so the fourth handshake gives session 1, the second one.
  auto second = server.WaitSession(1);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(client->Write("resumed"));
  EXPECT_EQ(second->NextMessage(), "resumed");
}

TEST_F(TransportTest, WritesRacingWithALostLinkFailCleanly) {
  WsTestServer server;
  auto timeouts = WsTestTimeouts();
  // Keeps the client offline after the drop. A quick reconnection would let writes succeed again,
  // and the writers below would not finish.
  timeouts.RetryBackOffWaitMinimum = std::chrono::hours(1);
  auto client = MakeClient(timeouts);
  ASSERT_TRUE(client->Start(server.Url("/GW-1")));
  auto session = server.WaitSession(0);
  ASSERT_NE(session, nullptr);

  std::atomic<int> written{0};
  std::vector<std::string> wrongErrors;
  std::mutex mutex;
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // The loop has no limit of its own; a writer leaves it at its first failed write, whatever
      // the error.
      for (int i = 0;; ++i) {
        auto r = client->Write(fmt::format("{}-{}", w, i));
        if (r) {
          ++written;
          continue;
        }
        // A write caught by the drop must fail with the same text as one made after it, not with a
        // low-level socket error.
        if (r.error().Text() != NotConnected()) {
          std::lock_guard lock(mutex);
          wrongErrors.push_back(r.error().Text());
        }
        return;
      }
    });
  }
  // One message received shows that the writers are at work, so the drop falls among running
  // writes.
  ASSERT_TRUE(session->NextMessage().has_value());
  session->Drop();
  // Destroying the threads joins them, so wrongErrors can be read below without the lock.
  writers.clear();  // every writer has seen the not-connected error

  // The streamed front() is evaluated only if the check fails, and then the vector is not empty.
  EXPECT_TRUE(wrongErrors.empty()) << wrongErrors.front();
  EXPECT_GT(written.load(), 0);
  EXPECT_FALSE(client->IsConnected());
}

TEST_F(TransportTest, MessageAboveTheSizeLimitDropsTheConnection) {
  WsTestServer server;
  auto client = MakeClient();
  ASSERT_TRUE(client->Start(server.Url("/GW-1")));
  auto session = server.WaitSession(0);
  ASSERT_NE(session, nullptr);

  // The limit is inclusive: a message of exactly this size is delivered, and one byte more ends
  // the connection without reaching the handler.
  session->Send(std::string(kMaxMessageSize, 'a'));
  session->Send(std::string(kMaxMessageSize + 1, 'b'));
  ASSERT_TRUE(observer_.WaitDisconnections(1));
  EXPECT_TRUE(observer_.Disconnections()[0].has_value());
  auto messages = observer_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].size(), kMaxMessageSize);
}

}  // namespace
}  // namespace tarvo::ws
