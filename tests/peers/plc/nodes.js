"use strict";
// The PLC's data blocks as the gateway's default node map names them, with the data type the PLC
// holds in each node and its value after a (re)start.

const ns3 = [
  ["GetStorageLocationData", [
    ["requestStatus", "UInt16", 0],
    ["materialId", "Int16", 0],
    ["storageTypeId", "Int16", 0],
    ["storageLocationId", "Int16", 0],
  ]],
  ["RequestManureStationData", [
    ["requestStatus", "UInt16", 0],
    ["storageTypeId", "Int16", 0],
    ["requestType", "Int16", 0],
  ]],
  ["GetStorageLevelData", [
    ["requestStatus", "UInt16", 0],
    ["storageTypeId", "Int16", 0],
    ["level", "Int16", 0],
  ]],
  ["RequestGateData", [
    ["requestStatus", "UInt16", 0],
    ["gate", "Int16", 0],
    ["type", "Int16", 0],
  ]],
  ["Authorization", [
    ["requestStatus", "UInt16", 0],
    ["idTag", "String", ""],
  ]],
  ["customerData", [
    ["articleName", "String", ""],
    ["contractNumber", "Int16", 0],
    ["material\".\"deliveredQuantity", "UInt32", 0],
    ["material\".\"pricePerUnit", "Float", 0],
    ["material\".\"targetQuantity", "UInt32", 0],
    ["material\".\"totalNitrogenKgPerM3", "Float", 0],
    ["material\".\"ammoniumNitrogenKgPerM3", "Float", 0],
    ["material\".\"unit", "String", ""],
    ["supplierName", "String", ""],
  ]],
  ["StartTransaction", [
    ["idTag", "String", ""],
    ["deviceId", "Int32", 0],
    ["meterStart", "UInt32", 0],
    ["transactionId", "Int32", 0],
    ["requestStatus", "UInt16", 0],
  ]],
  ["StopTransaction", [
    ["idTag", "String", ""],
    ["reason", "String", ""],
    ["meterStop", "UInt32", 0],
    ["transactionId", "Int32", 0],
    ["requestStatus", "UInt16", 0],
  ]],
];

const FILLING_STATIONS = 4;

// [{nodeId, type, value}] in node map order.
function defaultNodes() {
  const nodes = [];
  for (const [block, fields] of ns3) {
    for (const [field, type, value] of fields) {
      nodes.push({ nodeId: `ns=3;s="${block}"."${field}"`, type, value });
    }
  }
  for (let station = 1; station <= FILLING_STATIONS; station++) {
    // Pumping source n at filling station n.
    nodes.push({ nodeId: `ns=4;s="fillingStation${station}Data"."pumpingSource"`, type: "UInt16", value: station });
  }
  return nodes;
}

module.exports = { defaultNodes };
