// The Core request handlers without peers: number conversions, the contract payload, the
// confirmation of a service result or error, the contract writes against a PLC held in memory, and
// the configuration and maintenance answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gateway/capture_process.hpp"
#include "gateway/contract_data.hpp"
#include "gateway/control_centre_requests.hpp"
#include "services/substrate_delivery/fakes.hpp"
#include "support/fake_plc.hpp"
#include "support/recording_logger.hpp"

namespace gateway {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
namespace sd = substrate_delivery;
namespace core = tarvo::v10::core;
namespace types = tarvo::v10::types;

// Whether a record line holds every fragment.
bool Logged(const testsupport::RecordingLogger& log, std::vector<std::string> fragments) {
  // The fragments must sit together on one line, in any order, so a level, a text and a field
  // found on different records do not count as a match. An empty log gives false, whatever the
  // fragments.
  for (const auto& line : log.Lines()) {
    bool all = true;
    for (const auto& f : fragments) all = all && line.find(f) != std::string::npos;
    if (all) return true;
  }
  return false;
}

// Streamed after an expectation, this runs only when the expectation fails, and then prints the
// whole log with one record per line.
std::string Describe(const testsupport::RecordingLogger& log) {
  std::string out;
  for (const auto& l : log.Lines()) out += l + "\n";
  return out;
}

// --- numbers ---

template <class T>
std::string Shown(const common::Result<T>& r) {
  // The prefix lets one text column in a case table stand for both outcomes: a converted number or
  // the refusal's message.
  if (!r) return "error: " + r.error().Text();
  // Widening to double shows what the narrow type really holds: 0.1 stored as a float comes back
  // as 0.10000000149011612.
  return formatNumber(static_cast<double>(r.value()));
}

// The two edges of a range behave differently. At the top, a fraction that rounds down to the
// maximum still passes: 32767.4 gives 32767, while 32767.5 is refused. At the bottom, the limit
// itself is the edge: -32768.4 and -0.4 are refused although rounding would bring them back to
// -32768 and 0. Halves round away from zero, so 12.5 gives 13, -12.5 gives -13 and 2.5 gives 3.
TEST(ContractNumbers, ConvertWithRangeCheckBeforeRounding) {
  // NaN compares false with both limits, so a check that only asks whether the value is below the
  // minimum or above the maximum would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The largest float, widened to double without loss, so its negative lies exactly on the lower
  // float32 limit and must still convert.
  const double maxFloat = std::numeric_limits<float>::max();
  struct Case {
    const char* op;
    double in;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"int16", 12.5, "13"},
           {"int16", -12.5, "-13"},
           {"int16", 32767.4, "32767"},
           {"int16", 32767.6, "error: value 32767.6 out of int16 range"},
           {"int16", -32768, "-32768"},
           {"int16", -32768.4, "error: value -32768.4 out of int16 range"},
           {"int16", 32767.5, "error: value 32767.5 out of int16 range"},
           {"int16", 40000, "error: value 40000 out of int16 range"},
           {"int16", 1e21, "error: value 1e+21 out of int16 range"},
           {"int16", nan, "error: value NaN out of int16 range"},
           {"uint32", 0, "0"},
           {"uint32", 2.5, "3"},
           {"uint32", -0.4, "error: value -0.4 out of uint32 range"},
           {"uint32", 4294967295.4, "4294967295"},
           {"uint32", 4294967295.6, "error: value 4294967295.6 out of uint32 range"},
           {"uint32", inf, "error: value +Inf out of uint32 range"},
           {"float32", 12.5, "12.5"},
           {"float32", 0.1, "0.10000000149011612"},
           {"float32", -maxFloat, "-3.4028234663852886e+38"},
           {"float32", 3.5e38, "error: value 3.5e+38 out of float32 range"},
           {"float32", -inf, "error: value -Inf out of float32 range"},
       }) {
    SCOPED_TRACE(std::string(c.op) + " " + formatNumber(c.in));
    std::string op = c.op;
    // A name other than int16 or uint32 falls through to toFloat32, so a new kind of case needs
    // its own branch here.
    std::string got = op == "int16"    ? Shown(toInt16(c.in))
                      : op == "uint32" ? Shown(toUint32(c.in))
                                       : Shown(toFloat32(c.in));
    EXPECT_EQ(got, c.out);
  }
}

