/*
 * Runs the substrate delivery store against a fake PLC and compares the recorded node operations,
 * results, trace points and log lines with exact expectations. Requests by datapoint name go
 * through the facade, which checks and parses text parameters before it calls the store; tests of
 * PLC outcomes often call the store directly with numbers. A typical test queues answers for a
 * status node, sets the value nodes, makes one request and then looks at what was recorded. The
 * recorders live as long as the fixture, so loops that check one case at a time clear or count
 * what earlier cases left.
 */
#include "services/substrate_delivery/substrate_delivery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/substrate_delivery/fakes.hpp"
#include "services/substrate_delivery/results.hpp"
#include "support/fake_plc.hpp"
#include "support/recording_logger.hpp"

namespace substrate_delivery {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Reads = std::vector<common::Result<plc::Value>>;

// Builds a queue of successful reads that hold UInt16, the type the store expects of a status; the
// same number as Int32 counts as a read failure. The store takes one entry per poll, so {20, 30}
// means one answer in progress and then the final one.
Reads Statuses(std::vector<std::uint16_t> values) {
  Reads r;
  for (auto v : values) r.emplace_back(v);
  return r;
}

// The write call succeeds, but the server answers with a bad status code. The store ignores this
// for some writes and fails with 9003 for others.
common::Result<plc::StatusCode> BadStatus() {
  return plc::StatusCode{0x80730000u};
}
// The write call itself fails and there is no status code. In the cases of WriteSteps this ends
// the request, whichever write it hits.
common::Result<plc::StatusCode> Refused() {
  return common::Error("write refused");
}

class StoreTest : public ::testing::Test {
 protected:
  // Fills the context with pointers to the fixture's own members, so a store built from it must
  // not be used after the fixture is gone.
  StoreContext Context(bool testMode = false) {
    StoreContext c;
    c.nodes = svctest::ShortNodeMap();
    c.testMode = testMode;
    c.tracer = &tracer;
    c.testState = &testState;
    c.log = &log.log;
    c.reportError = [this](const common::Error& e) { reported.push_back(e.Text()); };
    // The PLC fake supplies the sleep, so waits appear in its operation list, in order with the
    // reads and writes, as "wait 500ms".
    c.sleep = plc.Sleeper();
    return c;
  }
  common::Result<ServiceValue> Request(std::string_view datapoint, std::vector<Parameter> params) {
    return facade.RequestValue(datapoint, params);
  }
  // Level and text must stand in the same line. The search covers all lines since the fixture was
  // built, so in a loop a match can come from an earlier case unless the text differs per case.
  bool Logged(std::string_view level, std::string_view text) const {
    for (const auto& l : log.Lines()) {
      if (l.find(fmt::format("level={}", level)) != std::string::npos &&
          l.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Declaration order matters here: members are built top to bottom, and the initializer of store
  // calls Context(), which uses plc, tracer, log and testState. The facade then needs the finished
  // store.
  testsupport::FakePlc plc;
  svctest::FakeTracer tracer;
  testsupport::RecordingLogger log{utils::Level::Debug};
  std::vector<std::string> reported;
  TestModeState testState{[] { return std::uint64_t{7}; }};
  SubstrateDeliveryStore store{plc, Context()};
  SubstrateDelivery facade{store};
};

// ParseParameter accepts decimal digits from 0 to 65535 and keeps the 16 bits as Int16: 32767
// stays, 32768 (0x8000) becomes -32768 and 65535 (0xFFFF) becomes -1. Signs, spaces, fractions and
// hex prefixes are syntax errors, while digits above 65535 are out of range, however long they
// are.
TEST(ParseParameterTest, UnsignedSixteenBitsAsInt16) {
  struct Case {
    std::string text;
    std::optional<std::int16_t> value;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"0", 0, ""},
           {"7", 7, ""},
           {"007", 7, ""},
           {"32767", 32767, ""},
           {"32768", -32768, ""},
           {"65535", -1, ""},
           {"65536", std::nullopt, R"(parsing "65536": value out of range)"},
           {"70000", std::nullopt, R"(parsing "70000": value out of range)"},
           {"99999999999999999999999", std::nullopt,
            R"(parsing "99999999999999999999999": value out of range)"},
           {"abc", std::nullopt, R"(parsing "abc": invalid syntax)"},
           {"", std::nullopt, R"(parsing "": invalid syntax)"},
           {"-1", std::nullopt, R"(parsing "-1": invalid syntax)"},
           {"+1", std::nullopt, R"(parsing "+1": invalid syntax)"},
           {" 1", std::nullopt, R"(parsing " 1": invalid syntax)"},
           {"1.5", std::nullopt, R"(parsing "1.5": invalid syntax)"},
           {"0x10", std::nullopt, R"(parsing "0x10": invalid syntax)"},
       }) {
    auto r = ParseParameter(c.text);
    if (c.value) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r.value(), *c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_EQ(r.error().As<Error>(), nullptr);
    }
  }
}

TEST_F(StoreTest, ParameterRulesNeverReachThePlc) {
  struct Case {
    std::string datapoint;
    std::vector<Parameter> params;
    std::optional<int> code;  // none: a plain error
    std::string text;
  };
  // Names are matched by case, so storagetypeid and Path are refused. Duplicates add to the count:
  // two storageTypeId entries give "Incorrect number of parameters". Text that does not parse
  // becomes 9005 with the parameter's name for storage-location only; storage-level,
  // manure-station and gate pass the plain parse error on.
  const std::vector<Case> cases{
      {"storage-location",
       {{"materialId", "7"}, {"storageTypeId", "2"}, {"x", "1"}},
       9005,
       "wrong parameter"},
      {"storage-location", {{"materialId", "7"}}, 9005, "wrong parameter"},
      {"storage-location",
       {{"material", "7"}, {"storageTypeId", "2"}},
       9005,
       "Parameter materialId not found"},
      {"storage-location",
       {{"materialId", "7"}, {"storagetypeid", "2"}},
       9005,
       "Parameter storageTypeId not found"},
      {"storage-location",
       {{"materialId", "abc"}, {"storageTypeId", "2"}},
       9005,
       "Wrong Parameter Type: materialId"},
      {"storage-location",
       {{"materialId", "7"}, {"storageTypeId", "65536"}},
       9005,
       "Wrong Parameter Type: storageTypeId"},
      {"storage-level", {}, 9005, "Incorrect number of parameters"},
      {"storage-level",
       {{"storageTypeId", "1"}, {"storageTypeId", "2"}},
       9005,
       "Incorrect number of parameters"},
      {"storage-level", {{"typeId", "2"}}, 9005, "Parameter storageTypeId not found"},
      {"storage-level",
       {{"storageTypeId", "70000"}},
       std::nullopt,
       R"(parsing "70000": value out of range)"},
      {"storage-level",
       {{"storageTypeId", "abc"}},
       std::nullopt,
       R"(parsing "abc": invalid syntax)"},
      {"manure-station", {{"requestType", "40"}}, 9005, "wrong parameter"},
      {"manure-station", {{"requestType", "40"}, {"location", "3"}}, 9005, "wrong parameter"},
      {"manure-station",
       {{"requestType", "open"}, {"storageLocationId", "3"}},
       std::nullopt,
       R"(parsing "open": invalid syntax)"},
      {"process-status", {}, 9005, "wrong parameter"},
      {"process-status", {{"Path", "gates"}}, 9005, "wrong parameter"},
      {"gate", {{"gateId", "1"}, {"requestType", "40"}}, 9005, "wrong parameter"},
      {"gate", {{"gateId", "1"}, {"requestType", "40"}, {"reasons", "0"}}, 9005, "wrong parameter"},
      {"gate",
       {{"gateId", "1"}, {"requestType", "40"}, {"reason", "-3"}},
       std::nullopt,
       R"(parsing "-3": invalid syntax)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.datapoint + " " + c.text);
    auto r = Request(c.datapoint, c.params);
    ASSERT_TRUE(ErrorOf(r).has_value());
    if (c.code) {
      ExpectServiceError(ErrorOf(r), *c.code, c.text);
    } else {
      EXPECT_EQ(ErrorOf(r)->As<Error>(), nullptr);
      EXPECT_EQ(ErrorOf(r)->Text(), c.text);
    }
  }
  EXPECT_THAT(plc.Ops(), IsEmpty());
  EXPECT_THAT(tracer.points, IsEmpty());
}

// The "RequestValue result" record stays printable on failure: the empty record of the kind.
TEST_F(StoreTest, AFailedRequestCarriesTheEmptyRecordOfItsKind) {
  // Empty parameter lists make all five services fail their parameter check, so the record holds
  // only defaults. In "{0  <nil>}" the two spaces surround the empty message; manure-station has
  // no record type and prints as "<nil>".
  const std::pair<std::string, std::string> cases[] = {
      {"storage-location", "{0  <nil>}"}, {"storage-level", "{0}"}, {"manure-station", "<nil>"},
      {"process-status", "{0 0 0 }"},     {"gate", "{ <nil>}"},
  };
  for (const auto& [datapoint, text] : cases) {
    SCOPED_TRACE(datapoint);
    auto r = Request(datapoint, {});
    ASSERT_FALSE(r);
    const ServiceValue* record = RecordOf(r.error());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(ToString(*record), text);
  }
}

// A name that no service matches is neither an error nor a value: the caller gets the monostate,
// and the parameters given with it are not complained about.
TEST_F(StoreTest, UnknownDatapointGivesNoValueAndNoError) {
  auto r = Request("weather", {{"storageTypeId", "2"}});
  EXPECT_FALSE(ErrorOf(r).has_value());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(ValueOf(r)));
  EXPECT_THAT(plc.Ops(), IsEmpty());
}

TEST_F(StoreTest, StorageLocationHandshake) {
  plc.Answer("loc.status", Statuses({20, 30}));
  plc.Set("loc.id", std::int16_t{12});
  auto r = Request("storage-location", {{"storageTypeId", "2"}, {"materialId", "7"}});

  ASSERT_FALSE(ErrorOf(r).has_value()) << ErrorOf(r)->Text();
  EXPECT_EQ(std::get<StorageLocation>(ValueOf(r)), (StorageLocation{12, "", std::nullopt}));
  // The status is first set to 0 with the checked write, then both parameters go out, and only
  // after the 500 ms wait is the request raised with 10. Status 20 causes a 1000 ms wait and
  // another read; 30 ends the poll, so loc.id is read and, one wait later, the status goes back to
  // 0.
  EXPECT_THAT(plc.Ops(),
              ElementsAre("check loc.status UInt16 0", "write loc.material Int16 7",
                          "write loc.type Int16 2", "wait 500ms", "write loc.status UInt16 10",
                          "read loc.status", "wait 1000ms", "read loc.status", "read loc.id",
                          "wait 1000ms", "write loc.status UInt16 0"));
  EXPECT_THAT(tracer.points, ElementsAre("GetStorageLocation materialId inbound 7 ",
                                         "GetStorageLocation storageTypeId inbound 2 ",
                                         "GetStorageLocation RequestStatus outbound 30 ",
                                         "GetStorageLocation storageLocationId outbound 12 "));
  EXPECT_TRUE(Logged("debug", "GetStorageLocation - inbound:  materialId: 7, storageTypeId: 2"));
  EXPECT_TRUE(Logged("debug", "GetStorageLocation - outbound:  deliveryStatus: 30"));
  EXPECT_TRUE(Logged("debug", "GetStorageLocation - outbound:  storageLocationId: 12"));
}

TEST_F(StoreTest, StorageLocationOutcomes) {
  struct Case {
    std::string name;
    Reads reads;
    std::optional<StorageLocation> value;  // none: expect the error
    int code;
    std::string message;
    bool readsLocation;
    bool resets;
  };
  // Status 90 is a success here: the location is still read, and a message and code 90 come with
  // it, where 30 leaves both empty. Five unfinished answers use up the poll, and the last one
  // decides the error: 20 is still in progress, 10 is no response. An unexpected 21 and a failed
  // status read also end as 10. A status of 0 is the one case that ends as 9001 without writing 0
  // back.
  const std::vector<Case> cases{
      {"no gates", Statuses({90}), StorageLocation{12, "no gates available", 90}, 0, "", true,
       true},
      {"still in progress", Statuses({20, 20, 20, 20, 20}), std::nullopt, 20,
       "control system still in progress", false, true},
      {"rejected", Statuses({40}), std::nullopt, 40, "control system rejected the request", false,
       true},
      {"never picked up", Statuses({10, 10, 10, 10, 10}), std::nullopt, 10,
       "control system did not respond", false, true},
      {"other final answer", Statuses({21}), std::nullopt, 10, "control system did not respond",
       false, true},
      {"status read fails", Reads{common::Error("BadTimeout")}, std::nullopt, 10,
       "control system did not respond", false, true},
      {"status back at 0", Statuses({0, 0, 0, 0, 0}), std::nullopt, 9001, "read failure", false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plc.ClearOps();
    plc.ClearAnswers();
    plc.Set("loc.id", std::int16_t{12});
    plc.Answer("loc.status", c.reads);
    auto r = store.GetStorageLocation(7, 2);
    if (c.value) {
      EXPECT_FALSE(ErrorOf(r).has_value());
      EXPECT_EQ(ValueOf(r), *c.value);
    } else {
      ExpectServiceError(ErrorOf(r), c.code, c.message);
      EXPECT_EQ(ValueOf(r), StorageLocation{});
    }
    const auto ops = plc.Ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "read loc.id"), c.readsLocation ? 1 : 0);
    // The opening write of 0 is recorded as "check", so a last entry starting with "write" can
    // only be the closing reset. Comparing the two booleans also catches a reset that should not
    // happen.
    EXPECT_EQ(plc.Ops().back() == "write loc.status UInt16 0", c.resets);
  }
}

