// The request watchers against a fake PLC and a scripted endpoint: requests that no notification
// reports, notifications that come late, final writes that fail while the link is down, and a
// request left at 20 by an earlier process. The re-read interval is an hour unless a test says
// otherwise, so only the start, the link's return and the notifications wake a watcher.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/concurrency/signal.hpp"
#include "gateway/fakes.hpp"
#include "gateway/transactions.hpp"
#include "support/fake_plc.hpp"
#include "support/recording_logger.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using gateway::RequestKind;
using gwtest::FakeGateway;
using testing::HasSubstr;
using testsupport::FakePlc;
using testsupport::PlcWrite;
using testsupport::WaitFor;
namespace core = tarvo::v10::core;
namespace types = tarvo::v10::types;
namespace endpoint = tarvo::v10::endpoint;

template <class Conf>
endpoint::Confirmation<Conf> answer(const std::string& status) {
  auto c = std::make_shared<Conf>();
  c->IdTagInfo = types::IdTagInfo{std::nullopt, "", status};
  return endpoint::Confirmation<Conf>(c);
}

common::Error linkDown() {
  return common::Error("BadConnectionClosed (0x80AE0000)");
}

// A watcher with its PLC, endpoint and log.
struct Station {
  Station() : nodes(configs::DefaultConfig()), bridge{gw, plc, nodes, log.log} {
    plc.Set(nodes.AuthorizationNode.IdTag, std::string("04A2B3C4"));
    plc.Set(nodes.StartTransactionNode.IdTag, std::string("04A2B3C4"));
    plc.Set(nodes.StartTransactionNode.DeviceId, std::int32_t{2});
    plc.Set(nodes.StartTransactionNode.MeterStart, std::uint32_t{1000});
    plc.Set(R"(ns=4;s="fillingStation2Data"."pumpingSource")", std::uint16_t{7});
    plc.Set(nodes.StopTransactionNode.IdTag, std::string("04A2B3C4"));
    plc.Set(nodes.StopTransactionNode.MeterStop, std::uint32_t{1250});
    plc.Set(nodes.StopTransactionNode.TransactionId, std::int32_t{99});
    gw.authorize = [] { return answer<core::AuthorizeConfirmation>("Accepted"); };
    gw.startTransaction = [] {
      auto c = answer<core::StartTransactionConfirmation>("Accepted");
      c.value()->TransactionId = 1234;
      return c;
    };
    gw.stopTransaction = [] { return answer<core::StopTransactionConfirmation>("Accepted"); };
  }
  ~Station() { stop(); }

  // Starts the watcher as the gateway does.
  void start(RequestKind kind, gateway::TransactionTimings timings = {1h}) {
    kind_ = kind;
    switch (kind) {
      case RequestKind::Authorization:
        watcher = gateway::AuthorizationHandler(bridge, timings);
        break;
      case RequestKind::Start:
        watcher = gateway::StartTransactionHandler(bridge, timings);
        break;
      case RequestKind::Stop:
        watcher = gateway::StopTransactionReq(bridge, timings);
        break;
    }
    ASSERT_TRUE(plc.WaitForWatchers(1, 5s));
  }
  void stop() {
    plc.Stop();
    watcher.reset();
  }

  const std::string& status() const { return gateway::RequestStatusNode(bridge, kind_); }
  std::size_t statusReads() const {
    std::size_t n = 0;
    for (auto& op : plc.Ops()) n += op == "read " + status() ? 1 : 0;
    return n;
  }
  // Waits until the watcher has acted on everything that happened before: it reads once per
  // wake-up and does one thing at a time, so a read that begins after a read that began after
  // this call means every earlier read's action is complete.
  void settle() {
    for (int round = 0; round < 2; ++round) {
      const std::size_t reads = statusReads();
      plc.RestoreLink();
      ASSERT_TRUE(WaitFor([&] { return statusReads() > reads; }));
    }
  }
  std::vector<std::uint16_t> statuses() const {
    std::vector<std::uint16_t> out;
    for (auto& w : plc.WritesTo(status())) out.push_back(std::get<std::uint16_t>(w.value));
    return out;
  }
  std::size_t sent() const {
    switch (kind_) {
      case RequestKind::Authorization:
        return gw.Sent("Authorize").size();
      case RequestKind::Start:
        return gw.Sent("StartTransaction").size();
      case RequestKind::Stop:
        break;
    }
    return gw.Sent("StopTransaction").size();
  }
  std::string text() const { return log.out.Text(); }