// Plain notation runs from 0.0001 up to below 1e21; outside it the exponent has a sign and at
// least two digits, as in 1e-05. Digits stop as soon as they identify the double:
// 123456789012345678 needs 17 of them, 12345678901234568, and a zero fills the last place.
TEST(ContractNumbers, ShortestForms) {
  for (const auto& [in, out] : std::vector<std::pair<double, std::string>>{
           {40000, "40000"},
           {-0.4, "-0.4"},
           {0.0001, "0.0001"},
           {0.00001, "1e-05"},
           {1e20, "100000000000000000000"},
           {123456789012345678.0, "123456789012345680"},
           {1.5e300, "1.5e+300"},
           {-2.5e-300, "-2.5e-300"},
           {0, "0"},
       }) {
    EXPECT_EQ(formatNumber(in), out);
  }
  // Optional floats use another form than formatNumber: four fixed decimals, which hide the
  // float's inexact tail (0.1f shows as 0.1000), and a marker of its own for an absent value, so
  // that it cannot be taken for zero.
  EXPECT_EQ(formatOptionalFloat32(std::nullopt), "<nil>");
  EXPECT_EQ(formatOptionalFloat32(2.5f), "2.5000");
  EXPECT_EQ(formatOptionalFloat32(0.1f), "0.1000");
}

// --- payload ---

json FullPayload() {
  // The two nitrogen values differ, 4.1 and 2.5, so the write tests can tell which of them reached
  // the PLC. The delivered quantity is a real zero that has to be written like any other number.
  return json::parse(R"({
    "articleName": "Rindergülle", "contractNumber": 4711, "supplierName": "Hof Meier",
    "material": {"deliveredQuantity": 0, "pricePerUnit": 12.5, "targetQuantity": 30000,
                 "totalNitrogenKgPerM3": 4.1, "ammoniumNitrogenKgPerM3": 2.5, "unit": "m3"}})");
}

TEST(ContractPayload, ReadsAndConverts) {
  auto full = parseContractDataTransferPayload(FullPayload());
  ASSERT_TRUE(full) << full.error();
  // The values are given by position, and the supplier comes last here although the payload names
  // it third.
  EXPECT_EQ(full.value(), (ContractDataOPCUAValues{"Rindergülle", 4711, 0, 12.5f, 30000, 4.1f, 2.5f,
                                                   "m3", "Hof Meier"}));

  // Names in any case, members the contract does not know, null nitrogen values.
  auto folded = parseContractDataTransferPayload(json::parse(R"({
    "ARTICLENAME": "A", "ContractNumber": 12.5, "extra": [1, 2],
    "Material": {"PRICEperUNIT": 1.25, "TargetQuantity": 7, "totalNitrogenKgPerM3": null,
                 "ammoniumnitrogenkgperm3": null, "Unit": "t", "colour": "brown"}})"));
  ASSERT_TRUE(folded) << folded.error();
  // The contract number 12.5 is rounded to 13. The missing delivered quantity becomes 0 and the
  // missing supplier an empty text, but a null nitrogen value stays absent instead of becoming 0,
  // because the choice of the nitrogen source depends on that difference.
  EXPECT_EQ(folded.value(),
            (ContractDataOPCUAValues{"A", 13, 0, 1.25f, 7, std::nullopt, std::nullopt, "t", ""}));

  // No data: the empty contract.
  auto none = parseContractDataTransferPayload(json());
  // A default json is null, which is accepted; an array or a text in its place is refused in the
  // next test.
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none.value(), ContractDataOPCUAValues{});
}

