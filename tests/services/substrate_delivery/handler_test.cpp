/*
 * Exercises the handler's building blocks one by one: polling a status node until a final answer,
 * wording a gate's state, looking up a request parameter, building service errors and inventing
 * answers for test mode. Polling runs against a FakePlc that serves scripted reads and records
 * every read and wait, so the tests can check how often the loop polls and pauses as well as what
 * it returns. The test-mode state takes its number source from the test, which keeps its draws
 * repeatable.
 */
#include "services/substrate_delivery/handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "support/fake_plc.hpp"
#include "support/recording_logger.hpp"

namespace substrate_delivery {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ServiceErrorTest, TextFormAndDetail) {
  common::Error e = ServiceError(9001, "read failure");
  EXPECT_EQ(e.Text(), "Code: 9001, \nMessage: read failure");
  const Error* detail = e.As<Error>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Code, 9001);
  EXPECT_EQ(detail->Message, "read failure");
  EXPECT_FALSE(detail->Raw.has_value());
}

// The reads are served in order; with an empty list the node's own value, 10, is read each time.
// An empty errCode means that no error is expected, in which case errMessage is not compared.
struct ListenCase {
  std::string name;
  std::vector<common::Result<plc::Value>> reads;
  std::uint16_t status;
  std::optional<int> errCode;
  std::string errMessage;
  int readCount;
  int waitCount;
};

class ListenTest : public ::testing::TestWithParam<ListenCase> {};

// A pause follows each read that is not final, the last one included: a 90 at the fifth read costs
// 4 waits, but five reads without a final answer cost 5. Giving up returns the last status as the
// error code too, so a node stuck in 20 yields 20 and 20. A failed or wrongly typed read ends the
// loop at once with status 9999 and error 9001.
TEST_P(ListenTest, WaitsForFinalAnswer) {
  const ListenCase& c = GetParam();
  testsupport::FakePlc plc;
  plc.Set("rs", std::uint16_t{10});
  plc.Answer("rs", c.reads);
  testsupport::RecordingLogger log;
  auto answer = listenStatusResponse(plc, "rs", PollTimings{}, plc.Sleeper(), log.log);

  EXPECT_EQ(answer.Status, c.status);
  ASSERT_EQ(answer.Err.has_value(), c.errCode.has_value());
  if (c.errCode) {
    EXPECT_EQ(answer.Err->Code, *c.errCode);
    EXPECT_EQ(answer.Err->Message, c.errMessage);
  }
  int reads = 0, waits = 0;
  for (const auto& op : plc.Ops()) {
    if (op == "read rs") ++reads;
    if (op == "wait 1000ms") ++waits;
  }
  EXPECT_EQ(reads, c.readCount);
  EXPECT_EQ(waits, c.waitCount);
  // The totals must match, so the loop did nothing else: no write and no wait of another length.
  EXPECT_EQ(plc.Ops().size(), static_cast<std::size_t>(reads + waits));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ListenTest,
    ::testing::Values(
        ListenCase{"DoneAtFirstRead", {std::uint16_t{30}}, 30, std::nullopt, "", 1, 0},
        ListenCase{"NeverLeaves10", {}, 10, 10, "control system did not respond", 5, 5},
        ListenCase{"StuckIn20",
                   {std::uint16_t{20}, std::uint16_t{20}, std::uint16_t{20}, std::uint16_t{20},
                    std::uint16_t{20}},
                   20,
                   20,
                   "control system did not respond",
                   5,
                   5},
        ListenCase{"Answers21AtThirdRead",
                   {std::uint16_t{10}, std::uint16_t{20}, std::uint16_t{21}},
                   21,
                   std::nullopt,
                   "",
                   3,
                   2},
        ListenCase{"Answers90AtFifthRead",
                   {std::uint16_t{10}, std::uint16_t{10}, std::uint16_t{20}, std::uint16_t{20},
                    std::uint16_t{90}},
                   90,
                   std::nullopt,
                   "",
                   5,
                   4},
        ListenCase{"ReadFailsAtOnce",
                   {std::uint16_t{20}, common::Error("BadCommunicationError")},
                   9999,
                   9001,
                   "read failure",
                   2,
                   1},
        ListenCase{"WrongDataType", {std::int16_t{30}}, 9999, 9001, "read failure", 1, 0}),
    [](const auto& info) { return info.param.name; });

