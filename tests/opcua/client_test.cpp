#include "opcua/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "common/clock.hpp"
#include "common/concurrency/life_signs.hpp"
#include "common/concurrency/loop.hpp"
#include "common/concurrency/signal.hpp"
#include "common/concurrency/thread.hpp"
#include "fake_server.hpp"
#include "opcua/status_codes.hpp"
#include "support/wait.hpp"

namespace opcua {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

using testsupport::WaitFor;

struct Recorder {
  std::mutex mu;
  std::vector<std::pair<uint32_t, DataChange>> changes;
  std::vector<std::string> errors;

  size_t Count() {
    std::lock_guard l(mu);
    return changes.size();
  }
  std::pair<uint32_t, DataChange> At(size_t i) {
    std::lock_guard l(mu);
    return changes.at(i);
  }
  DataChangeHandler Handler() {
    return [this](uint32_t sid, const DataChange& c) {
      std::lock_guard l(mu);
      changes.emplace_back(sid, c);
    };
  }
};

class ClientTest : public ::testing::Test {
 protected:
  ClientSettings Settings() {
    ClientSettings s;
    s.timings.requestTimeout = 1000ms;
    s.timings.reconnectInterval = 100ms;
    s.onSubscriptionError = [this](uint32_t, const common::Error& e) {
      std::lock_guard l(recorder.mu);
      recorder.errors.push_back(e.Text());
    };
    return s;
  }
  ConnectOptions Options() {
    ConnectOptions o;
    o.endpointUrl = server.EndpointUrl();
    return o;
  }
  static DataValue Value(Variant v) {
    DataValue dv;
    dv.value = std::move(v);
    return dv;
  }

  FakeServer server;
  Recorder recorder;
};

TEST_F(ClientTest, ConnectsReadsAndWritesWithTheServersAnonymousPolicy) {
  Client client(Settings());
  auto endpoints = client.GetEndpoints(server.EndpointUrl());
  ASSERT_TRUE(endpoints) << endpoints.error();
  EXPECT_EQ(endpoints.value().size(), 1u);

  ASSERT_TRUE(client.Connect(Options()));
  EXPECT_EQ(client.State(), ConnectionState::Connected);
  EXPECT_EQ(server.GetStats().lastAnonymousPolicyId, "anon-policy");
  EXPECT_FALSE(client.Connect(Options()));  // one connection at a time

  const NodeId node(1, 5u);
  server.SetValue(node, Variant(int16_t{-3}));
  auto v = client.Read(node);
  ASSERT_TRUE(v) << v.error();
  ASSERT_NE(v.value().value->Get<int16_t>(), nullptr);
  EXPECT_EQ(*v.value().value->Get<int16_t>(), -3);

  auto w = client.Write(node, Variant(uint16_t{10}));
  ASSERT_TRUE(w) << w.error();
  EXPECT_TRUE(w.value().IsGood());
  EXPECT_EQ(*client.Read(node).value().value->Get<uint16_t>(), 10);

  // A bad status of the node is a value, not an error.
  auto missing = client.Read(NodeId(1, 6u));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.value().Status(), status::BadNodeIdUnknown);
}

TEST_F(ClientTest, ConnectFailuresAreErrors) {
  Client client(Settings());
  ConnectOptions o = Options();
  o.endpointUrl = "http://127.0.0.1:1";
  EXPECT_FALSE(client.Connect(o));
  o = Options();
  o.identity = UserNameIdentity{"", "user", "secret", ""};
  EXPECT_FALSE(client.Connect(o));  // no password over policy None
  server.Refuse(true);
  auto r = client.Connect(Options());
  ASSERT_FALSE(r);
  EXPECT_EQ(client.State(), ConnectionState::Disconnected);
  EXPECT_FALSE(client.Read(NodeId(1, 5u)));
}

TEST_F(ClientTest, SilentServerMakesRequestsTimeOutInsteadOfHanging) {
  auto settings = Settings();
  settings.timings.requestTimeout = 300ms;
  Client client(settings);
  ASSERT_TRUE(client.Connect(Options()));
  server.SetSilent(true);
  auto start = std::chrono::steady_clock::now();
  auto r = client.Read(NodeId(1, 5u));
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), status::BadTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(ClientTest, ServerErrorMessageLeadsToReconnectionOnTheSameSession) {
  Client client(Settings());
  ASSERT_TRUE(client.Connect(Options()));
  server.SendError(status::BadTcpInternalError, "boom");
  ASSERT_TRUE(WaitFor([&] { return server.GetStats().activateSession == 2; }));
  ASSERT_TRUE(WaitFor([&] { return client.State() == ConnectionState::Connected; }));
  server.SetValue(NodeId(1, 5u), Variant(true));
  EXPECT_TRUE(client.Read(NodeId(1, 5u)));
  EXPECT_EQ(server.GetStats().createSession, 1);
}