TEST(ContractPayload, RefusesWrongTypesAndRanges) {
  // Starts from a fresh valid payload each time and replaces the one member the JSON pointer
  // names, so the expected error can come only from that change.
  auto with = [](const std::string& pointer, json value) {
    json p = FullPayload();
    p[json::json_pointer(pointer)] = std::move(value);
    return p;
  };
  // Two members are out of range at once, 40000 for the contract number and -1 for the delivered
  // quantity. The expected text names only 40000, which pins down that the contract number is
  // checked first and that one error is returned, not a list.
  json twoBad = with("/contractNumber", 40000);
  twoBad["material"]["deliveredQuantity"] = -1;
  // Type errors name the member by its last name alone, "unit" and not "material/unit", while
  // range errors give the value and the target type without a member. The case json("{}") is a
  // JSON text that happens to contain braces; it is not parsed a second time and counts as a
  // string.
  for (const auto& [data, error] : std::vector<std::pair<json, std::string>>{
           {with("/contractNumber", "4711"),
            R"(cannot read member "contractNumber": expected a number, got string)"},
           {with("/material", "m3"),
            R"(cannot read member "material": expected an object, got string)"},
           {with("/material/unit", 3), R"(cannot read member "unit": expected a text, got number)"},
           {with("/articleName", true),
            R"(cannot read member "articleName": expected a text, got boolean)"},
           {json::array({1}), "cannot read contract data: expected an object, got array"},
           {json("{}"), "cannot read contract data: expected an object, got string"},
           {twoBad, "value 40000 out of int16 range"},
           {with("/contractNumber", 32767.6), "value 32767.6 out of int16 range"},
           {with("/material/deliveredQuantity", -0.4), "value -0.4 out of uint32 range"},
           {with("/material/targetQuantity", 5e9), "value 5000000000 out of uint32 range"},
           {with("/material/pricePerUnit", 1e39), "value 1e+39 out of float32 range"},
           {with("/material/totalNitrogenKgPerM3", -1e39), "value -1e+39 out of float32 range"},
       }) {
    SCOPED_TRACE(data.dump());
    auto r = parseContractDataTransferPayload(data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), error);
  }
}

// --- contract writes ---

configs::CustomerData ShortCustomerNodes() {
  // Filled by position: article, contract, the six material nodes, supplier. The ids are short and
  // distinct, so a recorded write shows at once which node it went to. The ammonium node is
  // configured too, yet it appears in none of the expected writes.
  return {"c.article",
          "c.contract",
          {"m.delivered", "m.price", "m.target", "m.total", "m.ammonium", "m.unit"},
          "c.supplier"};
}

// The eight writes are five fixed ones, one nitrogen write and two more fixed ones. The nitrogen
// write goes to the total nitrogen node but carries the ammonium value.
TEST(ContractWrites, EightWritesInOrderWithTheNitrogenChoice) {
  auto values = parseContractDataTransferPayload(FullPayload()).value();
  testsupport::RecordingLogger log;
  const std::vector<std::string> head = {
      "write c.article String Rindergülle", "write c.contract Int16 4711",
      "write m.delivered UInt32 0", "write m.price Float 12.5", "write m.target UInt32 30000"};
  const std::vector<std::string> tail = {"write m.unit String m3",
                                         "write c.supplier String Hof Meier"};
  // Builds the full expected list around the nitrogen write; an empty middle stands for a run in
  // which that write is left out.
  auto expected = [&](std::vector<std::string> middle) {
    std::vector<std::string> all = head;
    all.insert(all.end(), middle.begin(), middle.end());
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };

  testsupport::FakePlc plc;
  ASSERT_TRUE(writeContractDataToOPCUA(plc, ShortCustomerNodes(), values,
                                       log.log.WithField("message", "DataTransfer")));
  // The payload also has a total nitrogen of 4.1, but the node receives the ammonium value 2.5.
  EXPECT_EQ(plc.Ops(), expected({"write m.total Float 2.5"}));
  EXPECT_TRUE(Logged(log, {"level=info",
                           "writing ammoniumNitrogenKgPerM3 to totalNitrogenKgPerM3 OPC UA node: "
                           "nodeId=m.total value=2.5000",
                           "message=DataTransfer"}))
      << Describe(log);

  // The total of 4.1 is still set, and it is not used as a fallback: without an ammonium value the
  // node gets 0, and the log marks the source as default-zero.
  values.ammoniumNitrogenKgPerM3.reset();
  // Drops the writes of the previous run, so that the next comparison sees only its own.
  plc.ClearOps();
  ASSERT_TRUE(writeContractDataToOPCUA(plc, ShortCustomerNodes(), values,
                                       log.log.WithField("message", "DataTransfer")));
  EXPECT_EQ(plc.Ops(), expected({"write m.total Float 0"}));
  EXPECT_TRUE(Logged(log, {"writing ammoniumNitrogenKgPerM3(default-zero) to totalNitrogenKgPerM3 "
                           "OPC UA node: nodeId=m.total value=0.0000"}))
      << Describe(log);

  auto noNitrogenNode = ShortCustomerNodes();
  // An empty node id for nitrogen means that this write is skipped and the other seven still go
  // out. An empty unit id, in contrast, is an error, as the next test shows.
  noNitrogenNode.Material.TotalNitrogenKgPerM3.clear();
  plc.ClearOps();
  ASSERT_TRUE(writeContractDataToOPCUA(plc, noNitrogenNode, values,
                                       log.log.WithField("message", "DataTransfer")));
  EXPECT_EQ(plc.Ops(), expected({}));
  EXPECT_TRUE(
      Logged(log, {"skipping nitrogen OPC UA write: "
                   "selectedSource=ammoniumNitrogenKgPerM3(default-zero) nodeConfigured=false"}))
      << Describe(log);
}

