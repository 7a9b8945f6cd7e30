#pragma once
// What the gateway expects of the PLC's nodes: every node of the node map it reads or writes,
// the data type its code takes (request parameters Int16, request statuses UInt16, meter
// readings UInt32, transaction and device ids Int32, texts String, ...), and whether it writes
// the node; and the judgement of what the PLC's attributes say about one node.
// Thread-safety: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commissioning/report.hpp"
#include "configs/service_config.hpp"
#include "opcua/types.hpp"

namespace commissioning {

struct ExpectedNode {
  std::string key;     // in the node map: "Authorization.IdTag"
  std::string nodeId;  // the node map's text
  // The value types the gateway takes, the usual one first.
  std::vector<opcua::BuiltinType> types;
  bool written = false;   // the gateway writes the node
  bool optional = false;  // may be left empty in the node map
  std::string role;       // for nodes not named by their key alone, e.g. the filling station
};

// The nodes of `map` that the gateway uses, in node map order. The pumping-source nodes are not
// among them (see PumpingSources). Nodes the gateway never touches (StopTransaction.Reason,
// CustomerData.Material.AmmoniumNitrogenKgPerM3: the ammonium value goes to
// TotalNitrogenKgPerM3) are left out.
std::vector<ExpectedNode> ExpectedNodes(const configs::SubstrateDeliveryServiceConfig& map);

// Where the gateway finds the pumping source of a filling station, as it decides: the map by
// filling station when it has entries, else the template for stations 1 to `templateStations`
// (a PLC may have fewer; those without a node are not errors), else the one PumpingSource node.
struct PumpingSources {
  enum class From { Map, Template, Single, None } from = From::None;
  std::vector<ExpectedNode> nodes;
};
PumpingSources PumpingSourceNodes(const configs::SubstrateDeliveryServiceConfig& map,
                                  int templateStations);

// How a node id reads in a check: the identifier of a string node id as the PLC program names it
// ("\"Authorization\".\"idTag\""), any other node id as its text.
std::string NodeSubject(const std::string& nodeId);

// What the PLC answered about one node: its Value, DataType, AccessLevel and UserAccessLevel
// attributes, each with its status.
struct NodeAttributes {
  opcua::DataValue value, dataType, accessLevel, userAccessLevel;
};
// The one check line of a node, e.g. FAIL "is Int16 on the PLC, the gateway expects String".
Check JudgeNode(const ExpectedNode& node, const NodeAttributes& found, std::string_view user);

}  // namespace commissioning
