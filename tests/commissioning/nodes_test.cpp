/*
 * Checks what the gateway expects of the PLC's nodes and how the answers of a PLC are judged
 * against it, without any connection. The first two tests derive expectations from a
 * configuration: ExpectedNodes for the fixed nodes, PumpingSourceNodes for those that depend on
 * the filling station. The last one builds attribute values by hand with the small helpers and
 * passes them with an expectation to JudgeNode. Its texts are compared word for word, so a change
 * of wording there has to be made here as well.
 */
#include "commissioning/nodes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "opcua/services.hpp"
#include "opcua/status_codes.hpp"

namespace {

using commissioning::ExpectedNode;
using commissioning::NodeAttributes;
using commissioning::Status;
using opcua::BuiltinType;
using opcua::DataValue;
using opcua::NodeId;
using opcua::Variant;

// What the gateway's code takes from a node and whether it writes it, for the nodes where a
// wrong expectation would pass a PLC that the gateway then fails on.
TEST(ExpectedNodesTest, TypesAndWritesOfTheNodesTheGatewayUses) {
  std::map<std::string, ExpectedNode> byKey;
  // A key that occurred twice would overwrite its first entry, so the size checked further down
  // counts distinct keys.
  for (const auto& n : commissioning::ExpectedNodes(configs::DefaultConfig())) byKey[n.key] = n;
  struct Want {
    const char* key;
    BuiltinType type;
    bool written;
  };
  // Types are compared exactly, signedness included: the RequestStatus nodes are UInt16, while
  // most ids and reasons are signed.
  const Want wants[] = {
      {"GetStorageLocationNode.RequestStatus", BuiltinType::UInt16, true},
      {"GetStorageLocationNode.MaterialId", BuiltinType::Int16, true},
      {"GetStorageLocationNode.StorageLocationId", BuiltinType::Int16, false},
      {"GetStorageLevel.Level", BuiltinType::Int16, false},
      {"RequestGate.Reason", BuiltinType::Int16, true},
      {"Authorization.RequestStatus", BuiltinType::UInt16, true},
      {"Authorization.IdTag", BuiltinType::String, false},
      {"CustomerData.ContractNumber", BuiltinType::Int16, true},
      {"CustomerData.Material.DeliveredQuantity", BuiltinType::UInt32, true},
      {"CustomerData.Material.PricePerUnit", BuiltinType::Float, true},
      {"CustomerData.Material.TotalNitrogenKgPerM3", BuiltinType::Float, true},
      {"StartTransaction.DeviceId", BuiltinType::Int32, false},
      {"StartTransaction.MeterStart", BuiltinType::UInt32, false},
      {"StartTransaction.TransactionId", BuiltinType::Int32, true},
      {"StopTransaction.TransactionId", BuiltinType::Int32, false},
      {"StopTransaction.MeterStop", BuiltinType::UInt32, false},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.key);
    // Must stop the test on a missing key: operator[] below would insert an empty node and blur
    // the result.
    ASSERT_EQ(byKey.count(w.key), 1u);
    EXPECT_THAT(byKey[w.key].types, testing::ElementsAre(w.type));
    EXPECT_EQ(byKey[w.key].written, w.written);
  }
  // Pins the whole set, not just the rows above: a node added to or taken from the expectations
  // changes this number. It is read before the lookups with operator[] below, which could add a
  // key.
  EXPECT_EQ(byKey.size(), 33u);
  // Never touched by the gateway, so never judged.
  EXPECT_EQ(byKey.count("StopTransaction.Reason"), 0u);
  EXPECT_EQ(byKey.count("CustomerData.Material.AmmoniumNitrogenKgPerM3"), 0u);
  EXPECT_EQ(byKey["Authorization.IdTag"].nodeId, R"(ns=3;s="Authorization"."idTag")");
  EXPECT_TRUE(byKey["RequestGate.Reason"].optional);
  EXPECT_FALSE(byKey["RequestGate.Gate"].optional);
}