// The writes are not a transaction: what was written before the failing one stays in the PLC, and
// nothing after it is tried. The number of recorded writes shows where each run stopped.
TEST(ContractWrites, StopAtTheFirstFailure) {
  auto values = parseContractDataTransferPayload(FullPayload()).value();
  testsupport::RecordingLogger log;
  auto entry = log.log.WithField("message", "DataTransfer");

  auto noUnitNode = ShortCustomerNodes();
  noUnitNode.Material.Unit.clear();
  testsupport::FakePlc plc;
  auto r = writeContractDataToOPCUA(plc, noUnitNode, values, entry);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "node id is empty");
  EXPECT_EQ(plc.Ops().size(), 6u);  // everything before the unit stays written

  plc.ClearOps();
  // The answer is tied to the full text of the write, value included, so a change to the payload's
  // price must be repeated here or the fake no longer refuses this write.
  plc.AnswerWrite("write m.price Float 12.5", plc::StatusCode{0x80740000u});
  r = writeContractDataToOPCUA(plc, ShortCustomerNodes(), values, entry);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "opc ua write failed for m.price with status BadTypeMismatch (0x80740000)");
  // The refused write is counted as well: article, contract, delivered quantity and price.
  EXPECT_EQ(plc.Ops().size(), 4u);

  plc.ClearOps();
  // Here the call itself fails instead of bringing back a bad status. Such an error is passed on
  // with its own text, without the node id and status that wrap a refused write.
  plc.AnswerWrite("write c.contract Int16 4711", common::Error("connection lost"));
  r = writeContractDataToOPCUA(plc, ShortCustomerNodes(), values, entry);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "connection lost");
  // The run ends at the contract number, before it gets to the price write that was set to fail
  // above.
  EXPECT_EQ(plc.Ops().size(), 2u);
}

// --- handlers ---

class Handlers : public ::testing::Test {
 protected:
  // The context holds raw pointers to the fixture's PLC, configuration and log. They outlive the
  // returned object because they are members of the fixture. Without nodes the map pointer stays
  // null, which the handlers must answer as a node map that is not loaded.
  ControlCentreRequests Make(bool testMode = false, bool withNodes = true) {
    ControlCentreRequestsContext ctx;
    ctx.plc = &plc;
    if (withNodes) {
      // Works on a copy of the shared short node map, so that putting in the customer nodes
      // changes nothing for other users of that map.
      auto nodes =
          std::make_shared<configs::SubstrateDeliveryServiceConfig>(*svctest::ShortNodeMap());
      nodes->CustomerDataNode = ShortCustomerNodes();
      ctx.nodes = nodes;
    }
    ctx.testMode = testMode;
    ctx.configuration = &configuration;
    ctx.log = &log.log;
    ctx.sleep = plc.Sleeper();
    // Reported errors are dropped; the tests judge a handler by its answer, its log and the
    // recorded PLC operations.
    ctx.reportError = [](const common::Error&) {};
    return ControlCentreRequests(ctx);
  }

