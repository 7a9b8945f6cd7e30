/*
 * Turns the node map into a list of expectations and judges the PLC's answers against them.
 * ExpectedNodes and PumpingSourceNodes build ExpectedNode entries from the configuration;
 * JudgeNode takes one entry with the attributes read for it and reduces them to a single Check.
 * The helpers in the unnamed namespace word the types and pick the access bytes out of the
 * answers. Nothing here talks to the PLC or keeps state between calls: the caller reads in between
 * and must keep each entry paired with its own answers.
 */
#include "commissioning/nodes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "gateway/transactions.hpp"
#include "opcua/services.hpp"
#include "opcua/status_codes.hpp"

namespace commissioning {
namespace {

using opcua::BuiltinType;

constexpr BuiltinType kStatus = BuiltinType::UInt16;
// A change here does not reach CustomerData.ContractNumber, which names Int16 itself.
constexpr BuiltinType kParameter = BuiltinType::Int16;

// Appends entries with exactly one accepted type and no role. It holds a reference to the list, so
// it must not outlive it; the call operator can be const because only the referenced list changes.
struct Add {
  std::vector<ExpectedNode>& out;
  void operator()(std::string key, const std::string& nodeId, BuiltinType type, bool written,
                  bool optional = false) const {
    out.push_back(ExpectedNode{std::move(key), nodeId, {type}, written, optional, ""});
  }
};

// The text of one or more types: "String", "UInt16, UInt32, Int16 or Int32".
std::string typesText(const std::vector<BuiltinType>& types) {
  std::string text;
  for (std::size_t i = 0; i < types.size(); ++i) {
    // The last entry gets " or ", the ones between get a comma: with four types, i = 1 and 2 add
    // ", " and i = 3 adds " or ". A single type gets neither.
    if (i > 0) text += i + 1 == types.size() ? " or " : ", ";
    text += opcua::BuiltinTypeName(types[i]);
  }
  return text;
}

// The name of a DataType attribute's node: a built-in type by its name, the usual abstract and
// derived types of namespace 0 by theirs, anything else as its node id. `concrete` tells whether
// the name is one of the built-in value types, which a value of that node must have.
struct DeclaredType {
  std::string name;
  // Empty for abstract, derived and unknown types. JudgeNode can then only warn, because the
  // declaration does not settle which type a value will have.
  std::optional<BuiltinType> concrete;
};
DeclaredType declaredType(const opcua::NodeId& id) {
  const uint32_t* numeric = std::get_if<uint32_t>(&id.id);
  // The numbers mean these types in namespace 0 only; the same number in another namespace is a
  // different node and is named by its id, as is any id that is not numeric.
  if (id.ns == 0 && numeric != nullptr) {
    // Boolean (1) to LocalizedText (21): the DataType node ids of the built-in types.
    if (*numeric >= 1 && *numeric <= 21) {
      // The cast relies on the enumerators of BuiltinType having the same numbers as the DataType
      // node ids.
      const auto type = static_cast<BuiltinType>(*numeric);
      return {std::string(opcua::BuiltinTypeName(type)), type};
    }
    switch (*numeric) {
      case 22:
        return {"Structure", std::nullopt};
      case 24:
        return {"BaseDataType (any type)", std::nullopt};
      case 26:
        return {"Number (any number)", std::nullopt};
      case 27:
        return {"Integer (any integer)", std::nullopt};
      case 28:
        return {"UInteger (any unsigned integer)", std::nullopt};
      case 29:
        return {"Enumeration", std::nullopt};
      case 290:
        return {"Duration", std::nullopt};
      case 294:
        return {"UtcTime", std::nullopt};
      default:
        break;
    }
  }
  return {"the data type " + id.ToString(), std::nullopt};
}

bool among(const std::vector<BuiltinType>& types, BuiltinType t) {
  return std::find(types.begin(), types.end(), t) != types.end();
}

// Gives null when the attribute has no good status, no value or a value that is not a Byte;
// JudgeNode treats all three as unknown rather than as a missing right.
const uint8_t* byteOf(const opcua::DataValue& v) {
  return v.Status().IsGood() && v.value ? v.value->Get<uint8_t>() : nullptr;
}

}  // namespace

// The types and the written flag must follow what the gateway's code does with each node, because
// JudgeNode fails a node on a mismatch. A node left empty in the configuration is listed all the
// same; the caller decides by `optional` what that means.
std::vector<ExpectedNode> ExpectedNodes(const configs::SubstrateDeliveryServiceConfig& m) {
  std::vector<ExpectedNode> out;
  Add add{out};
  const auto& loc = m.GetStorageLocationNode;
  add("GetStorageLocationNode.RequestStatus", loc.RequestStatus, kStatus, true);
  add("GetStorageLocationNode.MaterialId", loc.MaterialId, kParameter, true);
  add("GetStorageLocationNode.StorageTypeId", loc.StorageTypeId, kParameter, true);
  add("GetStorageLocationNode.StorageLocationId", loc.StorageLocationId, kParameter, false);
  const auto& manure = m.RequestManureStation;
  add("RequestManureStation.RequestStatus", manure.RequestStatus, kStatus, true);
  // Written here but read in GetStorageLocationNode above: the direction belongs to the entry, not
  // to the name.
  add("RequestManureStation.StorageLocationId", manure.StorageLocationId, kParameter, true);
  add("RequestManureStation.RequestType", manure.RequestType, kParameter, true);
  const auto& level = m.GetStorageLevel;
  add("GetStorageLevel.RequestStatus", level.RequestStatus, kStatus, true);
  add("GetStorageLevel.StorageTypeId", level.StorageTypeId, kParameter, true);
  add("GetStorageLevel.Level", level.Level, kParameter, false);
  const auto& gate = m.RequestGate;
  add("RequestGate.RequestStatus", gate.RequestStatus, kStatus, true);
  add("RequestGate.Gate", gate.Gate, kParameter, true);
  add("RequestGate.Type", gate.Type, kParameter, true);
  // Empty by default: the gateway's write then goes to the null node, and its refusal is ignored.
  add("RequestGate.Reason", gate.Reason, kParameter, true, /*optional=*/true);
  const auto& auth = m.AuthorizationNode;
  add("Authorization.RequestStatus", auth.RequestStatus, kStatus, true);
  add("Authorization.IdTag", auth.IdTag, BuiltinType::String, false);
  const auto& customer = m.CustomerDataNode;
  add("CustomerData.ArticleName", customer.ArticleName, BuiltinType::String, true);
  add("CustomerData.ContractNumber", customer.ContractNumber, BuiltinType::Int16, true);
  add("CustomerData.Material.DeliveredQuantity", customer.Material.DeliveredQuantity,
      BuiltinType::UInt32, true);
  add("CustomerData.Material.PricePerUnit", customer.Material.PricePerUnit, BuiltinType::Float,
      true);
  add("CustomerData.Material.TargetQuantity", customer.Material.TargetQuantity, BuiltinType::UInt32,
      true);
  // Left empty, the nitrogen value is not written at all.
  add("CustomerData.Material.TotalNitrogenKgPerM3", customer.Material.TotalNitrogenKgPerM3,
      BuiltinType::Float, true, /*optional=*/true);
  add("CustomerData.Material.Unit", customer.Material.Unit, BuiltinType::String, true);
  add("CustomerData.SupplierName", customer.SupplierName, BuiltinType::String, true);
  const auto& start = m.StartTransactionNode;
  add("StartTransaction.IdTag", start.IdTag, BuiltinType::String, false);
  add("StartTransaction.DeviceId", start.DeviceId, BuiltinType::Int32, false);
  add("StartTransaction.MeterStart", start.MeterStart, BuiltinType::UInt32, false);
  // The gateway writes the id at the start and reads it back from StopTransaction at the stop, so
  // only this one needs write access.
  add("StartTransaction.TransactionId", start.TransactionId, BuiltinType::Int32, true);
  add("StartTransaction.RequestStatus", start.RequestStatus, kStatus, true);
  const auto& stop = m.StopTransactionNode;
  add("StopTransaction.IdTag", stop.IdTag, BuiltinType::String, false);
  add("StopTransaction.MeterStop", stop.MeterStop, BuiltinType::UInt32, false);
  add("StopTransaction.TransactionId", stop.TransactionId, BuiltinType::Int32, false);
  add("StopTransaction.RequestStatus", stop.RequestStatus, kStatus, true);
  return out;
}

// Exactly one source is used, never a mixture: the first of map, template and single node that is
// not empty wins. With none of them, `from` stays None and the list is empty.
PumpingSources PumpingSourceNodes(const configs::SubstrateDeliveryServiceConfig& m,
                                  int templateStations) {
  // The number types the transaction bridge reads a pumping source from.
  const std::vector<BuiltinType> types = {BuiltinType::UInt16, BuiltinType::UInt32,
                                          BuiltinType::Int16, BuiltinType::Int32};
  const auto& start = m.StartTransactionNode;
  const auto& byStation = m.PumpingSourcesByFillingstation;
  PumpingSources sources;
  // Pumping sources are read, never written, and not optional, so an entry with an empty node id
  // becomes a failure in the check.
  auto add = [&](std::string key, std::string nodeId, std::string role) {
    sources.nodes.push_back(
        ExpectedNode{std::move(key), std::move(nodeId), types, false, false, std::move(role)});
  };
  if (byStation && !byStation->empty()) {
    sources.from = PumpingSources::From::Map;
    for (const auto& [station, node] : *byStation) {
      // The resolver from gateway/transactions.hpp picks the node id, so the check does not carry
      // a second copy of that choice.
      add(fmt::format("PumpingSourcesByFillingstation.{}", station),
          gateway::resolvePumpingSourceNode(start, byStation, station),
          fmt::format("pumping source of filling station {}", station));
    }
  } else if (!start.PumpingSourceTemplate.empty()) {
    sources.from = PumpingSources::From::Template;
    // Without "%d" the template gives the same node for each station, so one entry is enough. With
    // it and templateStations = 3, stations 1, 2 and 3 get an entry each.
    const bool perStation = start.PumpingSourceTemplate.find("%d") != std::string::npos;
    for (int station = 1; station <= (perStation ? templateStations : 1); ++station) {
      // These entries share one key; only the role tells the stations apart in the report.
      add("StartTransaction.PumpingSourceTemplate",
          gateway::resolvePumpingSourceNode(start, byStation, station),
          perStation ? fmt::format("pumping source of filling station {}", station)
                     : std::string("pumping source of every filling station"));
    }
  } else if (!start.PumpingSource.empty()) {
    sources.from = PumpingSources::From::Single;
    add("StartTransaction.PumpingSource", start.PumpingSource,
        "pumping source of every filling station");
  }
  return sources;
}

std::string NodeSubject(const std::string& nodeId) {
  auto parsed = opcua::NodeId::Parse(nodeId);
  if (parsed) {
    // Only the identifier is kept, so "ns=3;s=Level" reads as "Level". Numeric and other ids, and
    // text that does not parse, come back unchanged.
    if (const auto* text = std::get_if<std::string>(&parsed.value().id)) return *text;
  }
  return nodeId;
}

// Collects all findings before deciding, so one line can name several faults. Failures outrank
// warnings, and warnings are dropped when there is a failure.
Check JudgeNode(const ExpectedNode& node, const NodeAttributes& found, std::string_view user) {
  Check check{Status::Ok, "PLC", NodeSubject(node.nodeId), ""};
  // With a role this reads " (node map KEY: ROLE)", without one " (node map KEY)".
  const std::string where =
      fmt::format(" (node map {}{}{})", node.key, node.role.empty() ? "" : ": ", node.role);
  const std::string expected = typesText(node.types);
  // Every return goes through here, so each text ends with the place in the node map to correct.
  auto finish = [&](Status status, std::string text) {
    check.status = status;
    check.text = std::move(text) + where;
    return check;
  };

  const opcua::StatusCode valueStatus = found.value.Status();
  if (valueStatus == opcua::status::BadNodeIdUnknown ||
      found.dataType.Status() == opcua::status::BadNodeIdUnknown) {
    // Ends at once, since the other attributes of an unknown node have nothing to add.
    return finish(Status::Fail, "does not exist on the PLC");
  }
  std::vector<std::string> failures, warnings;
  if (valueStatus.IsBad()) {
    // The judgement goes on: the declared type and the access bits may still show further faults.
    failures.push_back(fmt::format("cannot be read on the PLC ({})", valueStatus.ToString()));
  }

  // The value's type is what the gateway's code meets; the declared type is what every value
  // of the node will have.
  std::optional<DeclaredType> declared;
  if (found.dataType.Status().IsGood() && found.dataType.value) {
    if (const auto* id = found.dataType.value->Get<opcua::NodeId>()) declared = declaredType(*id);
  }
  // Null also for an empty variant, so a node that was never given a value is told apart from one
  // of the wrong type.
  const opcua::Variant* value =
      valueStatus.IsGood() && found.value.value && !found.value.value->IsEmpty()
          ? &*found.value.value
          : nullptr;
  std::string typeText;
  // The branches run from the strongest evidence to the weakest, and only one applies. The array
  // test comes first because an array of the right element type would pass the type test. A node
  // declared Number that holds a fitting Int16 gets past both and ends as a warning, as its next
  // value may differ.
  if (value != nullptr && value->IsArray()) {
    failures.push_back(fmt::format("is an array of {} on the PLC, the gateway expects one {}",
                                   opcua::BuiltinTypeName(value->Type()), expected));
  } else if (value != nullptr && !among(node.types, value->Type())) {
    failures.push_back(fmt::format("is {} on the PLC, the gateway expects {}",
                                   opcua::BuiltinTypeName(value->Type()), expected));
  } else if (declared && declared->concrete && !among(node.types, *declared->concrete)) {
    failures.push_back(
        fmt::format("is {} on the PLC, the gateway expects {}", declared->name, expected));
  } else if (declared && !declared->concrete) {
    warnings.push_back(fmt::format(
        "is declared {} on the PLC and {}; the gateway expects {} every time", declared->name,
        value != nullptr ? fmt::format("holds {} now", opcua::BuiltinTypeName(value->Type()))
                         : std::string("holds no value"),
        expected));
  } else if (value == nullptr && valueStatus.IsGood()) {
    warnings.push_back(fmt::format("holds no value yet (declared {})",
                                   declared ? declared->name : std::string("with no data type")));
  } else if (valueStatus.IsGood()) {
    // The branch before has taken the good status without a value, so `value` is set here.
    typeText = opcua::BuiltinTypeName(value->Type());
  }

  const uint8_t* access = byteOf(found.accessLevel);
  const uint8_t* userAccess = byteOf(found.userAccessLevel);
  const std::string who =
      user.empty() ? std::string("an anonymous session") : fmt::format("the user \"{}\"", user);
  // AccessLevel is a bit mask with CurrentRead = 1 and CurrentWrite = 2: a 3 passes both tests, a
  // 1 passes this one and fails the write test below.
  if (access != nullptr && (*access & opcua::kAccessLevelCurrentRead) == 0) {
    failures.push_back("is not readable on the PLC (AccessLevel without CurrentRead)");
  }
  if (node.written) {
    // The node's own right is tested before the user's, so a node that is read-only for everyone
    // is not blamed on the user. A missing AccessLevel does not hide a UserAccessLevel that denies
    // writing; the warning is left for what neither byte settles.
    if (access != nullptr && (*access & opcua::kAccessLevelCurrentWrite) == 0) {
      failures.push_back("is read-only on the PLC, the gateway writes it");
    } else if (userAccess != nullptr && (*userAccess & opcua::kAccessLevelCurrentWrite) == 0) {
      failures.push_back(
          fmt::format("is not writable for {} on the PLC, the gateway writes it", who));
    } else if (access == nullptr || userAccess == nullptr) {
      // When both are missing, AccessLevel is the one named.
      const opcua::DataValue& bad = access == nullptr ? found.accessLevel : found.userAccessLevel;
      warnings.push_back(
          fmt::format("whether the gateway may write it is unknown ({}: {})",
                      access == nullptr ? "AccessLevel" : "UserAccessLevel",
                      bad.Status().IsGood() ? std::string("not a Byte") : bad.Status().ToString()));
    }
  }

  auto join = [](const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& p : parts) text += (text.empty() ? "" : "; ") + p;
    return text;
  };
  if (!failures.empty()) return finish(Status::Fail, join(failures));
  if (!warnings.empty()) return finish(Status::Warn, join(warnings));
  // Reached without any finding, for example "UInt16, writable, as the gateway expects" followed
  // by the key.
  return finish(Status::Ok, fmt::format("{}{}, as the gateway expects", typeText,
                                        node.written ? ", writable" : ""));
}

}  // namespace commissioning