TEST_F(ClientTest, RequestsDuringAnOutageFailAtOnceAndWorkAgainAfterwards) {
  Client client(Settings());
  ASSERT_TRUE(client.Connect(Options()));
  server.SetValue(NodeId(1, 5u), Variant(int32_t{1}));
  server.DropConnections(/*refuse=*/true);
  ASSERT_TRUE(WaitFor([&] { return client.State() == ConnectionState::Reconnecting; }));
  auto start = std::chrono::steady_clock::now();
  auto r = client.Read(NodeId(1, 5u));
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), status::BadServerNotConnected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  server.Refuse(false);
  ASSERT_TRUE(WaitFor([&] { return client.State() == ConnectionState::Connected; }));
  EXPECT_TRUE(client.Read(NodeId(1, 5u)));
}

TEST_F(ClientTest, ChannelIsRenewedBeforeItsLifetimeEnds) {
  auto settings = Settings();
  settings.channelLifetimeMs = 200;
  Client client(settings);
  ASSERT_TRUE(client.Connect(Options()));
  server.SetValue(NodeId(1, 5u), Variant(int32_t{1}));
  // Requests go on across renewals, each answered under whichever token is current.
  ASSERT_TRUE(WaitFor([&] {
    EXPECT_TRUE(client.Read(NodeId(1, 5u)));
    return server.GetStats().opens >= 4;
  }));
  EXPECT_EQ(server.GetStats().connections, 1);
  EXPECT_EQ(client.State(), ConnectionState::Connected);
}

TEST_F(ClientTest, TokenLifetimeGrantedByTheServerIsTakenAsAtLeastTheFloor) {
  // A server that grants a millisecond would have the channel renewed without pause; the client
  // takes ten seconds, so nothing is renewed while it connects and reads.
  FakeServer::SecureFaults faults;
  faults.tokenLifetimeMs = 1;
  server.SetSecureFaults(faults);
  server.SetValue(NodeId(1, 5u), Variant(int32_t{1}));
  Client client(Settings());
  ASSERT_TRUE(client.Connect(Options()));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.Read(NodeId(1, 5u)));
  EXPECT_EQ(server.GetStats().opens, 1);
}

TEST_F(ClientTest, ChannelNonceUnderPolicyNoneIsRefused) {
  FakeServer::SecureFaults faults;
  faults.noneChannelNonceLength = 32;
  server.SetSecureFaults(faults);
  Client client(Settings());
  auto r = client.Connect(Options());
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), status::BadNonceInvalid) << r.error();
}

TEST_F(ClientTest, SessionExpiredAtTheServerIsReplacedOnItsNextUse) {
  Client client(Settings());
  ASSERT_TRUE(client.Connect(Options()));
  server.SetValue(NodeId(1, 5u), Variant(int32_t{1}));
  server.ExpireSessions();
  auto r = client.Read(NodeId(1, 5u));
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), status::BadSessionIdInvalid);
  ASSERT_TRUE(WaitFor([&] { return server.GetStats().createSession == 2; }));
  ASSERT_TRUE(WaitFor([&] { return client.Read(NodeId(1, 5u)).has_value(); }));
}

TEST_F(ClientTest, LostSessionIsRebuiltWithItsSubscriptions) {
  Client client(Settings());
  ASSERT_TRUE(client.Connect(Options()));
  const NodeId a(1, 10u), b(1, 11u);
  auto sub = client.Subscribe({a, b}, SubscriptionSettings{}, recorder.Handler());
  ASSERT_TRUE(sub) << sub.error();
  const uint32_t sid1 = server.LastSubscriptionId();
  EXPECT_EQ(server.GetStats().clientHandles, (std::vector<uint32_t>{101, 102}));
  // More than one Publish request waits at the server.
  ASSERT_TRUE(WaitFor([&] { return server.GetStats().heldPublishes >= 2; }));

  ASSERT_TRUE(server.PublishDataChange(sid1, {{101, Value(uint16_t{7})}}));
  ASSERT_TRUE(WaitFor([&] { return recorder.Count() == 1; }));
  EXPECT_EQ(recorder.At(0).first, sid1);
  EXPECT_EQ(recorder.At(0).second.node, a);
  EXPECT_EQ(*recorder.At(0).second.value.value->Get<uint16_t>(), 7);
  // The next Publish request acknowledges the notification.
  ASSERT_TRUE(WaitFor([&] { return !server.GetStats().acks.empty(); }));
  EXPECT_EQ(server.GetStats().acks[0].subscriptionId, sid1);
  EXPECT_EQ(server.GetStats().acks[0].sequenceNumber, 1u);

  // The server restarts: the old session is gone.
  server.ForgetSessions();
  server.DropConnections();
  ASSERT_TRUE(WaitFor([&] { return server.GetStats().createSubscription == 2; }));
  ASSERT_TRUE(WaitFor([&] { return client.State() == ConnectionState::Connected; }));
  auto stats = server.GetStats();
  EXPECT_EQ(stats.createSession, 2);
  EXPECT_EQ(stats.activateFailed, 1);
  EXPECT_EQ(stats.clientHandles, (std::vector<uint32_t>{101, 102, 101, 102}));
  const uint32_t sid2 = server.LastSubscriptionId();
  EXPECT_NE(sid2, sid1);

  ASSERT_TRUE(WaitFor([&] { return server.GetStats().heldPublishes >= 1; }));
  ASSERT_TRUE(server.PublishDataChange(sid2, {{102, Value(uint16_t{8})}, {999, Value(true)}}));
  ASSERT_TRUE(WaitFor([&] { return recorder.Count() == 3; }));
  EXPECT_EQ(recorder.At(1).first, sid2);
  EXPECT_EQ(recorder.At(1).second.node, b);
  EXPECT_EQ(*recorder.At(1).second.value.value->Get<uint16_t>(), 8);
  // A notification for a handle the client never made carries an error instead.
  EXPECT_TRUE(recorder.At(2).second.error.has_value());
}