  testsupport::FakePlc plc;
  testsupport::RecordingLogger log;
  // Being const, the table reaches the handlers as a pointer to const, so an accepted change
  // request cannot alter it through that pointer.
  const gateway::ConfigMap configuration =
      gateway::GetDefaultConfig(configs::GlobalConfig{}, nullptr);
};

// The datapoints are optional so that a caller can send no list at all or an empty one. The
// storage type parameter is set in each request, so a rejection is not due to its absence.
core::CaptureProcessRequest Capture(std::string serviceId,
                                    std::optional<std::vector<std::string>> datapoints) {
  core::CaptureProcessRequest r;
  r.ServiceId = std::move(serviceId);
  r.DatapointIds = std::move(datapoints);
  r.Params = std::vector<core::Parameter>{{"storageTypeId", "2"}};
  return r;
}

// A rejection is a normal answer with the status Rejected and no process value, not a failed
// Result; hence each answer is first asserted to be present and then read.
TEST_F(Handlers, CaptureProcessRejectsWhatItCannotServe) {
  auto requests = Make();
  auto other = requests.OnCaptureProcess(Capture("storage", {{"storage-level"}}));
  ASSERT_TRUE(other);
  EXPECT_EQ(other.value()->Status, "Rejected");
  EXPECT_FALSE(other.value()->ProcessValue.has_value());
  EXPECT_TRUE(Logged(log, {"level=error", R"(msg="ServiceId storage not supported")"}))
      << Describe(log);

  // A missing list and an empty list are different values of the optional, and both must lead to
  // the same rejection.
  for (auto datapoints : {std::optional<std::vector<std::string>>{},
                          std::optional<std::vector<std::string>>{std::vector<std::string>{}}}) {
    auto none = requests.OnCaptureProcess(Capture("substrate-delivery", datapoints));
    ASSERT_TRUE(none);
    EXPECT_EQ(none.value()->Status, "Rejected");
    EXPECT_FALSE(none.value()->ProcessValue.has_value());
  }
  EXPECT_TRUE(Logged(log, {"level=error", "without a datapoint id", "message=CaptureProcess"}))
      << Describe(log);

  auto noMap =
      Make(false, false).OnCaptureProcess(Capture("substrate-delivery", {{"storage-level"}}));
  ASSERT_TRUE(noMap);
  EXPECT_EQ(noMap.value()->Status, "Rejected");
  EXPECT_FALSE(noMap.value()->ProcessValue.has_value());
  EXPECT_TRUE(Logged(
      log,
      {"level=error", "Error while requesting value from service: service node map not loaded"}))
      << Describe(log);
  // Checked once at the end, this covers the four requests above: each was turned down before the
  // PLC was touched.
  EXPECT_THAT(plc.Ops(), IsEmpty());
}

// Two ways to end without a write, with opposite answers. In test mode the payload is parsed,
// logged and accepted; in normal operation without a node map the same payload is rejected with a
// warning.
TEST_F(Handlers, ContractDataWithoutWritesInTestModeOrWithoutNodeMap) {
  core::DataTransferRequest request;
  request.VendorId = "substrate-delivery";
  request.MessageId = "contract-data.kelmar";
  request.Data = FullPayload();

  auto test = Make(true).OnDataTransfer(request);
  ASSERT_TRUE(test);
  EXPECT_EQ(test.value()->Status, "Accepted");
  // The record is written from the parsed values, so it also shows that parsing ran in test mode.
  // The optional nitrogen values appear with four decimals, the quantities as plain whole numbers.
  EXPECT_TRUE(
      Logged(log, {"level=info",
                   "contract data transfer parsed: articleName=Rindergülle contractNumber=4711 "
                   "deliveredQuantity=0 targetQuantity=30000 unit=m3 totalNitrogenKgPerM3=4.1000 "
                   "ammoniumNitrogenKgPerM3=2.5000 supplierName=Hof Meier",
                   "message=DataTransfer"}))
      << Describe(log);

  auto noMap = Make(false, false).OnDataTransfer(request);
  ASSERT_TRUE(noMap);
  EXPECT_EQ(noMap.value()->Status, "Rejected");
  EXPECT_TRUE(Logged(log, {"level=warning",
                           "failed to write contract data to OPC UA: service node map not loaded"}))
      << Describe(log);
  EXPECT_THAT(plc.Ops(), IsEmpty());
}