  FakeGateway gw;
  FakePlc plc;
  testsupport::RecordingLogger log{utils::Level::Debug};
  configs::SubstrateDeliveryServiceConfig nodes;
  gateway::Bridge bridge;
  std::unique_ptr<gateway::RequestWatcher> watcher;
  RequestKind kind_ = RequestKind::Authorization;
};

// What each watcher does with the value its node holds when it starts: no notification comes.
TEST(RequestWatcher, ActsOnWhatTheNodeHoldsAtTheStart) {
  struct Case {
    std::string name;
    plc::Value found;
    std::vector<std::uint16_t> written;
    std::size_t sent;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"new request", std::uint16_t{10}, {20, 30}, 1, false},
      {"taken by an earlier process", std::uint16_t{20}, {40}, 0, true},
      {"answered", std::uint16_t{30}, {}, 0, false},
      {"rejected", std::uint16_t{40}, {}, 0, false},
      {"idle", std::uint16_t{0}, {}, 0, false},
      {"a 10 of another type", std::int16_t{10}, {}, 0, false},
      {"a 20 of another type", std::uint32_t{20}, {}, 0, false},
  };
  for (RequestKind kind : {RequestKind::Authorization, RequestKind::Start, RequestKind::Stop}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " kind " + std::to_string(static_cast<int>(kind)));
      Station t;
      t.plc.Set(gateway::RequestStatusNode(t.bridge, kind), c.found);
      t.start(kind);
      t.settle();
      t.settle();
      EXPECT_EQ(t.statuses(), c.written);
      EXPECT_EQ(t.sent(), c.sent);
      const std::string warning = "msg=\"request found at 20 without its exchange: writing 40\"";
      EXPECT_EQ(t.text().find(warning) != std::string::npos, c.warned) << t.text();
      if (c.warned) {
        // The record names the node (logfmt quotes it and escapes its quotes).
        EXPECT_THAT(t.text(), HasSubstr(R"(node="ns=3;s=\")"));
      }
    }
  }
}