TEST_F(StoreTest, StorageLocationTracesAPlcThatResetTheStatus) {
  plc.Answer("loc.status", Statuses({0, 0, 0, 0, 0}));
  (void)store.GetStorageLocation(7, 2);
  EXPECT_THAT(tracer.points, ElementsAre("GetStorageLocation materialId inbound 7 ",
                                         "GetStorageLocation storageTypeId inbound 2 ",
                                         "GetStorageLocation RequestStatus outbound 0 ",
                                         "GetStorageLocation RequestStatus outbound 0 No response "
                                         "from controlsystem"));
}

TEST_F(StoreTest, StorageLocationOfAnotherDataTypeIsAReadFailure) {
  plc.Answer("loc.status", Statuses({30}));
  // loc.id must hold an Int16. A Float of 12 is not converted: the warning names the type found,
  // and the call stops at once, without the closing wait and reset.
  plc.Set("loc.id", 12.0f);
  auto r = store.GetStorageLocation(7, 2);
  ExpectServiceError(ErrorOf(r), 9001, "read failure");
  EXPECT_TRUE(Logged("warning", "Float"));
  EXPECT_EQ(plc.Ops().back(), "read loc.id");  // no reset
}

// A status code reads the same in every record: its name and its code.
TEST_F(StoreTest, StorageLocationResetFailureIsOnlyLogged) {
  // By the time of the reset the location is already known, so a bad status there costs only a
  // warning and the result stands. The text differs in each case, so a line logged by an earlier
  // case cannot satisfy the check.
  const std::pair<plc::StatusCode, std::string> cases[] = {
      {0x80730000u, "BadWriteNotSupported (0x80730000)"},
      {0x80340000u, "BadNodeIdUnknown (0x80340000)"},
      {0x80FE0000u, "0x80FE0000"},  // a code without a name
  };
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(text);
    plc.Answer("loc.status", Statuses({30}));
    plc.Set("loc.id", std::int16_t{12});
    // The first write of 0 is the checked one; the reset after the answer is a plain write.
    plc.AnswerWrite("write loc.status UInt16 0", plc::StatusCode{code});
    auto r = store.GetStorageLocation(7, 2);
    EXPECT_FALSE(ErrorOf(r).has_value());
    EXPECT_TRUE(Logged("warning", "error writing to OPC UA server -> status: " + text));
  }
}