TEST(ListenTest, WrongDataTypeIsNamedInAWarning) {
  testsupport::FakePlc plc;
  plc.Set("rs", 30.5f);
  testsupport::RecordingLogger log;
  auto answer = listenStatusResponse(plc, "rs", PollTimings{}, plc.Sleeper(), log.log);
  EXPECT_EQ(answer.Status, 9999);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0], HasSubstr("level=warning"));
  EXPECT_THAT(log.Lines()[0], HasSubstr("Float"));
  EXPECT_THAT(log.Lines()[0], HasSubstr("node=rs"));
}

// Code 40 means rejected for type 0 and type 7 alike, whereas codes 20 and 30 need type 0 or 40 to
// name a state; type 7 with either is unknown.
TEST(GateStateMessageTest, FirstMatchingRowWins) {
  struct Case {
    std::int16_t type;
    std::uint16_t code;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{0, 0, "gateIsClosed"},
                                         {0, 30, "gateIsClosed"},
                                         {40, 0, "gateIsOpen"},
                                         {40, 30, "gateIsOpen"},
                                         {0, 20, "gateIsClosing"},
                                         {40, 20, "gateIsOpening"},
                                         {0, 40, "gateRequestRejected"},
                                         {7, 40, "gateRequestRejected"},
                                         {40, 90, "noGatesAvailable"},
                                         {7, 30, "gateStateUnknown"},
                                         {7, 20, "gateStateUnknown"},
                                         {0, 10, "gateStateUnknown"}}) {
    EXPECT_EQ(getGateStateMessage(c.type, c.code), c.text) << c.type << " " << c.code;
  }
}

// A duplicate key yields its first value, so "a" gives "1" and not "3". Keys are case-sensitive:
// "A" is not found.
TEST(GetValueTest, FirstOfTheKeyOrKeyNotFound) {
  std::vector<Parameter> params{{"a", "1"}, {"b", "2"}, {"a", "3"}};
  EXPECT_EQ(getValue("a", params).value(), "1");
  EXPECT_EQ(getValue("b", params).value(), "2");
  auto missing = getValue("A", params);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "key not found");
  // The error carries no service error detail, so code that looks for a numeric code through As
  // gets a null pointer here.
  EXPECT_EQ(missing.error().As<Error>(), nullptr);
}

TEST(TestModeStateTest, UpdateStatusNeverRepeatsTheLastCode) {
  // The source returns 42 every time, yet the 200 updates below still have to visit all four
  // codes.
  TestModeState state([] { return std::uint64_t{42}; });
  state.SetGateState(GateStatus{20, 40, 3, "gateIsOpen"});
  std::set<int> seen;
  int last = 0;
  for (int i = 0; i < 200; ++i) {
    GateStatus s = state.updateStatus();
    EXPECT_NE(s.Code, last);
    EXPECT_THAT((std::vector<int>{10, 20, 30, 40}), ::testing::Contains(s.Code));
    // An update changes only the code and the message derived from it; the request type and gate
    // set before the loop must survive.
    EXPECT_EQ(s.RequestType, 40);
    EXPECT_EQ(s.Gate, 3);
    EXPECT_EQ(s.Message, getGateStateMessage(40, static_cast<std::uint16_t>(s.Code)));
    EXPECT_EQ(state.GetGateState(), s);
    seen.insert(s.Code);
    last = s.Code;
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST(TestModeStateTest, FakeStorageAnswersStayInTheirRanges) {
  std::uint64_t seed = 0;
  TestModeState state([&] { return ++seed; });
  std::set<int> typeIds;
  for (int i = 0; i < 200; ++i) {
    int id = state.getFakeStorageTypeId();
    EXPECT_GE(id, 1);
    EXPECT_LE(id, 4);
    typeIds.insert(id);
    // The argument is the threshold that chooses between the two ranges: 1.0 always gives 1 to 80
    // and 0.0 always gives 81 to 100, so the ranges meet without overlapping.
    int low = state.getFakeStorageLevel(1.0);  // every draw is below the threshold
    EXPECT_GE(low, 1);
    EXPECT_LE(low, 80);
    int high = state.getFakeStorageLevel(0.0);  // none is
    EXPECT_GE(high, 81);
    EXPECT_LE(high, 100);
  }
  EXPECT_EQ(typeIds.size(), 4u);
}

}  // namespace
}  // namespace substrate_delivery