// A megabyte of data from the control centre takes 8 KiB of the log, with its whole length.
TEST_F(Handlers, DataTransferOfAMegabyteIsLoggedCut) {
  core::DataTransferRequest request;
  request.VendorId = "other-vendor";
  // 1 << 20 is 1048576 bytes. The pattern below leaves the last three digits of the logged length
  // open, so it also fits a length that counts the quotes around a JSON text.
  request.Data = std::string(1 << 20, 'x');
  auto r = Make().OnDataTransfer(request);
  ASSERT_TRUE(r);
  // A vendor that the gateway has no handling for is still accepted; its data only goes to the
  // log.
  EXPECT_EQ(r.value()->Status, "Accepted");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The 200 bytes on top of the 8 KiB leave room for the rest of the record: level, vendor, cut
  // marker and fields.
  EXPECT_LT(lines[0].size(), 8192u + 200u);
  EXPECT_THAT(lines[0], ::testing::ContainsRegex(
                            R"( msg="data transfer \[Vendor: other-vendor Message: \]: x+)"
                            R"(\.\.\.\[cut, 1048[0-9]{3} bytes\]" message=DataTransfer$)"));
}

TEST_F(Handlers, GetConfigurationAnswersFromTheHandlersTable) {
  auto requests = Make();
  // Without a key list the answer holds the whole table, and the list of unknown keys is absent
  // instead of empty.
  core::GetConfigurationRequest all;
  auto everything = requests.OnGetConfiguration(all);
  ASSERT_TRUE(everything);
  ASSERT_TRUE(everything.value()->ConfigurationKey);
  EXPECT_EQ(everything.value()->ConfigurationKey->size(), 9u);
  EXPECT_FALSE(everything.value()->UnknownKey);

  core::GetConfigurationRequest some;
  // One unknown and one known key together: the answer sorts them into separate lists, and the
  // unknown one does not spoil the request. The log keeps the order in which they were asked for.
  some.Key = std::vector<std::string>{"Foo", "HeartbeatInterval"};
  auto answer = requests.OnGetConfiguration(some);
  ASSERT_TRUE(answer);
  EXPECT_THAT(*answer.value()->ConfigurationKey,
              ElementsAre(core::ConfigurationKey{"HeartbeatInterval", false, "86400"}));
  EXPECT_THAT(*answer.value()->UnknownKey, ElementsAre("Foo"));
  EXPECT_TRUE(Logged(log, {"level=info", R"(msg="unknown key: Foo")", "message=GetConfiguration"}))
      << Describe(log);
  EXPECT_TRUE(
      Logged(log, {R"(msg="returning configuration for requested keys: [Foo HeartbeatInterval]")"}))
      << Describe(log);
}

TEST_F(Handlers, ChangeConfigurationIsOnlyAcknowledged) {
  auto requests = Make();
  struct Case {
    std::string key;
    std::string status;
    std::string record;
  };
  // The answer depends on the key alone: a writable one is accepted, a read-only one rejected, and
  // one missing from the table is not supported. Level and text form a single fragment, so they
  // must follow each other directly in the record.
  for (const Case& c : std::vector<Case>{
           {"HeartbeatInterval", "Accepted",
            "level=info msg=\"changed configuration for parameter HeartbeatInterval to 60\""},
           {"SupportedFeatureProfiles", "Rejected",
            "level=error msg=\"couldn't change configuration for readonly parameter "
            "SupportedFeatureProfiles\""},
           {"Foo", "NotSupported",
            "level=error msg=\"couldn't change configuration for unsupported parameter Foo\""},
       }) {
    core::ChangeConfigurationRequest r;
    r.Key = c.key;
    r.Value = "60";
    auto answer = requests.OnChangeConfiguration(r);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer.value()->Status, c.status) << c.key;
    EXPECT_TRUE(Logged(log, {c.record, "message=ChangeConfiguration"})) << Describe(log);
  }
  // The accepted request asked for 60, but the table still has its default. Anything that reads
  // the interval later gets 86400.
  EXPECT_EQ(configuration.at("HeartbeatInterval").Value, "86400");

  auto cleared = requests.OnClearCache({});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared.value()->Status, "Accepted");
  EXPECT_TRUE(Logged(log, {"level=info", R"(msg="cleared mocked cache")", "message=ClearCache"}));
  core::ResetRequest hard;
  hard.Type = "Hard";
  auto reset = requests.OnReset(hard);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset.value()->Status, "Accepted");
  EXPECT_TRUE(
      Logged(log, {"level=warning", R"(msg="no reset logic implemented yet")", "message=Reset"}));
}