// A notification of 10 and the watcher's own reads, in the orders that could serve one request
// twice: each request is sent exactly once.
TEST(RequestWatcher, LateNotificationsNeverServeARequestTwice) {
  {
    SCOPED_TRACE("notifications and the link's return while the exchange waits for its answer");
    Station t;
    // Holds the control centre's answer until closed, as a slow control centre does.
    common::concurrency::Signal gate;
    t.gw.authorize = [&gate] {
      (void)gate.Wait();
      return answer<core::AuthorizeConfirmation>("Accepted");
    };
    t.plc.Set(t.nodes.AuthorizationNode.RequestStatus, std::uint16_t{10});
    t.start(RequestKind::Authorization);
    ASSERT_TRUE(t.gw.WaitFor("Authorize", 1, 5s));
    // The notification of the PLC's 10, delivered late, then a repeated one, then a reconnection.
    t.plc.Notify(t.status(), std::uint16_t{10});
    t.plc.Notify(t.status(), std::uint16_t{10});
    t.plc.RestoreLink();
    gate.Close();
    t.settle();
    EXPECT_EQ(t.statuses(), (std::vector<std::uint16_t>{20, 30}));
    EXPECT_EQ(t.sent(), 1u);
  }
  {
    SCOPED_TRACE("the start-up read and the subscription's first notification at once");
    Station t;
    t.plc.Set(t.nodes.AuthorizationNode.RequestStatus, std::uint16_t{10});
    t.start(RequestKind::Authorization);
    t.plc.Notify(t.status(), std::uint16_t{10});
    t.settle();
    EXPECT_EQ(t.statuses(), (std::vector<std::uint16_t>{20, 30}));
    EXPECT_EQ(t.sent(), 1u);
  }
  {
    SCOPED_TRACE("a notification of 10 after the request was answered");
    Station t;
    t.plc.Set(t.nodes.StartTransactionNode.RequestStatus, std::uint16_t{10});
    t.start(RequestKind::Start);
    t.settle();
    t.plc.Notify(t.status(), std::uint16_t{10});
    t.settle();
    EXPECT_EQ(t.statuses(), (std::vector<std::uint16_t>{20, 30}));
    EXPECT_EQ(t.sent(), 1u);
  }
  {
    SCOPED_TRACE("a PLC faster than the sampling: a new 10 right after the answer, never notified");
    Station t;
    // The start-up read finds the first request; the read right after its 30 finds the next one.
    t.plc.Set(t.nodes.StopTransactionNode.RequestStatus, std::uint16_t{0});
    t.plc.Answer(t.nodes.StopTransactionNode.RequestStatus,
                 {plc::Value(std::uint16_t{10}), plc::Value(std::uint16_t{10})});
    t.start(RequestKind::Stop);
    ASSERT_TRUE(WaitFor([&] { return t.statuses().size() == 4; }));
    t.settle();
    EXPECT_EQ(t.statuses(), (std::vector<std::uint16_t>{20, 30, 20, 30}));
    EXPECT_EQ(t.sent(), 2u);
  }
  {
    SCOPED_TRACE("re-read every interval: a 10 that no notification reports");
    Station t;
    t.plc.Set(t.nodes.AuthorizationNode.RequestStatus, std::uint16_t{0});
    t.start(RequestKind::Authorization, {10ms});
    ASSERT_TRUE(WaitFor([&] { return t.statusReads() >= 2; }));
    t.plc.Set(t.nodes.AuthorizationNode.RequestStatus, std::uint16_t{10});
    ASSERT_TRUE(WaitFor([&] { return t.statuses().size() == 2; }));
    EXPECT_EQ(t.sent(), 1u);
  }
}

// A final write that does not happen because the link is down is kept and written by the first
// read after the link's return, for every kind of exchange.
TEST(RequestWatcher, FailedFinalWriteIsWrittenOnceTheLinkIsBack) {
  for (RequestKind kind : {RequestKind::Authorization, RequestKind::Start, RequestKind::Stop}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Station t;
    const std::string& node = gateway::RequestStatusNode(t.bridge, kind);
    const std::string& transaction = t.nodes.StartTransactionNode.TransactionId;
    t.plc.Set(node, std::uint16_t{10});
    // The start's first final write is its transaction id.
    const std::string failing = kind == RequestKind::Start ? "write " + transaction + " Int32 1234"
                                                           : "write " + node + " UInt16 30";
    t.plc.AnswerWrite(failing, linkDown());
    t.start(kind);
    ASSERT_TRUE(
        WaitFor([&] { return t.text().find("request outcome kept") != std::string::npos; }));
    EXPECT_THAT(t.text(), HasSubstr("error=\"BadConnectionClosed (0x80AE0000)\""));
    EXPECT_THAT(t.text(), HasSubstr("status=30"));
    // Still down: the read fails and nothing is written.
    t.plc.Unset(node);
    t.settle();
    t.plc.Set(node, std::uint16_t{20});
    t.plc.ClearWriteAnswers();
    t.settle();
    t.settle();
    EXPECT_EQ(t.sent(), 1u);
    if (kind == RequestKind::Start) {
      EXPECT_EQ(t.statuses(), (std::vector<std::uint16_t>{20, 30}));
      EXPECT_EQ(t.plc.WritesTo(transaction),
                (std::vector<PlcWrite>{{transaction, std::int32_t{1234}},
                                       {transaction, std::int32_t{1234}}}));
    } else {
      EXPECT_EQ(t.statuses(), (std::vector<std::uint16_t>{20, 30, 30}));
    }
    EXPECT_THAT(t.text(), HasSubstr("msg=\"kept request outcome written\""));
  }
}