TEST_F(ClientTest, RefusedMonitoredItemFailsTheSubscriptionWithoutLeavingItBehind) {
  Client client(Settings());
  ASSERT_TRUE(client.Connect(Options()));
  auto sub = client.Subscribe({NodeId(1, 10u), NodeId(2, 10u)}, SubscriptionSettings{},
                              recorder.Handler());
  ASSERT_FALSE(sub);
  EXPECT_EQ(StatusOf(sub.error()), status::BadNodeIdUnknown);
  EXPECT_NE(sub.error().Text().find("ns=2;i=10"), std::string::npos);
  EXPECT_EQ(server.SubscriptionCount(), 0u);
  EXPECT_TRUE(client.Subscribe({NodeId(1, 10u)}, SubscriptionSettings{}, recorder.Handler()));
}

TEST_F(ClientTest, SubscriptionsThatExpiredAtTheServerAreMadeAgain) {
  Client client(Settings());
  ASSERT_TRUE(client.Connect(Options()));
  ASSERT_TRUE(client.Subscribe({NodeId(1, 10u)}, SubscriptionSettings{}, recorder.Handler()));
  ASSERT_TRUE(WaitFor([&] { return server.GetStats().heldPublishes >= 1; }));
  server.ExpireSubscriptions();
  ASSERT_TRUE(WaitFor([&] { return server.GetStats().createSubscription == 2; }));
  const uint32_t sid = server.LastSubscriptionId();
  ASSERT_TRUE(WaitFor([&] { return server.GetStats().heldPublishes >= 1; }));
  ASSERT_TRUE(server.PublishDataChange(sid, {{101, Value(uint16_t{3})}}));
  ASSERT_TRUE(WaitFor([&] { return recorder.Count() == 1; }));
  EXPECT_EQ(recorder.At(0).first, sid);
  // The session itself was fine all along.
  EXPECT_EQ(server.GetStats().createSession, 1);
}

TEST_F(ClientTest, SlowConsumerLosesNotificationsAndIsTold) {
  auto settings = Settings();
  settings.notificationQueueCapacity = 2;
  Client client(settings);
  ASSERT_TRUE(client.Connect(Options()));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  std::vector<uint16_t> seen;
  std::mutex seenMu;
  auto sub = client.Subscribe({NodeId(1, 10u)}, SubscriptionSettings{},
                              [&](uint32_t, const DataChange& c) {
                                {
                                  std::lock_guard l(seenMu);
                                  seen.push_back(*c.value.value->Get<uint16_t>());
                                }
                                if (entered++ == 0) released.wait();
                              });
  ASSERT_TRUE(sub);
  const uint32_t sid = server.LastSubscriptionId();
  ASSERT_TRUE(WaitFor([&] { return server.GetStats().heldPublishes >= 1; }));
  ASSERT_TRUE(server.PublishDataChange(sid, {{101, Value(uint16_t{1})}}));
  ASSERT_TRUE(WaitFor([&] { return entered == 1; }));

  // The handler is stuck: two fit into the queue, two are dropped.
  ASSERT_TRUE(WaitFor([&] { return server.GetStats().heldPublishes >= 1; }));
  ASSERT_TRUE(server.PublishDataChange(sid, {{101, Value(uint16_t{2})},
                                             {101, Value(uint16_t{3})},
                                             {101, Value(uint16_t{4})},
                                             {101, Value(uint16_t{5})}}));
  ASSERT_TRUE(WaitFor([&] { return client.DroppedNotifications() == 2; }));
  release.set_value();
  ASSERT_TRUE(WaitFor([&] { return entered == 3; }));
  {
    std::lock_guard l(seenMu);
    EXPECT_EQ(seen, (std::vector<uint16_t>{1, 2, 3}));
  }
  std::lock_guard l(recorder.mu);
  ASSERT_EQ(recorder.errors.size(), 2u);
  EXPECT_NE(recorder.errors[0].find("slow consumer"), std::string::npos);
}