// Gives one chosen write a bad or refused answer and lets the others through, to pin which writes
// may go wrong without ending the request.
TEST_F(StoreTest, WriteSteps) {
  using Call = std::function<std::optional<common::Error>()>;
  Call location = [&] { return ErrorOf(store.GetStorageLocation(7, 2)); };
  Call level = [&] { return ErrorOf(store.GetStorageLevel(2)); };
  Call manure = [&] { return ErrorOf(store.RequestManureStation(3, 40)); };
  Call gate = [&] { return ErrorOf(store.RequestGate(1, 40, 0)); };
  struct Case {
    std::string name;
    Call call;
    std::string write;
    common::Result<plc::StatusCode> answer;
    bool fails;  // with 9003, right after that write
  };
  // A refused write ends the request in each case that has one. A bad status is ignored on the
  // parameter writes listed and on the manure reset, but not on a write of 10 to a status node or
  // on the checked reset of the location. The "write" prefix does not settle it: the plain write
  // of 10 to loc.status also fails on a bad status.
  const std::vector<Case> cases{
      {"location reset refused", location, "check loc.status UInt16 0", Refused(), true},
      {"location reset bad status", location, "check loc.status UInt16 0", BadStatus(), true},
      {"material bad status ignored", location, "write loc.material Int16 7", BadStatus(), false},
      {"material refused", location, "write loc.material Int16 7", Refused(), true},
      {"location request bad status", location, "write loc.status UInt16 10", BadStatus(), true},
      {"level type bad status ignored", level, "write level.type Int16 2", BadStatus(), false},
      {"level request bad status", level, "write level.status UInt16 10", BadStatus(), true},
      {"manure reset bad status ignored", manure, "write manure.status UInt16 0", BadStatus(),
       false},
      {"manure request refused", manure, "check manure.status UInt16 10", Refused(), true},
      {"gate type refused", gate, "write gate.type Int16 40", Refused(), true},
      {"gate request bad status", gate, "check gate.status UInt16 10", BadStatus(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plc.ClearOps();
    plc.ClearAnswers();
    plc.ClearWriteAnswers();
    // Gives all four services what they need to finish, with 30 as the final status, so a case
    // that should ignore its write answer can run through to success.
    plc.Set("loc.id", std::int16_t{12});
    plc.Set("level.value", std::int16_t{57});
    for (auto node : {"loc.status", "level.status", "manure.status", "gate.status"}) {
      plc.Answer(node, Statuses({30}));
    }
    plc.AnswerWrite(c.write, c.answer);
    std::size_t logLines = log.Lines().size();
    auto err = c.call();
    if (c.fails) {
      ExpectServiceError(err, 9003, "write failure");
      // The failing write must be the last operation: no later write, poll or reset may follow it.
      EXPECT_EQ(plc.Ops().back(), c.write);
      // A refused write is logged with its text; a bad status is not.
      EXPECT_EQ(log.Lines().size() - logLines, c.answer ? 0u : 1u);
      if (!c.answer) {
        EXPECT_THAT(log.Lines().back(), HasSubstr("write refused"));
      }
    } else {
      EXPECT_FALSE(err.has_value());
    }
  }
}

TEST_F(StoreTest, StorageLevelHandshake) {
  // Levels may be negative: -5 must come back as read and not be taken for an error.
  for (std::int16_t level : {std::int16_t{57}, std::int16_t{-5}}) {
    SCOPED_TRACE(level);
    plc.ClearOps();
    tracer.points.clear();
    plc.Answer("level.status", Statuses({20, 30}));
    plc.Set("level.value", level);
    auto r = Request("storage-level", {{"storageTypeId", "65535"}});
    ASSERT_FALSE(ErrorOf(r).has_value()) << ErrorOf(r)->Text();
    EXPECT_EQ(std::get<StorageLevel>(ValueOf(r)).Level, level);
    // 65535 reaches the PLC as the same 16 bits, -1 in Int16; no reset to 0 comes first.
    EXPECT_THAT(plc.Ops(), ElementsAre("write level.type Int16 -1", "write level.status UInt16 10",
                                       "read level.status", "wait 1000ms", "read level.status",
                                       "read level.value"));
    EXPECT_THAT(tracer.points,
                ElementsAre("GetStorageLevel storageTypeId inbound -1 ",
                            "GetStorageLevel RequestStatus outbound 30 ",
                            fmt::format("GetStorageLevel storageLevel outbound {} ", level)));
  }
}

TEST_F(StoreTest, StorageLevelFailures) {
  struct Case {
    std::string name;
    Reads statusReads;
    std::optional<plc::Value> level;  // none: the read fails
    int code;
    std::string message;
    std::vector<std::string> lastTraces;
  };
  // Here the code follows the final status, but the text does not: 10 and 40 both say that the
  // system did not respond, and 40 adds a storageLevel-error point. A status that cannot be read,
  // or has another type than UInt16, is traced as 9999 and returned as 9001, unlike
  // GetStorageLocation, which answers a failed status read with 10.
  const std::vector<Case> cases{
      {"never answers",
       Statuses({10, 10, 10, 10, 10}),
       std::int16_t{1},
       10,
       "control system did not respond",
       {"GetStorageLevel RequestStatus outbound 10 "}},
      {"rejected",
       Statuses({40}),
       std::int16_t{1},
       40,
       "control system did not respond",
       {"GetStorageLevel RequestStatus outbound 40 ",
        "GetStorageLevel storageLevel-error outbound 0 control system did not respond"}},
      {"status read fails",
       Reads{common::Error("BadTimeout")},
       std::int16_t{1},
       9001,
       "read failure",
       {"GetStorageLevel RequestStatus outbound 9999 "}},
      {"status of another type",
       Reads{plc::Value{std::int32_t{30}}},
       std::int16_t{1},
       9001,
       "read failure",
       {"GetStorageLevel RequestStatus outbound 9999 "}},
      {"level read fails",
       Statuses({30}),
       std::nullopt,
       9001,
       "read failure",
       {"GetStorageLevel RequestStatus outbound 30 "}},
      {"level of another type",
       Statuses({30}),
       plc::Value{57.0f},
       9001,
       "read failure",
       {"GetStorageLevel RequestStatus outbound 30 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plc.ClearAnswers();
    // Removes the level set by an earlier case; otherwise the case without a level would read that
    // value and succeed.
    plc.Unset("level.value");
    tracer.points.clear();
    if (c.level) plc.Set("level.value", *c.level);
    plc.Answer("level.status", c.statusReads);
    auto r = store.GetStorageLevel(2);
    ExpectServiceError(ErrorOf(r), c.code, c.message);
    ASSERT_GE(tracer.points.size(), c.lastTraces.size());
    EXPECT_EQ(
        std::vector<std::string>(tracer.points.end() - c.lastTraces.size(), tracer.points.end()),
        c.lastTraces);
  }
  EXPECT_TRUE(Logged("warning", "Float"));
  EXPECT_TRUE(Logged("warning", "Int32"));
  EXPECT_TRUE(Logged("info", "BadNodeIdUnknown"));  // the failed level read
}

TEST_F(StoreTest, ManureStation) {
  plc.Answer("manure.status", Statuses({20, 30}));
  auto r = Request("manure-station", {{"storageLocationId", "3"}, {"requestType", "40"}});
  EXPECT_FALSE(ErrorOf(r).has_value());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(ValueOf(r)));
  // The request type is written before the location, and the status is set to 0 after both, just
  // before the checked write of 10. There is no value to read and no reset at the end, so the poll
  // closes the exchange.
  EXPECT_THAT(plc.Ops(),
              ElementsAre("write manure.type Int16 40", "write manure.location Int16 3",
                          "write manure.status UInt16 0", "check manure.status UInt16 10",
                          "read manure.status", "wait 1000ms", "read manure.status"));
  EXPECT_THAT(tracer.points, ElementsAre("RequestManureStation storageLocationId inbound 3 ",
                                         "RequestManureStation requestType inbound 40 ",
                                         "RequestManureStation RequestStatus outbound 30 "));
  EXPECT_TRUE(
      Logged("debug", "RequestManureStation - inbound:  storageLocationId: 3, requestType: 40"));
  EXPECT_TRUE(Logged("debug", "RequestManureStation - outbound:  deliveryStatus: 30"));

  plc.Answer("manure.status", Statuses({40}));
  ExpectServiceError(ErrorOf(store.RequestManureStation(3, 40)), 40,
                     "control system did not respond");
  plc.Answer("manure.status", Statuses({10, 10, 10, 10, 10}));
  ExpectServiceError(ErrorOf(store.RequestManureStation(3, 40)), 10,
                     "control system did not respond");
  EXPECT_THAT(reported, IsEmpty());

  // A failed status read gives the caller 9999, while the error passed to reportError carries 9001
  // with the same message. The rejection and the missing answer above are not reported at all.
  plc.Answer("manure.status", Reads{common::Error("BadTimeout")});
  ExpectServiceError(ErrorOf(store.RequestManureStation(3, 40)), 9999, "read failure");
  EXPECT_THAT(reported, ElementsAre("Code: 9001, \nMessage: read failure"));
}

TEST_F(StoreTest, ProcessStatusReadsWithoutWriting) {
  plc.Set("gate.status", std::uint16_t{20});
  plc.Set("gate.gate", std::int16_t{1});
  plc.Set("gate.type", std::int16_t{40});
  plc.Set("manure.status", std::uint16_t{30});

  // The path chooses the nodes by the name found in it, so text around "gates" or "manure-station"
  // is allowed. GateStatus lists code, request type and gate, which is why {20, 40, 1} differs
  // from the order of the reads: status, gate, type.
  auto gates = Request("process-status", {{"path", "site/gates/1"}});
  ASSERT_FALSE(ErrorOf(gates).has_value());
  EXPECT_EQ(std::get<GateStatus>(ValueOf(gates)), (GateStatus{20, 40, 1, "gateIsOpening"}));
  EXPECT_THAT(plc.Ops(), ElementsAre("read gate.status", "read gate.gate", "read gate.type"));

  plc.ClearOps();
  auto manure = Request("process-status", {{"path", "plant/manure-station"}});
  ASSERT_FALSE(ErrorOf(manure).has_value());
  EXPECT_EQ(std::get<GateStatus>(ValueOf(manure)), (GateStatus{30, 0, 0, ""}));
  EXPECT_THAT(plc.Ops(), ElementsAre("read manure.status"));

  plc.ClearOps();
  ExpectServiceError(ErrorOf(Request("process-status", {{"path", "x"}})), 9005, "wrong parameter");
  EXPECT_THAT(plc.Ops(), IsEmpty());

  // gate.status and gate.gate still hold the values set above, so the type is the only bad read.
  // Removing gate.gate then makes an earlier read fail.
  plc.Set("gate.type", std::int32_t{40});
  ExpectServiceError(ErrorOf(store.GetProcessStatus("gates")), 9001, "read failure");
  EXPECT_TRUE(Logged("warning", "Int32"));
  plc.Unset("gate.gate");
  ExpectServiceError(ErrorOf(store.GetProcessStatus("gates")), 9001, "read failure");
  EXPECT_THAT(tracer.points, IsEmpty());
}

TEST_F(StoreTest, GateHandshake) {
  // The default node map leaves Reason empty: that write goes to the null node, and the
  // server's bad status for it is ignored.
  plc.AnswerWrite("write  Int16 0", BadStatus());
  plc.Answer("gate.status", Statuses({20, 30}));
  auto r = Request("gate", {{"gateId", "1"}, {"requestType", "40"}, {"reason", "0"}});
  ASSERT_FALSE(ErrorOf(r).has_value()) << ErrorOf(r)->Text();
  EXPECT_EQ(std::get<Gates>(ValueOf(r)), (Gates{"gateIsOpen", 30}));
  // The reason goes out between the reset and the request, and its empty node name leaves the
  // double space in "write  Int16 0". The request of 10 comes last, after all parameters.
  EXPECT_THAT(plc.Ops(), ElementsAre("write gate.gate Int16 1", "write gate.type Int16 40",
                                     "write gate.status UInt16 0", "write  Int16 0",
                                     "check gate.status UInt16 10", "read gate.status",
                                     "wait 1000ms", "read gate.status"));
  EXPECT_THAT(tracer.points,
              ElementsAre("RequestGate gateId inbound 1 ", "RequestGate requestType inbound 40 ",
                          "RequestGate RequestStatus outbound 30 "));
  EXPECT_TRUE(Logged("debug", "RequestGate - inbound:  gateId: 1, requestType: 40"));
  EXPECT_TRUE(Logged("debug", "RequestGate - outbound:  deliveryStatus: 30"));
}

TEST_F(StoreTest, GateOutcomes) {
  struct Case {
    std::int16_t requestType;
    Reads reads;
    Gates value;
    std::optional<int> code;
    std::string message;
  };
  // A gate result keeps the final status next to the error, so the value is compared in failing
  // cases too: after 10, 10, 20, 20, 20 both the record and the code are 20. Only a failed read
  // returns an empty record. Status 90 is an error here, though storage-location accepts it.
  // Request type 7 has no message text but still succeeds.
  const std::vector<Case> cases{
      {0, Statuses({30}), Gates{"gateIsClosed", 30}, std::nullopt, ""},
      {7, Statuses({30}), Gates{"", 30}, std::nullopt, ""},
      {40, Statuses({40}), Gates{"", 40}, 40, "control system did not respond"},
      {40, Statuses({90}), Gates{"", 90}, 90, "control system did not respond"},
      {40, Statuses({10, 10, 20, 20, 20}), Gates{"", 20}, 20, "control system did not respond"},
      {40, Reads{common::Error("BadTimeout")}, Gates{}, 9001, "read failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.requestType) + " " + c.message);
    plc.ClearAnswers();
    plc.Answer("gate.status", c.reads);
    auto r = store.RequestGate(1, c.requestType, 0);
    EXPECT_EQ(ValueOf(r), c.value);
    if (c.code) {
      ExpectServiceError(ErrorOf(r), *c.code, c.message);
    } else {
      EXPECT_FALSE(ErrorOf(r).has_value());
    }
  }
}

TEST_F(StoreTest, TestModeNeverTouchesThePlc) {
  StoreContext ctx = Context(true);
  ctx.nodes = nullptr;  // not needed without a PLC
  SubstrateDeliveryStore sim(plc, ctx);
  SubstrateDelivery services(sim);

  auto location =
      services.RequestValue("storage-location", {{"materialId", "7"}, {"storageTypeId", "2"}});
  ASSERT_FALSE(ErrorOf(location).has_value());
  EXPECT_GE(std::get<StorageLocation>(ValueOf(location)).StorageLocationId, 1);
  EXPECT_LE(std::get<StorageLocation>(ValueOf(location)).StorageLocationId, 4);
  auto level = services.RequestValue("storage-level", {{"storageTypeId", "2"}});
  ASSERT_FALSE(ErrorOf(level).has_value());
  EXPECT_GE(std::get<StorageLevel>(ValueOf(level)).Level, 1);
  EXPECT_LE(std::get<StorageLevel>(ValueOf(level)).Level, 100);
  EXPECT_FALSE(ErrorOf(services.RequestValue("manure-station",
                                             {{"requestType", "40"}, {"storageLocationId", "3"}}))
                   .has_value());

  auto gate =
      services.RequestValue("gate", {{"gateId", "2"}, {"requestType", "40"}, {"reason", "0"}});
  // A simulated gate request stops at 20 and returns the error of an unfinished poll; its gate and
  // request type are kept for the later status requests.
  EXPECT_EQ(std::get<Gates>(ValueOf(gate)), (Gates{"", 20}));
  ExpectServiceError(ErrorOf(gate), 20, "control system did not respond");
  EXPECT_EQ(testState.GetGateState(), (GateStatus{20, 40, 2, "gateIsOpen"}));

  // The gate request left code 20, so the first status must already differ from it. Each status
  // request must change the code, while gate 2 and request type 40 stay.
  int last = 20;
  for (int i = 0; i < 20; ++i) {
    auto status = services.RequestValue("process-status", {{"path", "anything"}});
    ASSERT_FALSE(ErrorOf(status).has_value());
    const GateStatus s = std::get<GateStatus>(ValueOf(status));
    EXPECT_NE(s.Code, last);
    EXPECT_EQ(s.Gate, 2);
    EXPECT_EQ(s.RequestType, 40);
    EXPECT_EQ(s.Message, getGateStateMessage(40, static_cast<std::uint16_t>(s.Code)));
    last = s.Code;
  }
  EXPECT_THAT(plc.Ops(), IsEmpty());
  EXPECT_THAT(tracer.points, IsEmpty());
}

TEST_F(StoreTest, WithoutNodeMapEveryServiceFailsPlainly) {
  StoreContext ctx = Context();
  ctx.nodes = nullptr;
  SubstrateDeliveryStore bare(plc, ctx);
  std::vector<std::optional<common::Error>> errors{
      ErrorOf(bare.GetStorageLocation(1, 2)), ErrorOf(bare.GetStorageLevel(2)),
      ErrorOf(bare.RequestManureStation(3, 40)), ErrorOf(bare.GetProcessStatus("gates")),
      ErrorOf(bare.RequestGate(1, 40, 0))};
  for (const auto& e : errors) {
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->As<Error>(), nullptr);
    EXPECT_EQ(e->Text(), "service node map not loaded");
  }
  EXPECT_THAT(plc.Ops(), IsEmpty());
}

// Fields stand in braces with one space between them and no names. An empty string leaves two
// spaces in a row, and an absent optional prints "<nil>".
TEST(ServiceValueTest, TextForm) {
  EXPECT_EQ(ToString(ServiceValue{}), "<nil>");
  EXPECT_EQ(ToString(StorageLocation{12, "", std::nullopt}), "{12  <nil>}");
  EXPECT_EQ(ToString(StorageLocation{12, "no gates available", 90}), "{12 no gates available 90}");
  EXPECT_EQ(ToString(StorageLevel{-5}), "{-5}");
  EXPECT_EQ(ToString(Gates{"gateIsOpen", 30}), "{gateIsOpen 30}");
  EXPECT_EQ(ToString(GateStatus{20, 40, 1, "gateIsOpening"}), "{20 40 1 gateIsOpening}");
}

}  // namespace
}  // namespace substrate_delivery