TEST(RequestWatcher, KeptOutcomeIsDroppedWhenTheRequestMovedOn) {
  struct Case {
    std::string name;
    std::uint16_t found;  // after the link's return
    std::vector<std::uint16_t> written;
    std::size_t sent;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"reset by hand", 0, {20, 40}, 1, true},
      {"a new request", 10, {20, 40, 20, 40}, 2, true},
      // The write reached the PLC although the client saw it fail.
      {"taken after all", 40, {20, 40}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Station t;
    t.gw.authorize = [] { return answer<core::AuthorizeConfirmation>("Blocked"); };
    const std::string& node = t.nodes.AuthorizationNode.RequestStatus;
    t.plc.Set(node, std::uint16_t{10});
    t.plc.AnswerWrite("write " + node + " UInt16 40", linkDown());
    t.start(RequestKind::Authorization);
    ASSERT_TRUE(
        WaitFor([&] { return t.text().find("request outcome kept") != std::string::npos; }));
    t.plc.ClearWriteAnswers();
    t.plc.Set(node, c.found);
    t.settle();
    t.settle();
    EXPECT_EQ(t.statuses(), c.written);
    EXPECT_EQ(t.sent(), c.sent);
    EXPECT_EQ(t.text().find("msg=\"kept request outcome dropped: the request moved on\"") !=
                  std::string::npos,
              c.dropped)
        << t.text();
    EXPECT_EQ(t.text().find("kept request outcome written"), std::string::npos);
  }
}

// The PLC does not take the 20 (the link is down, or it refuses the write): nothing is sent, and
// the request, still at 10, is served by the next read once the PLC takes writes again.
TEST(RequestWatcher, RequestNotTakenIsLeftForTheNextRead) {
  const plc::StatusCode badNotWritable = 0x803B0000u;
  for (const common::Result<plc::StatusCode>& refusal :
       {common::Result<plc::StatusCode>(linkDown()),
        common::Result<plc::StatusCode>(badNotWritable)}) {
    SCOPED_TRACE(refusal ? "refused" : "link down");
    Station t;
    const std::string& node = t.nodes.AuthorizationNode.RequestStatus;
    t.plc.Set(node, std::uint16_t{10});
    t.plc.AnswerWrite("write " + node + " UInt16 20", refusal);
    t.start(RequestKind::Authorization);
    ASSERT_TRUE(WaitFor([&] {
      return t.text().find("msg=\"request left for the next read\"") != std::string::npos;
    }));
    EXPECT_TRUE(t.gw.Sent().empty());
    t.plc.ClearWriteAnswers();
    t.settle();
    EXPECT_EQ(t.statuses(), (std::vector<std::uint16_t>{20, 20, 30}));
    EXPECT_EQ(t.sent(), 1u);
  }
}

// A 20 of no exchange whose 40 the PLC refuses: one warning and one write, not one per read.
TEST(RequestWatcher, RefusedFortyForAForeignRequestIsWrittenOnce) {
  Station t;
  const std::string& node = t.nodes.StopTransactionNode.RequestStatus;
  t.plc.Set(node, std::uint16_t{20});
  t.plc.AnswerWrite("write " + node + " UInt16 40", plc::StatusCode{0x803B0000u});
  t.start(RequestKind::Stop);
  for (int i = 0; i < 3; ++i) t.settle();
  EXPECT_EQ(t.statuses(), (std::vector<std::uint16_t>{40}));
  EXPECT_LE(t.statusReads(), 7u);  // the start-up read, and one per return of the link
  const std::string text = t.text();
  const std::string warning = "request found at 20 without its exchange";
  EXPECT_EQ(text.find(warning), text.rfind(warning)) << text;
  EXPECT_TRUE(t.gw.Sent().empty());
}

}  // namespace