// One thread delivers every subscription's notifications, in the order the server sent them:
// a handler that takes long holds back the others'. Unsubscribe ends its own handler's calls only.
TEST_F(ClientTest, SubscriptionsShareOneDeliveringThreadAndUnsubscribeEndsOnlyItsOwn) {
  Client client(Settings());
  ASSERT_TRUE(client.Connect(Options()));
  std::mutex mu;
  std::vector<std::string> seen;
  std::set<std::string> threads;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto handler = [&](std::string name) {
    return [&, name](uint32_t, const DataChange& c) {
      const std::string what = name + std::to_string(*c.value.value->Get<uint16_t>());
      {
        std::lock_guard l(mu);
        seen.push_back(what);
        threads.insert(common::concurrency::ThreadName());
      }
      if (what == "a1") released.wait();
    };
  };
  auto a = client.Subscribe({NodeId(1, 10u)}, SubscriptionSettings{}, handler("a"));
  ASSERT_TRUE(a);
  const uint32_t sidA = server.LastSubscriptionId();
  auto b = client.Subscribe({NodeId(1, 11u)}, SubscriptionSettings{}, handler("b"));
  ASSERT_TRUE(b);
  const uint32_t sidB = server.LastSubscriptionId();
  const auto count = [&] {
    std::lock_guard l(mu);
    return seen.size();
  };
  const auto publish = [&](uint32_t sid, uint32_t handle, uint16_t v) {
    ASSERT_TRUE(WaitFor([&] { return server.GetStats().heldPublishes >= 1; }));
    ASSERT_TRUE(server.PublishDataChange(sid, {{handle, Value(v)}}));
  };
  publish(sidA, 101, 1);
  ASSERT_TRUE(WaitFor([&] { return count() == 1; }));
  publish(sidB, 102, 1);
  publish(sidA, 101, 2);
  publish(sidB, 102, 2);
  release.set_value();
  ASSERT_TRUE(WaitFor([&] { return count() == 4; }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b1", "a2", "b2"}));
    EXPECT_EQ(threads, (std::set<std::string>{"opcua-pub"}));
  }

  ASSERT_TRUE(client.Unsubscribe(a.value()));
  publish(sidB, 102, 3);
  ASSERT_TRUE(WaitFor([&] { return count() == 5; }));
  std::lock_guard l(mu);
  EXPECT_EQ(seen.back(), "b3");
  EXPECT_EQ(server.SubscriptionCount(), 1u);
}

// ---- notifications lost on the way, asked for again (Republish)

// The uint16 values delivered so far, in order.
std::vector<uint16_t> Values(Recorder& recorder) {
  std::lock_guard l(recorder.mu);
  std::vector<uint16_t> out;
  for (const auto& [sid, c] : recorder.changes) out.push_back(*c.value.value->Get<uint16_t>());
  return out;
}

std::vector<std::string> ErrorsWith(Recorder& recorder, const std::string& part) {
  std::lock_guard l(recorder.mu);
  std::vector<std::string> out;
  for (const auto& e : recorder.errors) {
    if (e.find(part) != std::string::npos) out.push_back(e);
  }
  return out;
}

TEST_F(ClientTest, NotificationsSentOverADeadChannelArriveInOrderAfterReactivation) {
  Client client(Settings());
  ASSERT_TRUE(client.Connect(Options()));
  ASSERT_TRUE(client.Subscribe({NodeId(1, 10u)}, SubscriptionSettings{}, recorder.Handler()));
  const uint32_t sid = server.LastSubscriptionId();
  ASSERT_TRUE(WaitFor([&] { return server.GetStats().heldPublishes >= 1; }));
  ASSERT_TRUE(server.PublishDataChange(sid, {{101, Value(uint16_t{1})}}));
  ASSERT_TRUE(WaitFor([&] { return recorder.Count() == 1; }));

  // Two messages go out over a channel that dies; the session survives it.
  server.LoseDataChange(sid, {{101, Value(uint16_t{2})}});
  server.LoseDataChange(sid, {{101, Value(uint16_t{3})}});
  server.DropConnections();
  ASSERT_TRUE(WaitFor([&] { return server.GetStats().activateSession == 2; }));
  ASSERT_TRUE(WaitFor([&] { return server.GetStats().heldPublishes >= 1; }));
  ASSERT_TRUE(server.PublishDataChange(sid, {{101, Value(uint16_t{4})}}));
  ASSERT_TRUE(WaitFor([&] { return recorder.Count() >= 4; }));
  // Once more, so that a late duplicate would have shown by now.
  ASSERT_TRUE(WaitFor([&] { return server.GetStats().heldPublishes >= 1; }));
  ASSERT_TRUE(server.PublishDataChange(sid, {{101, Value(uint16_t{5})}}));
  ASSERT_TRUE(WaitFor([&] { return recorder.Count() >= 5; }));
  EXPECT_EQ(Values(recorder), (std::vector<uint16_t>{1, 2, 3, 4, 5}));
  const auto stats = server.GetStats();
  EXPECT_EQ(stats.createSession, 1);
  EXPECT_THAT(stats.republished, ::testing::IsSupersetOf({2u, 3u}));
  EXPECT_THAT(stats.republished, ::testing::Each(::testing::Gt(1u)));
  // The messages asked for again are acknowledged like any other.
  ASSERT_TRUE(WaitFor([&] {
    std::set<uint32_t> acked;
    for (const auto& a : server.GetStats().acks) acked.insert(a.sequenceNumber);
    return acked.count(2) && acked.count(3);
  }));
  EXPECT_TRUE(ErrorsWith(recorder, "lost").empty());
}

TEST_F(ClientTest, GapsInTheSequenceNumbersAreFilledOrSkippedWithoutStalling) {
  struct Case {
    const char* name;
    // Before the next message that arrives: lost on the way ("lost"), or forgotten by the server
    // as well ("gone", which a "discard" makes of every lost one so far).
    std::vector<std::string> events;
    std::vector<uint16_t> values;  // delivered, in order
    std::vector<uint32_t> republished;
    size_t records;  // of messages given up
  };
  const Case cases[] = {
      {"one lost, kept by the server", {"lost"}, {1, 2, 3}, {2}, 0},
      {"three lost, kept by the server", {"lost", "lost", "lost"}, {1, 2, 3, 4, 5}, {2, 3, 4}, 0},
      {"two lost, no longer available", {"lost", "lost", "discard"}, {1, 4}, {2, 3}, 2},
      {"one gone, one kept", {"lost", "discard", "lost"}, {1, 3, 4}, {2, 3}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fresh;
    Recorder rec;
    auto settings = Settings();
    settings.onSubscriptionError = [&rec](uint32_t, const common::Error& e) {
      std::lock_guard l(rec.mu);
      rec.errors.push_back(e.Text());
    };
    Client client(settings);
    ConnectOptions o;
    o.endpointUrl = fresh.EndpointUrl();
    ASSERT_TRUE(client.Connect(o));
    ASSERT_TRUE(client.Subscribe({NodeId(1, 10u)}, SubscriptionSettings{}, rec.Handler()));
    const uint32_t sid = fresh.LastSubscriptionId();
    ASSERT_TRUE(WaitFor([&] { return fresh.GetStats().heldPublishes >= 1; }));
    ASSERT_TRUE(fresh.PublishDataChange(sid, {{101, Value(uint16_t{1})}}));
    ASSERT_TRUE(WaitFor([&] { return rec.Count() == 1; }));

    uint16_t next = 2;
    for (const auto& e : c.events) {
      if (e == "lost") fresh.LoseDataChange(sid, {{101, Value(uint16_t{next++})}});
      if (e == "discard") fresh.DiscardKept();
    }
    ASSERT_TRUE(WaitFor([&] { return fresh.GetStats().heldPublishes >= 1; }));
    ASSERT_TRUE(fresh.PublishDataChange(sid, {{101, Value(uint16_t{next})}}));
    ASSERT_TRUE(WaitFor([&] { return rec.Count() >= c.values.size(); }));
    // The next one still flows (nothing stalled) and nothing came twice.
    ASSERT_TRUE(WaitFor([&] { return fresh.GetStats().heldPublishes >= 1; }));
    ASSERT_TRUE(fresh.PublishDataChange(sid, {{101, Value(uint16_t{100})}}));
    ASSERT_TRUE(WaitFor([&] { return rec.Count() >= c.values.size() + 1; }));
    auto expected = c.values;
    expected.push_back(100);
    EXPECT_EQ(Values(rec), expected);
    EXPECT_EQ(fresh.GetStats().republished, c.republished);
    const auto records = ErrorsWith(rec, "is lost");
    EXPECT_EQ(records.size(), c.records);
    for (const auto& r : records) EXPECT_NE(r.find("BadMessageNotAvailable"), std::string::npos);
    client.Close();
  }
}

TEST_F(ClientTest, MonitoredItemRefusedAfterANewSessionIsRetriedUntilItTakes) {
  auto settings = Settings();
  std::vector<std::string> notices;
  settings.onSubscriptionNotice = [&](uint32_t, const std::string& notice) {
    std::lock_guard l(recorder.mu);
    notices.push_back(notice);
  };
  Client client(settings);
  ASSERT_TRUE(client.Connect(Options()));
  ASSERT_TRUE(client.Subscribe({NodeId(1, 10u)}, SubscriptionSettings{}, recorder.Handler()));

  // The server restarts without the node for a while.
  server.SetMissingNamespace(1);
  server.ForgetSessions();
  server.DropConnections();
  ASSERT_TRUE(WaitFor([&] { return server.GetStats().createSession == 2; }));
  // Tried again at every reconnect interval (100 ms here), reported once.
  ASSERT_TRUE(WaitFor([&] { return server.GetStats().createMonitoredItems >= 5; }, 5s));
  EXPECT_EQ(client.State(), ConnectionState::Connected);
  // A failed attempt leaves no subscription behind (one exists only while an attempt runs).
  EXPECT_TRUE(WaitFor([&] { return server.SubscriptionCount() == 0u; }));
  {
    std::lock_guard l(recorder.mu);
    ASSERT_EQ(recorder.errors.size(), 1u);
    EXPECT_NE(recorder.errors[0].find("ns=1;i=10"), std::string::npos);
    EXPECT_NE(recorder.errors[0].find("BadNodeIdUnknown"), std::string::npos);
    EXPECT_TRUE(notices.empty());
  }

  // The node is back: the next attempt takes, once, and changes flow again.
  server.SetMissingNamespace(2);
  ASSERT_TRUE(WaitFor([&] { return server.SubscriptionCount() == 1; }));
  const uint32_t sid = server.LastSubscriptionId();
  ASSERT_TRUE(WaitFor([&] { return server.GetStats().heldPublishes >= 1; }));
  ASSERT_TRUE(server.PublishDataChange(sid, {{101, Value(uint16_t{9})}}));
  ASSERT_TRUE(WaitFor([&] { return recorder.Count() == 1; }));
  EXPECT_EQ(recorder.At(0).first, sid);
  // Made once: no second subscription beside it.
  EXPECT_EQ(server.SubscriptionCount(), 1u);
  std::lock_guard l(recorder.mu);
  EXPECT_EQ(recorder.errors.size(), 1u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("ns=1;i=10"), std::string::npos);
}

TEST_F(ClientTest, CloseEndsTheSessionAndEveryRequestAfterwardsFails) {
  Client client(Settings());
  ASSERT_TRUE(client.Connect(Options()));
  ASSERT_TRUE(client.Subscribe({NodeId(1, 10u)}, SubscriptionSettings{}, recorder.Handler()));
  client.Close();
  EXPECT_EQ(server.GetStats().closeSession, 1);
  EXPECT_EQ(client.State(), ConnectionState::Disconnected);
  EXPECT_FALSE(client.Read(NodeId(1, 10u)));
  // And it can connect again.
  ASSERT_TRUE(client.Connect(Options()));
  EXPECT_EQ(server.GetStats().createSession, 2);
}

TEST_F(ClientTest, CloseRacingConnectAndCloseRacingCloseAreSafe) {
  // A listener that never accepts: the connection is made in the kernel's backlog and the Hello
  // is never answered, so Connect is surely under way when Close comes.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor mute(io, {boost::asio::ip::address_v4::loopback(), 0});
  const std::string muteUrl = "opc.tcp://127.0.0.1:" + std::to_string(mute.local_endpoint().port());

  struct Case {
    const char* name;
    bool mutePeer;  // else the fake server, with Close at any moment of Connect
  };
  for (const Case& c : {Case{"mute peer", true}, Case{"answering server", false}}) {
    SCOPED_TRACE(c.name);
    auto settings = Settings();
    // Far longer than the test: only Close can end the mute peer's Connect.
    settings.timings.requestTimeout = 60s;
    Client client(settings);
    ConnectOptions o = Options();
    if (c.mutePeer) o.endpointUrl = muteUrl;
    auto connected = std::async(std::launch::async, [&] { return client.Connect(o); });
    if (c.mutePeer) {
      ASSERT_TRUE(WaitFor([&] { return client.State() == ConnectionState::Connecting; }));
    }
    auto otherClose = std::async(std::launch::async, [&] { client.Close(); });
    client.Close();
    otherClose.get();
    auto r = connected.get();
    if (c.mutePeer) {
      ASSERT_FALSE(r);
      EXPECT_NE(StatusOf(r.error()), status::BadTimeout) << r.error();
    }
    // Close returned after Connect had begun: nothing is left connected. A Connect that had
    // succeeded before Close came is closed by it, too.
    if (!c.mutePeer) client.Close();
    EXPECT_EQ(client.State(), ConnectionState::Disconnected);
    EXPECT_FALSE(client.Read(NodeId(1, 5u)));

    // The client is as good as new.
    ASSERT_TRUE(client.Connect(Options()));
    EXPECT_TRUE(client.Read(NodeId(1, 5u)));
    client.Close();
    client.Close();
    EXPECT_EQ(client.State(), ConnectionState::Disconnected);
  }
}

// Blocking callers write their requests from their own threads, side by side with the publish
// loop on the network thread: every caller gets the answer to its own request, also while the
// connection goes down and comes back under them.
TEST_F(ClientTest, ManyCallersAtOnceEachGetTheirOwnAnswerAlsoAcrossReconnections) {
  Client client(Settings());
  ASSERT_TRUE(client.Connect(Options()));
  constexpr int kCallers = 4;
  for (int i = 0; i < kCallers; ++i) {
    server.SetValue(NodeId(1, 20u + static_cast<uint32_t>(i)), Variant(int16_t(100 + i)));
  }
  auto sub = client.Subscribe({NodeId(1, 10u)}, SubscriptionSettings{}, recorder.Handler());
  ASSERT_TRUE(sub) << sub.error();
  ASSERT_TRUE(WaitFor([&] { return server.GetStats().heldPublishes >= 1; }));

  struct Outcome {
    int good = 0;
    int failed = 0;
    std::string wrong;  // a value or an error that should not be
  };
  std::atomic<bool> stop{false};
  // Each caller reads its own node until told to stop and answered 50 times at least (a caller
  // that started late may have spent most of its reads on the outages); after every tenth read it
  // has a data change published, so that Publish responses arrive between the callers' responses.
  auto caller = [&](int i) {
    Outcome o;
    const NodeId node(1, 20u + static_cast<uint32_t>(i));
    for (int n = 0; !stop || o.good < 50; ++n) {
      auto v = client.Read(node);
      if (!v) {
        ++o.failed;
        const auto st = StatusOf(v.error());
        if (!st || (*st != status::BadConnectionClosed && *st != status::BadServerNotConnected &&
                    *st != status::BadTimeout)) {
          o.wrong = v.error().Text();
          return o;
        }
        continue;
      }
      const auto* x = v.value().value->Get<int16_t>();
      if (x == nullptr || *x != 100 + i) {
        o.wrong = "another caller's value";
        return o;
      }
      ++o.good;
      if (n % 10 == 0)
        (void)server.PublishDataChange(server.LastSubscriptionId(), {{101, Value(uint16_t(n))}});
    }
    return o;
  };
  std::vector<std::future<Outcome>> callers;
  for (int i = 0; i < kCallers; ++i) callers.push_back(std::async(std::launch::async, caller, i));

  // Two outages while they read; the client reconnects on the same session each time.
  for (int outage = 0; outage < 2; ++outage) {
    ASSERT_TRUE(WaitFor([&] { return server.GetStats().reads >= 200 * (outage + 1); }));
    server.DropConnections();
    ASSERT_TRUE(WaitFor([&] { return server.GetStats().opens == outage + 2; }));
    ASSERT_TRUE(WaitFor([&] { return client.State() == ConnectionState::Connected; }));
  }
  stop = true;
  for (auto& f : callers) {
    auto o = f.get();
    EXPECT_EQ(o.wrong, "");
    EXPECT_GE(o.good, 50);
  }
  EXPECT_GT(recorder.Count(), 0u);
  // Every caller reads again on the connection now up.
  for (int i = 0; i < kCallers; ++i) {
    auto v = client.Read(NodeId(1, 20u + static_cast<uint32_t>(i)));
    ASSERT_TRUE(v) << v.error();
  }
}

// A caller that reads its own answer off the socket may find a Publish response in the same
// segment, ahead of it: that one still reaches the subscription, and the caller gets its value.
TEST_F(ClientTest, PublishResponseInTheSameSegmentAsACallersAnswerReachesTheSubscription) {
  Client client(Settings());
  ASSERT_TRUE(client.Connect(Options()));
  server.SetValue(NodeId(1, 20u), Variant(int16_t(7)));
  auto sub = client.Subscribe({NodeId(1, 10u)}, SubscriptionSettings{}, recorder.Handler());
  ASSERT_TRUE(sub) << sub.error();
  ASSERT_TRUE(WaitFor([&] { return server.GetStats().heldPublishes >= 1; }));

  server.PublishWithNextRead(server.LastSubscriptionId(), {{101, Value(uint16_t(5))}});
  auto v = client.Read(NodeId(1, 20u));
  ASSERT_TRUE(v) << v.error();
  ASSERT_NE(v.value().value->Get<int16_t>(), nullptr);
  EXPECT_EQ(*v.value().value->Get<int16_t>(), 7);
  ASSERT_TRUE(WaitFor([&] { return recorder.Count() == 1; }));
  ASSERT_NE(recorder.At(0).second.value.value->Get<uint16_t>(), nullptr);
  EXPECT_EQ(*recorder.At(0).second.value.value->Get<uint16_t>(), 5);
  // The next read finds the socket as the loop left it.
  EXPECT_TRUE(client.Read(NodeId(1, 20u)));
}

// ---- life signs for a watchdog

using common::concurrency::LifeSigns;

// Opens the handler's gate when the test ends, also early, so that the client can close.
struct OpenAtEnd {
  common::concurrency::Signal& gate;
  ~OpenAtEnd() { gate.Close(); }
};

// Who falls silent at `at`: the name, or empty.
std::string SilentAt(const LifeSigns& signs, common::SteadyClock::time_point at) {
  auto silent = signs.Silent(at);
  return silent ? silent->name : std::string();
}

// The delivering thread shows life for each call of a handler: waiting for notifications, however
// long, is none; a handler that does not return falls silent after the limit.
TEST_F(ClientTest, DeliveringThreadFallsSilentOnlyWhileAHandlerRunsPastItsLimit) {
  using common::SteadyClock;
  LifeSigns signs;
  auto settings = Settings();
  // The connector's limit is far beyond anything the test asks about.
  settings.lifeSigns = {&signs, 24h, 200ms};
  common::concurrency::Signal gate;
  std::atomic<int> calls{0};
  Client client(settings);
  OpenAtEnd open{gate};
  ASSERT_TRUE(client.Connect(Options()));
  auto sub =
      client.Subscribe({NodeId(1, 10u)}, SubscriptionSettings{}, [&](uint32_t, const DataChange&) {
        ++calls;
        gate.Wait();
      });
  ASSERT_TRUE(sub);
  // Subscribed and waiting: silent to nobody, an hour from now as much as now.
  EXPECT_EQ(SilentAt(signs, SteadyClock::now() + 1h), "");

  const uint32_t sid = server.LastSubscriptionId();
  ASSERT_TRUE(WaitFor([&] { return server.GetStats().heldPublishes >= 1; }));
  ASSERT_TRUE(server.PublishDataChange(sid, {{101, Value(uint16_t{1})}}));
  ASSERT_TRUE(WaitFor([&] { return calls == 1; }));
  ASSERT_TRUE(WaitFor([&] { return signs.Silent(SteadyClock::now()).has_value(); }));
  auto silent = signs.Silent(SteadyClock::now());
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->name, "opcua-pub");
  EXPECT_EQ(silent->limit, 200ms);
  EXPECT_GT(silent->since, 200ms);

  // Returned: waiting again.
  gate.Close();
  EXPECT_TRUE(WaitFor([&] { return SilentAt(signs, SteadyClock::now() + 1h).empty(); }));
}

// The connector shows life for each step it takes: a client never connected, or connected and
// waiting for the socket, is silent to nobody; a step that does not end (here a state handler
// that blocks, as it must not) falls silent after the limit.
TEST_F(ClientTest, ConnectorFallsSilentOnlyWhileAStepRunsPastItsLimit) {
  using common::SteadyClock;
  LifeSigns signs;
  auto settings = Settings();
  settings.lifeSigns = {&signs, 200ms, 24h};
  common::concurrency::Signal gate;
  std::atomic<bool> stall{false};
  std::atomic<int> stalled{0};
  settings.onStateChange = [&](ConnectionState state, const common::Error*) {
    if (!stall || state != ConnectionState::Reconnecting) return;
    ++stalled;
    gate.Wait();
  };
  Client client(settings);
  OpenAtEnd open{gate};
  // Any step under way is silent an hour from now, so this holds only between steps: while the
  // connector waits, which is nearly always.
  const auto waiting = [&] { return SilentAt(signs, SteadyClock::now() + 1h).empty(); };
  EXPECT_TRUE(WaitFor(waiting));
  ASSERT_TRUE(client.Connect(Options()));
  ASSERT_TRUE(client.Subscribe({NodeId(1, 10u)}, SubscriptionSettings{}, recorder.Handler()));
  ASSERT_TRUE(WaitFor([&] { return server.GetStats().heldPublishes >= 1; }));
  EXPECT_TRUE(WaitFor(waiting));

  stall = true;
  server.SendError(status::BadTcpInternalError, "boom");
  ASSERT_TRUE(WaitFor([&] { return stalled == 1; }));
  ASSERT_TRUE(WaitFor([&] { return SilentAt(signs, SteadyClock::now()) == "opcua-reconn"; }));
  EXPECT_EQ(client.State(), ConnectionState::Reconnecting);

  gate.Close();
  ASSERT_TRUE(WaitFor([&] { return client.State() == ConnectionState::Connected; }));
  EXPECT_TRUE(WaitFor(waiting));
}

TEST_F(ClientTest, CallWaitingWhenTheLoopStopsFails) {
  common::concurrency::Loop loop("test-loop");
  auto settings = Settings();
  settings.timings.requestTimeout = 60s;  // far longer than the test: the stop must end the wait
  Client client(loop, settings);
  ASSERT_TRUE(client.Connect(Options()));
  server.SetSilent(true);
  auto read = std::async(std::launch::async, [&] { return client.Read(NodeId(1, 5u)); });
  ASSERT_TRUE(WaitFor([&] { return server.GetStats().unanswered == 1; }));

  loop.Stop();
  auto r = read.get();
  ASSERT_FALSE(r);
  EXPECT_NE(StatusOf(r.error()), status::BadTimeout) << r.error();
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("stopped")) << r.error();
  // Later calls fail at once, and the client still closes and goes.
  EXPECT_FALSE(client.Read(NodeId(1, 5u)));
  client.Close();
}

}  // namespace
}  // namespace opcua