// The pumping source of a filling station, chosen as the transaction bridge chooses it.
TEST(ExpectedNodesTest, PumpingSourcesAsTheGatewayFindsThem) {
  using From = commissioning::PumpingSources::From;
  // Still has the template of the default configuration, so this case shows that a filled map goes
  // before the template.
  auto withMap = configs::DefaultConfig();
  withMap.PumpingSourcesByFillingstation =
      std::map<std::int64_t, std::string>{{2, "ns=4;s=two"}, {7, "ns=4;s=seven"}};
  auto single = configs::DefaultConfig();
  // The template has to be emptied, or it would win over the single node.
  single.StartTransactionNode.PumpingSourceTemplate = "";
  single.StartTransactionNode.PumpingSource = "ns=4;s=one";
  // Copied from single, where the template is already empty; clearing the node too leaves no
  // source at all.
  auto none = single;
  none.StartTransactionNode.PumpingSource = "";
  auto emptyMap = configs::DefaultConfig();
  // A map that is set but has no entries, unlike the default configuration, which the template
  // case uses as it is.
  emptyMap.PumpingSourcesByFillingstation = std::map<std::int64_t, std::string>{};

  struct Case {
    const char* name;
    configs::SubstrateDeliveryServiceConfig map;
    From from;
    std::vector<std::string> nodes;
  };
  const Case cases[] = {
      {"map by filling station", withMap, From::Map, {"ns=4;s=two", "ns=4;s=seven"}},
      {"template",
       configs::DefaultConfig(),
       From::Template,
       {R"(ns=4;s="fillingStation1Data"."pumpingSource")",
        R"(ns=4;s="fillingStation2Data"."pumpingSource")",
        R"(ns=4;s="fillingStation3Data"."pumpingSource")"}},
      {"an empty map falls back to the template",
       emptyMap,
       From::Template,
       {R"(ns=4;s="fillingStation1Data"."pumpingSource")",
        R"(ns=4;s="fillingStation2Data"."pumpingSource")",
        R"(ns=4;s="fillingStation3Data"."pumpingSource")"}},
      {"one node for all", single, From::Single, {"ns=4;s=one"}},
      {"none", none, From::None, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 3 is the number of filling stations and drives only the template, which yields stations
    // 1, 2 and 3. The map yields its own entries, station 7 included, and the single node appears
    // once rather than three times.
    const auto sources = commissioning::PumpingSourceNodes(c.map, 3);
    EXPECT_EQ(sources.from, c.from);
    std::vector<std::string> ids;
    for (const auto& n : sources.nodes) {
      ids.push_back(n.nodeId);
      // Holds for whichever way the node was found: the source is only read, and any of four
      // integer types will do.
      EXPECT_FALSE(n.written);
      EXPECT_THAT(n.types, testing::UnorderedElementsAre(BuiltinType::UInt16, BuiltinType::UInt32,
                                                         BuiltinType::Int16, BuiltinType::Int32));
    }
    // Order counts in this comparison; the map's nodes come by ascending station number, 2 before
    // 7.
    EXPECT_EQ(ids, c.nodes);
  }
}

// An attribute the server refused to give: a status and no value.
DataValue Bad(opcua::StatusCode code) {
  DataValue v;
  v.status = code;
  return v;
}
DataValue Of(Variant v) {
  DataValue d;
  d.value = std::move(v);
  return d;
}
// The DataType attribute is itself a node id, in namespace 0 for the built-in types. The cases use
// 4 for Int16, 5 for UInt16, 6 for Int32, 10 for Float, 12 for String and 24 for BaseDataType.
DataValue Type(uint32_t id) {
  return Of(Variant(NodeId(0, id)));
}
// The parameter is uint8_t because access levels are a Byte in OPC UA; an int would put another
// type into the Variant.
DataValue Access(uint8_t bits) {
  return Of(Variant(bits));
}

constexpr uint8_t kRead = opcua::kAccessLevelCurrentRead;
constexpr uint8_t kReadWrite = opcua::kAccessLevelCurrentRead | opcua::kAccessLevelCurrentWrite;

// What the PLC's attributes of one node say, in the words of the check's line.
TEST(JudgeNodeTest, LinesAPlcProgrammerUnderstands) {
  // After the node id come the accepted types and whether the gateway writes the node. The last
  // text, empty here, describes the node and is added to the message after the key.
  const ExpectedNode idTag{"Authorization.IdTag",
                           R"(ns=3;s="Authorization"."idTag")",
                           {BuiltinType::String},
                           false,
                           false,
                           ""};
  const ExpectedNode status{"Authorization.RequestStatus",
                            R"(ns=3;s="Authorization"."requestStatus")",
                            {BuiltinType::UInt16},
                            true,
                            false,
                            ""};
  // The order of the types is the order in which the message lists them: "UInt16, UInt32, Int16 or
  // Int32".
  const ExpectedNode source{
      "PumpingSourcesByFillingstation.3",
      "ns=4;i=77",
      {BuiltinType::UInt16, BuiltinType::UInt32, BuiltinType::Int16, BuiltinType::Int32},
      false,
      false,
      "pumping source of filling station 3"};
  const DataValue string = Of(Variant(std::string("tag")));
  const DataValue u16 = Of(Variant(uint16_t{10}));
  struct Case {
    const char* name;
    ExpectedNode node;
    // In this order: value, data type, access level, and access level of the session's user. The
    // last two are told apart in the messages: a node can be writable in general and still closed
    // to this user.
    NodeAttributes found;
    Status status;
    std::string text;
  };
  // A missing node gives one finding although all four attributes are bad; otherwise the findings
  // are joined with "; ", as for a wrong type that is also read-only. The declared type counts
  // even without a value: an empty value with Type(4) is still reported as Int16. Warn is for what
  // cannot be settled: BaseDataType holds UInt16 now but may hold something else later, and an
  // unknown AccessLevel stays a warning although the user's level allows writing.
  const Case cases[] = {
      {"as expected, read",
       idTag,
       {string, Type(12), Access(kRead), Access(kRead)},
       Status::Ok,
       "String, as the gateway expects (node map Authorization.IdTag)"},
      {"as expected, written",
       status,
       {u16, Type(5), Access(kReadWrite), Access(kReadWrite)},
       Status::Ok,
       "UInt16, writable, as the gateway expects (node map Authorization.RequestStatus)"},
      {"missing",
       idTag,
       {Bad(opcua::status::BadNodeIdUnknown), Bad(opcua::status::BadNodeIdUnknown),
        Bad(opcua::status::BadNodeIdUnknown), Bad(opcua::status::BadNodeIdUnknown)},
       Status::Fail,
       "does not exist on the PLC (node map Authorization.IdTag)"},
      {"another data type",
       idTag,
       {Of(Variant(int16_t{3})), Type(4), Access(kRead), Access(kRead)},
       Status::Fail,
       "is Int16 on the PLC, the gateway expects String (node map Authorization.IdTag)"},
      {"declared as another type, no value yet",
       status,
       {Of(Variant()), Type(4), Access(kReadWrite), Access(kReadWrite)},
       Status::Fail,
       "is Int16 on the PLC, the gateway expects UInt16 (node map Authorization.RequestStatus)"},
      {"an array",
       idTag,
       {Of(Variant::Array(BuiltinType::String, {std::string("a")}).value()), Type(12),
        Access(kRead), Access(kRead)},
       Status::Fail,
       "is an array of String on the PLC, the gateway expects one String (node map "
       "Authorization.IdTag)"},
      {"read-only where the gateway writes",
       status,
       {u16, Type(5), Access(kRead), Access(kRead)},
       Status::Fail,
       "is read-only on the PLC, the gateway writes it (node map Authorization.RequestStatus)"},
      {"writable, but not for the session's user",
       status,
       {u16, Type(5), Access(kReadWrite), Access(kRead)},
       Status::Fail,
       "is not writable for the user \"operator\" on the PLC, the gateway writes it (node map "
       "Authorization.RequestStatus)"},
      {"type and access both wrong",
       status,
       {Of(Variant(int16_t{0})), Type(4), Access(kRead), Access(kRead)},
       Status::Fail,
       "is Int16 on the PLC, the gateway expects UInt16; is read-only on the PLC, the gateway "
       "writes it (node map Authorization.RequestStatus)"},
      {"not readable",
       idTag,
       {Bad(opcua::status::BadNotReadable), Type(12), Access(0), Access(0)},
       Status::Fail,
       "cannot be read on the PLC (BadNotReadable (0x803A0000)); is not readable on the PLC "
       "(AccessLevel without CurrentRead) (node map Authorization.IdTag)"},
      {"declared as any type",
       status,
       {u16, Type(24), Access(kReadWrite), Access(kReadWrite)},
       Status::Warn,
       "is declared BaseDataType (any type) on the PLC and holds UInt16 now; the gateway expects "
       "UInt16 every time (node map Authorization.RequestStatus)"},
      {"access levels not told",
       status,
       {u16, Type(5), Bad(opcua::status::BadAttributeIdInvalid), Access(kReadWrite)},
       Status::Warn,
       "whether the gateway may write it is unknown (AccessLevel: BadAttributeIdInvalid "
       "(0x80350000)) (node map Authorization.RequestStatus)"},
      {"pumping source of one of several types",
       source,
       {Of(Variant(int32_t{3})), Type(6), Access(kRead), Access(kRead)},
       Status::Ok,
       "Int32, as the gateway expects (node map PumpingSourcesByFillingstation.3: pumping source "
       "of filling station 3)"},
      {"pumping source of none of them",
       source,
       {Of(Variant(3.5f)), Type(10), Access(kRead), Access(kRead)},
       Status::Fail,
       "is Float on the PLC, the gateway expects UInt16, UInt32, Int16 or Int32 (node map "
       "PumpingSourcesByFillingstation.3: pumping source of filling station 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The user name shows up only in the text about missing write access for the user.
    const auto check = commissioning::JudgeNode(c.node, c.found, "operator");
    EXPECT_EQ(check.area, "PLC");
    // Computed with the same function as a cross-check only; the literal forms are compared after
    // the loop.
    EXPECT_EQ(check.subject, commissioning::NodeSubject(c.node.nodeId));
    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(check.text, c.text);
  }
  // A string node id reads as the PLC program names it; others as the node id.
  EXPECT_EQ(commissioning::NodeSubject(idTag.nodeId), R"("Authorization"."idTag")");
  // Only a string id loses its "ns=3;s=" part; a numeric one stays whole, as the number alone
  // would not say which namespace it is in.
  EXPECT_EQ(commissioning::NodeSubject("ns=4;i=77"), "ns=4;i=77");
  // Without a user name the session is anonymous.
  const NodeAttributes noUserWrite{u16, Type(5), Access(kReadWrite), Access(kRead)};
  // The same attributes as in the case of the user who may not write; only the empty name changes
  // the wording.
  EXPECT_THAT(commissioning::JudgeNode(status, noUserWrite, "").text,
              testing::HasSubstr("is not writable for an anonymous session on the PLC"));
}

}  // namespace
