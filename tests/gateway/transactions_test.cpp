// The transaction bridge against a fake PLC and a scripted endpoint: which statuses the PLC sees,
// in which order, what goes to the control centre and what is logged.

#include "gateway/transactions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "gateway/fakes.hpp"
#include "support/fake_plc.hpp"
#include "support/recording_logger.hpp"

namespace {

using gwtest::FakeGateway;
using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::FakePlc;
using testsupport::PlcWrite;
namespace core = tarvo::v10::core;
namespace types = tarvo::v10::types;

// Builds a confirmation whose tag info holds only a status. The bridge logs tag info as expiry
// date, parent tag, status, so these confirmations show up as "{<nil>  Accepted}", with two spaces
// where the parent would stand.
template <class Conf>
std::shared_ptr<Conf> withStatus(const std::string& status) {
  auto c = std::make_shared<Conf>();
  c->IdTagInfo = types::IdTagInfo{std::nullopt, "", status};
  return c;
}

// Picks the writes to one node out of everything the bridge wrote, in order. std::get throws on
// any alternative but UInt16, so a status written with another type fails the test too.
std::vector<std::uint16_t> statuses(const FakePlc& plc, const std::string& node) {
  std::vector<std::uint16_t> out;
  for (auto& w : plc.WritesTo(node)) out.push_back(std::get<std::uint16_t>(w.value));
  return out;
}

// Finds a part of a message at exactly one level. It says nothing about how often or in which
// order messages came; tests that care about that compare Messages() themselves.
bool logged(const testsupport::RecordingLogger& log, utils::Level level, const std::string& part) {
  for (auto& m : log.Messages(level)) {
    if (m.find(part) != std::string::npos) return true;
  }
  return false;
}

// Wires a bridge to a fake endpoint, a fake PLC and a recording logger. A test puts values into
// the PLC's request nodes, scripts the endpoint's answer, calls ServeRequest and then looks at the
// writes, the sent requests and the log. The table tests build a fresh set per case, so that
// writes and messages of one case cannot count for the next.
class BridgeTest : public testing::Test {
 protected:
  BridgeTest() : nodes(configs::DefaultConfig()), bridge{gateway, plc, nodes, log.log} {}

  const configs::Authorization& auth() const { return nodes.AuthorizationNode; }
  const configs::StartTransaction& sta() const { return nodes.StartTransactionNode; }
  const configs::StopTransaction& sto() const { return nodes.StopTransactionNode; }

  // Fills the input nodes only; nothing happens until the test calls ServeRequest. The types
  // matter as much as the values: a slot that is not Int32, for one, is rejected.
  void startRequest(const std::string& idTag, std::int32_t slot, std::uint32_t meter) {
    plc.Set(sta().IdTag, idTag);
    plc.Set(sta().DeviceId, slot);
    plc.Set(sta().MeterStart, meter);
  }
  // Takes the meter before the transaction id. Both are integers that convert into each other
  // silently, so swapped arguments would still compile.
  void stopRequest(const std::string& idTag, std::uint32_t meter, std::int32_t transaction) {
    plc.Set(sto().IdTag, idTag);
    plc.Set(sto().MeterStop, meter);
    plc.Set(sto().TransactionId, transaction);
  }