// --- confirmations of service results ---

TEST(CaptureConfirmation, StatusAndProcessValues) {
  // 9005 is Rejected while 9001 and 9999 on either side of it are Error, so the codes above 9000
  // cannot be mapped as one range.
  for (const auto& [code, status] : std::vector<std::pair<int, std::string>>{{10, "OnHold"},
                                                                             {20, "InProgress"},
                                                                             {40, "Rejected"},
                                                                             {9005, "Rejected"},
                                                                             {90, "Cancelled"},
                                                                             {30, "Error"},
                                                                             {9001, "Error"},
                                                                             {9999, "Error"}}) {
    EXPECT_EQ(CaptureStatusForCode(code), status) << code;
  }

  // A fixed instant instead of the current time, so that timestamps can be compared for equality.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1714557600));
  const auto stamp = types::NewDateTime(now);
  // A bare error code becomes a list of one process value with one sample: the number as text,
  // sign included, under the measurand errorCode.
  auto errorValue = ConvertErrorCodeToProcessValue(-3, now);
  ASSERT_EQ(errorValue.size(), 1u);
  EXPECT_EQ(errorValue[0].Timestamp, stamp);
  ASSERT_TRUE(errorValue[0].SampledValue);
  ASSERT_EQ(errorValue[0].SampledValue->size(), 1u);
  EXPECT_EQ(errorValue[0].SampledValue->at(0),
            (types::SampledValue{"-3", "", "", "errorCode", ""}));

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Which samples appear depends on the type. A storage location leaves out an empty message and
  // an absent request code, whereas gates send the message even when it is empty. The pairs are
  // compared as a list, so their order counts too: request code, message, then location id.
  for (const auto& [value, pairs] : std::vector<std::pair<sd::ServiceValue, Pairs>>{
           {sd::StorageLevel{-5}, {{"storageLevel", "-5"}}},
           {sd::StorageLocation{3, "", std::nullopt}, {{"storageLocationId", "3"}}},
           {sd::StorageLocation{3, "full", std::nullopt},
            {{"message", "full"}, {"storageLocationId", "3"}}},
           {sd::StorageLocation{12, "no gates available", 90},
            {{"requestCode", "90"},
             {"message", "no gates available"},
             {"storageLocationId", "12"}}},
           {sd::Gates{"", 20}, {{"requestCode", "20"}, {"message", ""}}},
           {sd::GateStatus{30, 40, -2, "gateIsOpen"},
            {{"code", "30"}, {"requestType", "40"}, {"gate", "-2"}, {"message", "gateIsOpen"}}},
       }) {
    SCOPED_TRACE(sd::ToString(value));
    testsupport::RecordingLogger log;
    auto pv = ConvertToProcessValue(value, now, log.log);
    EXPECT_EQ(pv.Timestamp, stamp);
    Pairs got;
    for (const auto& s : pv.SampledValue.value_or(std::vector<types::SampledValue>{})) {
      // Rebuilding the sample from its value and measurand alone requires the other three fields
      // to be empty.
      EXPECT_EQ(s, (types::SampledValue{s.Value, "", "", s.Measurand, ""}));
      got.emplace_back(s.Measurand, s.Value);
    }
    EXPECT_EQ(got, pairs);
  }

  testsupport::RecordingLogger log;
  // A result without a type gives a wholly default process value, without even the timestamp that
  // was passed in.
  EXPECT_EQ(ConvertToProcessValue(std::monostate{}, now, log.log), types::ProcessValue{});
  // The field "message" names the result's type, which is none here.
  EXPECT_THAT(log.Lines(),
              Contains(EndsWith(R"(level=error msg="unknown service type" message=)")));
}

}  // namespace
}  // namespace gateway