  // The members down to the node map come before the bridge because it is built from them, and
  // members are initialised in the order of declaration, not in that of the constructor's list.
  FakeGateway gateway;
  FakePlc plc;
  testsupport::RecordingLogger log{utils::Level::Debug};
  configs::SubstrateDeliveryServiceConfig nodes;
  gateway::Bridge bridge;
};

// Runs one authorization per row. The PLC sees 20 once a request goes out, then 30 for an accepted
// tag or 40 for anything else; a tag that cannot be used gives 40 alone, without a 20 before it.
TEST_F(BridgeTest, AuthorizationOutcomes) {
  struct Case {
    std::string name;
    std::optional<plc::Value> idTag;  // none: the node cannot be read
    std::function<tarvo::v10::endpoint::Confirmation<core::AuthorizeConfirmation>()> answer;
    // The whole sequence of statuses, so an extra or missing write fails the case.
    std::vector<std::uint16_t> written;
    // Whether the endpoint was asked at all. It is true for the failing request as well: the fake
    // records the attempt, whatever the answer.
    bool sent;
    utils::Level level;
    std::string record;
  };
  // The inner lambda holds its own copy of the status, since the parameter is gone by the time the
  // bridge asks. Each call makes a new confirmation.
  const auto answerWith = [](std::string s) {
    return [s] {
      return tarvo::v10::endpoint::Confirmation<core::AuthorizeConfirmation>(
          withStatus<core::AuthorizeConfirmation>(s));
    };
  };
  const std::vector<Case> cases = {
      {"accepted",
       std::string("04A2B3C4"),
       answerWith("Accepted"),
       {20, 30},
       true,
       utils::Level::Info,
       "Authorization-Confirmation: {<nil>  Accepted}"},
      {"blocked",
       std::string("04A2B3C4"),
       answerWith("Blocked"),
       {20, 40},
       true,
       utils::Level::Info,
       "Authorization-Confirmation: {<nil>  Blocked}"},
      {"accepted with expiry date and parent",
       std::string("04A2B3C4"),
       [] {
         // With all three fields set, the record shows their order: expiry date, parent tag,
         // status.
         auto c = withStatus<core::AuthorizeConfirmation>("Accepted");
         c->IdTagInfo->ExpiryDate = types::ParseDateTime("2030-01-02T03:04:05Z").value();
         c->IdTagInfo->ParentIdTag = "FLEET-7";
         return tarvo::v10::endpoint::Confirmation<core::AuthorizeConfirmation>(c);
       },
       {20, 30},
       true,
       utils::Level::Info,
       "Authorization-Confirmation: {2030-01-02T03:04:05Z FLEET-7 Accepted}"},
      {"empty idTag",
       std::string(""),
       answerWith("Accepted"),
       {40},
       false,
       utils::Level::Warning,
       "idTag is empty"},
      {"unreadable idTag",
       std::nullopt,
       answerWith("Accepted"),
       {40},
       false,
       utils::Level::Error,
       "Error reading idTag: BadNodeIdUnknown"},
      {"idTag of another type",
       std::int32_t{7},
       answerWith("Accepted"),
       {40},
       false,
       utils::Level::Warning,
       "holds Int32, expected String"},
      {"request fails",
       std::string("04A2B3C4"),
       [] {
         // A confirmation made from an error instead of a message stands for a request that got no
         // answer. It ends in 40 like a refusal, but is logged as an error.
         return tarvo::v10::endpoint::Confirmation<core::AuthorizeConfirmation>(
             common::Error("tarvoj client is not started, couldn't send request"));
       },
       {20, 40},
       true,
       utils::Level::Error,
       "Error authorizing: tarvoj client is not started, couldn't send request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    FakePlc p;
    testsupport::RecordingLogger l{utils::Level::Debug};
    gateway::Bridge b{gw, p, nodes, l.log};
    // Without a value the node does not exist in the fake, and reading it gives BadNodeIdUnknown.
    if (c.idTag) p.Set(auth().IdTag, *c.idTag);
    // Scripted for the unusable tags too, with Accepted: a bridge that asked regardless would
    // write 20 and 30 and be caught by the checks below.
    gw.authorize = c.answer;
    (void)gateway::ServeRequest(b, gateway::RequestKind::Authorization);
    EXPECT_EQ(statuses(p, auth().RequestStatus), c.written);
    EXPECT_EQ(gw.Sent("Authorize").size(), c.sent ? 1u : 0u);
    EXPECT_TRUE(logged(l, c.level, c.record)) << testing::PrintToString(l.Messages());
  }
}

// Follows one start from the PLC to the endpoint and back. Slot 2 selects the station's node, the
// 7 read there becomes the device id of the request, and the id 1234 from the answer is written
// between 20 and 30, so a PLC that acts on 30 finds it in place.
TEST_F(BridgeTest, AcceptedStartWritesTheTransactionIdBeforeThirty) {
  startRequest("04A2B3C4", 2, 1000);
  // Default node map: no station map, so the template names station 2's node.
  plc.Set(R"(ns=4;s="fillingStation2Data"."pumpingSource")", std::uint16_t{7});
  gateway.startTransaction = [] {
    auto c = withStatus<core::StartTransactionConfirmation>("Accepted");
    c->TransactionId = 1234;
    return tarvo::v10::endpoint::Confirmation<core::StartTransactionConfirmation>(c);
  };
  (void)gateway::ServeRequest(bridge, gateway::RequestKind::Start);

  // Compares the writes to all nodes, not just the status node, so these three are the only ones.
  // Values placed with Set, such as the request itself, do not count as writes.
  EXPECT_THAT(plc.Writes(), ElementsAre(PlcWrite{sta().RequestStatus, std::uint16_t{20}},
                                        PlcWrite{sta().TransactionId, std::int32_t{1234}},
                                        PlcWrite{sta().RequestStatus, std::uint16_t{30}}));
  auto sent = gateway.Sent("StartTransaction");
  // Must hold before the element is used. The cast below is unchecked and relies on the filter by
  // message name.
  ASSERT_EQ(sent.size(), 1u);
  auto& r = static_cast<core::StartTransactionRequest&>(*sent[0].request);
  // The pumping source, not the slot: a bridge that passed the slot on would send 2.
  EXPECT_EQ(r.DeviceId, 7);
  EXPECT_EQ(r.IdTag, "04A2B3C4");
  EXPECT_EQ(r.MeterStart, 1000);
  // Stops the test here if the timestamp is absent, as the next check dereferences it.
  ASSERT_TRUE(r.Timestamp);
  // The bridge stamps the request itself. The distance is taken as an absolute value, so a time in
  // the future fails as well, and five seconds leave room for a slow machine.
  EXPECT_LT(std::chrono::abs(r.Timestamp->TimePoint() - std::chrono::system_clock::now()),
            std::chrono::seconds(5));
  EXPECT_TRUE(logged(log, utils::Level::Info,
                     "Sending Start-Transaction-Request: idTag: -04A2B3C4, DeviceId:7 (from "
                     "pumpingSource, slot=2)"));
  EXPECT_TRUE(logged(log, utils::Level::Info,
                     "Transaction-Confirmation: {<nil>  Accepted} Transaction-Id: 1234"));
}

// Each row spoils one thing about an otherwise valid start with slot 2 and meter 1000. The
// statuses tell how far it got: 40 alone means it was rejected before the endpoint was asked, 20
// and 40 that the request went out and failed or was refused.
TEST_F(BridgeTest, StartRejections) {
  // What the default template yields for slot 2.
  const std::string station2 = R"(ns=4;s="fillingStation2Data"."pumpingSource")";
  struct Case {
    std::string name;
    // Runs after the valid request is in place and can overwrite any part of it, or change the
    // node map.
    std::function<void(FakePlc&, configs::SubstrateDeliveryServiceConfig&)> setUp;
    std::function<tarvo::v10::endpoint::Confirmation<core::StartTransactionConfirmation>()> answer;
    std::vector<std::uint16_t> written;
    std::vector<std::string> warnings;  // in order
  };
  // The answer for rows that must not reach the endpoint. If one did, the additional 20 would show
  // in the statuses.
  const auto accepted = [] {
    return tarvo::v10::endpoint::Confirmation<core::StartTransactionConfirmation>(
        withStatus<core::StartTransactionConfirmation>("Accepted"));
  };
  const std::vector<Case> cases = {
      {"pumping source missing",
       [](FakePlc&, auto&) {},
       accepted,
       {40},
       {"Error reading pumpingSource from node " + station2 + ": BadNodeIdUnknown",
        "StartTransaction rejected: no pumpingSource available for slot=2"}},
      {"pumping source Float",
       [&](FakePlc& p, auto&) { p.Set(station2, 7.0f); },
       accepted,
       {40},
       {"Unsupported pumpingSource type from node " + station2 + ": Float",
        "StartTransaction rejected: no pumpingSource available for slot=2"}},
      {"station map without the station: template not tried",
       [&](FakePlc& p, configs::SubstrateDeliveryServiceConfig& n) {
         // The template's node holds a usable 7, so falling back to it would make the start
         // succeed. A map that has entries but lacks the station must end the search instead.
         p.Set(station2, std::uint16_t{7});
         n.PumpingSourcesByFillingstation = std::map<std::int64_t, std::string>{{1, "ns=4;i=1"}};
       },
       accepted,
       {40},
       {"StartTransaction rejected: no pumpingSource available for slot=2"}},
      {"pumping source 0 fails validation",
       [&](FakePlc& p, auto&) { p.Set(station2, std::uint16_t{0}); },
       [] {
         // Zero is read without complaint and the request is sent, hence the 20. The fake plays
         // the endpoint whose validation turns it down, and the bridge reports that as a transport
         // error.
         return tarvo::v10::endpoint::Confirmation<core::StartTransactionConfirmation>(
             common::Error("Key: 'StartTransactionRequest.DeviceId' failed on the 'gt' tag"));
       },
       {20, 40},
       {"StartTransaction rejected: idTag=04A2B3C4 slot=2 pumpingSource=0 reason=transport error "
        "err=Key: 'StartTransactionRequest.DeviceId' failed on the 'gt' tag"}},
      {"blocked",
       [&](FakePlc& p, auto&) { p.Set(station2, std::uint16_t{7}); },
       [] {
         return tarvo::v10::endpoint::Confirmation<core::StartTransactionConfirmation>(
             withStatus<core::StartTransactionConfirmation>("Blocked"));
       },
       {20, 40},
       {"StartTransaction rejected: idTag=04A2B3C4 slot=2 pumpingSource=7 reason=Blocked"}},
      {"meter above the signed range",
       [&](FakePlc& p, auto&) {
         p.Set(station2, std::uint16_t{7});
         // One more than the largest Int32, 2147483647. The PLC's unsigned reading has to fit the
         // signed field of the request, so it is rejected rather than wrapped to a negative
         // number.
         p.Set(R"(ns=3;s="StartTransaction"."meterStart")", std::uint32_t{2147483648u});
       },
       accepted,
       {40},
       {"StartTransaction rejected: meter reading 2147483648 of node "
        "ns=3;s=\"StartTransaction\".\"meterStart\" is above 2147483647"}},
      {"slot of another type",
       [&](FakePlc& p, auto&) {
         p.Set(station2, std::uint16_t{7});
         // The number 2 would fit, but the slot's type is checked strictly and nothing is
         // converted.
         p.Set(R"(ns=3;s="StartTransaction"."deviceId")", std::uint16_t{2});
       },
       accepted,
       {40},
       {"StartTransaction rejected: node ns=3;s=\"StartTransaction\".\"deviceId\" holds UInt16, "
        "expected Int32"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    FakePlc p;
    testsupport::RecordingLogger l{utils::Level::Debug};
    // Each case gets a node map of its own, because the set-up may change it.
    auto n = configs::DefaultConfig();
    gateway::Bridge b{gw, p, n, l.log};
    p.Set(sta().IdTag, std::string("04A2B3C4"));
    p.Set(sta().DeviceId, std::int32_t{2});
    p.Set(sta().MeterStart, std::uint32_t{1000});
    // Changes the map after the bridge was built from it. The station map case therefore also
    // depends on the bridge seeing later changes to the configuration.
    c.setUp(p, n);
    gw.startTransaction = c.answer;
    (void)gateway::ServeRequest(b, gateway::RequestKind::Start);
    EXPECT_EQ(statuses(p, sta().RequestStatus), c.written);
    // No rejection may leave a transaction id behind in the PLC.
    EXPECT_TRUE(p.WritesTo(sta().TransactionId).empty());
    const auto warnings = l.Messages(utils::Level::Warning);
    // Equal lengths are required first, since the loop indexes both lists.
    ASSERT_EQ(warnings.size(), c.warnings.size()) << testing::PrintToString(warnings);
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      // Compares beginnings only, so a message may carry more detail after the expected text.
      EXPECT_THAT(warnings[i], testing::StartsWith(c.warnings[i]));
    }
  }
}

// Sends the same stop with four different answers. Only a status other than Accepted or a failed
// request leads to 40; an answer without tag info still counts as success.
TEST_F(BridgeTest, StopOutcomes) {
  struct Case {
    std::string name;
    std::function<tarvo::v10::endpoint::Confirmation<core::StopTransactionConfirmation>()> answer;
    std::vector<std::uint16_t> written;
    std::string record;  // the confirmation record; empty: none
  };
  using Conf = tarvo::v10::endpoint::Confirmation<core::StopTransactionConfirmation>;
  const std::vector<Case> cases = {
      {"accepted",
       [] { return Conf(withStatus<core::StopTransactionConfirmation>("Accepted")); },
       {20, 30},
       "StopTransaction-Confirmation: {<nil>  Accepted}"},
      {"blocked",
       [] { return Conf(withStatus<core::StopTransactionConfirmation>("Blocked")); },
       {20, 40},
       "StopTransaction-Confirmation: {<nil>  Blocked}"},
      // The stop is recorded even without a verdict on the id tag.
      {"no idTagInfo",
       [] { return Conf(std::make_shared<core::StopTransactionConfirmation>()); },
       {20, 30},
       "StopTransaction-Confirmation: <nil>"},
      {"request fails", [] { return Conf(common::Error("Request timed out")); }, {20, 40}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    FakePlc p;
    testsupport::RecordingLogger l{utils::Level::Debug};
    gateway::Bridge b{gw, p, nodes, l.log};
    p.Set(sto().IdTag, std::string("04A2B3C4"));
    p.Set(sto().MeterStop, std::uint32_t{1250});
    p.Set(sto().TransactionId, std::int32_t{99});
    gw.stopTransaction = c.answer;
    (void)gateway::ServeRequest(b, gateway::RequestKind::Stop);
    EXPECT_EQ(statuses(p, sto().RequestStatus), c.written);
    // Expected in every case, the failing one included, because the request is logged as it is
    // sent.
    EXPECT_TRUE(logged(l, utils::Level::Info,
                       "Sending StopTransaction-Request: idTag: xxxx-xxxx-xxxx-04A2B3C4, "
                       "TransactionID: 99"));
    // The failing request has no confirmation to look for; its own record is checked in the block
    // at the end.
    if (!c.record.empty()) {
      EXPECT_TRUE(logged(l, utils::Level::Info, c.record)) << testing::PrintToString(l.Messages());
    }
    auto sent = gw.Sent("StopTransaction");
    ASSERT_EQ(sent.size(), 1u);
    auto& r = static_cast<core::StopTransactionRequest&>(*sent[0].request);
    EXPECT_EQ(r.IdTag, "04A2B3C4");
    EXPECT_EQ(r.MeterStop, 1250);
    EXPECT_EQ(r.TransactionId, 99);
  }
  {
    SCOPED_TRACE("failure record");
    stopRequest("04A2B3C4", 1250, 99);
    // Uses the fixture's bridge, whose log no case above has touched. A failed stop is logged at
    // Info, unlike a failed authorization, which is an Error.
    gateway.stopTransaction = [] { return Conf(common::Error("Request timed out")); };
    (void)gateway::ServeRequest(bridge, gateway::RequestKind::Stop);
    EXPECT_TRUE(logged(log, utils::Level::Info, "StopTransaction failed: Request timed out"));
  }
}

// Makes two stops, each with one unusable value: first a meter reading of 4294967295, above the
// signed range, then a transaction id of the wrong type. Both give 40 without a 20, and the
// endpoint hears of neither.
TEST_F(BridgeTest, StopWithUnusableDataIsRejectedWithoutAsking) {
  stopRequest("04A2B3C4", std::numeric_limits<std::uint32_t>::max(), 99);
  (void)gateway::ServeRequest(bridge, gateway::RequestKind::Stop);
  // Replaces the type along with the value. 99 would fit an Int32, yet UInt32 is refused.
  plc.Set(sto().TransactionId, std::uint32_t{99});
  // A valid reading again, so that only the transaction id can be the reason for the second
  // rejection.
  plc.Set(sto().MeterStop, std::uint32_t{5});
  (void)gateway::ServeRequest(bridge, gateway::RequestKind::Stop);
  EXPECT_EQ(statuses(plc, sto().RequestStatus), (std::vector<std::uint16_t>{40, 40}));
  // Without a name this covers requests of every kind.
  EXPECT_TRUE(gateway.Sent().empty());
  EXPECT_THAT(log.Messages(utils::Level::Warning),
              ElementsAre(HasSubstr("meter reading 4294967295 of node"),
                          HasSubstr("\"transactionId\" holds UInt32, expected Int32")));
}

// Checks the order of the sources: an entry in the station map, then the template, then the fixed
// node.
TEST(ResolvePumpingSourceNode, PicksMapThenTemplateThenFixedNode) {
  configs::StartTransaction sta;
  sta.PumpingSource = "ns=4;s=fixed";
  sta.PumpingSourceTemplate = R"(ns=4;s="fillingStation%dData"."pumpingSource")";
  const configs::PumpingSourceMap none;
  // A map without entries behaves like no map at all and leaves the choice to the template.
  const configs::PumpingSourceMap empty = std::map<std::int64_t, std::string>{};
  const configs::PumpingSourceMap one = std::map<std::int64_t, std::string>{{1, "ns=4;i=11"}};

  EXPECT_EQ(gateway::resolvePumpingSourceNode(sta, one, 1), "ns=4;i=11");
  // The map has entries but none for station 2. The result is empty, with neither template nor
  // fixed node tried.
  EXPECT_EQ(gateway::resolvePumpingSourceNode(sta, one, 2), "");
  EXPECT_EQ(gateway::resolvePumpingSourceNode(sta, none, 2),
            R"(ns=4;s="fillingStation2Data"."pumpingSource")");
  EXPECT_EQ(gateway::resolvePumpingSourceNode(sta, empty, 12),
            R"(ns=4;s="fillingStation12Data"."pumpingSource")");
  // Text from the node map is never a format: other directives stay as they are.
  sta.PumpingSourceTemplate = "ns=4;s=%s{}%x.%d.%d";
  // Every %d becomes the slot, here 3 in both places, while %s, {} and %x pass through untouched.
  EXPECT_EQ(gateway::resolvePumpingSourceNode(sta, none, 3), "ns=4;s=%s{}%x.3.3");
  sta.PumpingSourceTemplate.clear();
  EXPECT_EQ(gateway::resolvePumpingSourceNode(sta, none, 3), "ns=4;s=fixed");
}

// Calls the reader directly, without a request around it. Signed and unsigned integers of 16 and
// 32 bits are taken; Int64 and strings are not, even when the number would fit, nor is a UInt32
// beyond the Int32 range.
TEST_F(BridgeTest, PumpingSourceTypes) {
  const std::string node = "ns=4;s=ps";
  nodes.StartTransactionNode.PumpingSource = node;
  // The template would take precedence over the fixed node, so it has to go for the node set above
  // to be read.
  nodes.StartTransactionNode.PumpingSourceTemplate.clear();
  struct Case {
    plc::Value value;
    std::optional<std::int32_t> want;
  };
  const std::vector<Case> cases = {
      {std::uint32_t{5}, 5},
      {std::uint16_t{6}, 6},
      {std::int32_t{7}, 7},
      {std::int16_t{8}, 8},
      {std::int64_t{9}, {}},
      {std::string("7"), {}},
      {std::uint32_t{4294967295u}, {}},
  };
  for (const auto& c : cases) {
    // Overwrites the same node each time, so a row that wrongly kept the previous value would show
    // up as a mismatch.
    plc.Set(node, c.value);
    EXPECT_EQ(gateway::readPumpingSource(bridge, nodes.StartTransactionNode,
                                         nodes.PumpingSourcesByFillingstation, 1),
              c.want)
        << plc::TypeName(c.value);
  }
}

}  // namespace
