#pragma once
// The service node map: the OPC UA node id of every value the services and the transaction
// bridge exchange with the PLC, read from substrate-delivery-nodes.yaml over built-in defaults.
// Thread-safety: ServiceConfigInstance is set once during start-up and only read afterwards; the
// loading functions are for the start-up thread; the pure functions may run anywhere.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "utils/logger.hpp"

namespace configs {

struct GetStorageLocationNode {
  std::string RequestStatus;
  std::string MaterialId;
  std::string StorageTypeId;
  std::string StorageLocationId;
  bool operator==(const GetStorageLocationNode&) const = default;
};

struct RequestManureStation {
  std::string RequestStatus;
  std::string StorageLocationId;
  std::string RequestType;
  bool operator==(const RequestManureStation&) const = default;
};

struct GetStorageLevel {
  std::string RequestStatus;
  std::string StorageTypeId;
  std::string Level;
  bool operator==(const GetStorageLevel&) const = default;
};

struct RequestGate {
  std::string RequestStatus;
  std::string Gate;
  std::string Type;
  std::string Reason;
  bool operator==(const RequestGate&) const = default;
};

struct Authorization {
  std::string RequestStatus;
  std::string IdTag;
  bool operator==(const Authorization&) const = default;
};

struct CustomerDataMaterial {
  std::string DeliveredQuantity;
  std::string PricePerUnit;
  std::string TargetQuantity;
  std::string TotalNitrogenKgPerM3;
  std::string AmmoniumNitrogenKgPerM3;
  std::string Unit;
  bool operator==(const CustomerDataMaterial&) const = default;
};

struct CustomerData {
  std::string ArticleName;
  std::string ContractNumber;
  CustomerDataMaterial Material;
  std::string SupplierName;
  bool operator==(const CustomerData&) const = default;
};

struct StartTransaction {
  std::string IdTag;
  std::string DeviceId;
  std::string MeterStart;
  std::string PumpingSource;
  // Holds one "%d" for the filling-station number; filled by plain text substitution.
  std::string PumpingSourceTemplate;
  std::string TransactionId;
  std::string RequestStatus;
  bool operator==(const StartTransaction&) const = default;
};

struct StopTransaction {
  std::string IdTag;
  std::string Reason;
  std::string MeterStop;
  std::string TransactionId;
  std::string RequestStatus;
  bool operator==(const StopTransaction&) const = default;
};

// Filling-station number to pumping-source node id. nullopt: never filled (JSON null); an empty
// map: read from an empty YAML mapping (JSON {}).
using PumpingSourceMap = std::optional<std::map<std::int64_t, std::string>>;

struct SubstrateDeliveryServiceConfig {
  configs::GetStorageLocationNode GetStorageLocationNode;
  configs::RequestManureStation RequestManureStation;
  configs::GetStorageLevel GetStorageLevel;
  configs::RequestGate RequestGate;
  configs::Authorization AuthorizationNode;  // YAML key "Authorization"
  configs::CustomerData CustomerDataNode;    // YAML key "CustomerData"
  PumpingSourceMap PumpingSourcesByFillingstation;
  configs::StartTransaction StartTransactionNode;  // YAML key "StartTransaction"
  configs::StopTransaction StopTransactionNode;    // YAML key "StopTransaction"
  bool operator==(const SubstrateDeliveryServiceConfig&) const = default;
};

// The process-wide node map; null until SetupServiceConfig has loaded it successfully.
extern std::shared_ptr<const SubstrateDeliveryServiceConfig> ServiceConfigInstance;

inline constexpr std::string_view kNodeMapFileName = "substrate-delivery-nodes.yaml";

// The built-in node ids.
SubstrateDeliveryServiceConfig DefaultConfig();

// Decodes a node map document over `base`: keys present replace their values, others keep them,
// unknown keys are ignored. A text without any YAML document fails with "EOF".
common::Result<SubstrateDeliveryServiceConfig> DecodeServiceConfig(
    std::string_view text, SubstrateDeliveryServiceConfig base);
// The YAML document SaveConfig writes: block style, record order, empty texts as "".
std::string EncodeServiceConfig(const SubstrateDeliveryServiceConfig& config);
// The JSON form with the record's field names; "null" for an unset map.
std::string ServiceConfigJson(const SubstrateDeliveryServiceConfig* config);
// Base64 (standard, padded) of gzip of ServiceConfigJson. A compression failure is a fatal record
// on the settings logger.
std::string CompressServiceConfig(const SubstrateDeliveryServiceConfig* config);
inline std::string CompressServiceConfig(
    const std::shared_ptr<const SubstrateDeliveryServiceConfig>& config) {
  return CompressServiceConfig(config.get());
}

// Where the node map is looked for and what the loader talks to.
struct NodeMapContext {
  std::filesystem::path etcDir = "/etc/velto-gateway";
  std::filesystem::path workDir = ".";
  utils::Logger* log = nullptr;  // default: the settings logger
  std::ostream* out = nullptr;   // default: standard output
  // Creates nothing (no directory, no probe file, no node map) and says nothing on `out`: the
  // choices of a start are made from what exists and what may be written; a missing file loads as
  // the defaults a start would write, failing only where writing it would fail.
  bool readOnly = false;
};

// Where a load found its node map.
struct NodeMapSource {
  std::string path;
  bool missing = false;  // not there: a start writes the defaults there
};

// The file to use: in etcDir when it exists or can be created and a new file can be made there;
// otherwise the file in the working directory ("substrate-delivery-nodes.yaml" for ".").
std::string getConfigPath(const NodeMapContext& ctx = {});
// Defaults merged with the file; a missing file is created with the defaults. `source`, when set,
// learns the path and whether the file was missing.
common::Result<SubstrateDeliveryServiceConfig> LoadConfig(const NodeMapContext& ctx = {},
                                                          NodeMapSource* source = nullptr);
// Writes `config` to `filename` (created or truncated) and announces it on `out`.
common::Result<void> SaveConfig(const SubstrateDeliveryServiceConfig& config,
                                const std::string& filename, std::ostream* out = nullptr);
// Start-up step: LoadConfig; on success sets ServiceConfigInstance, otherwise writes
// "error loading configuration: ..." to standard output and leaves it unset.
void SetupServiceConfig(const NodeMapContext& ctx = {});

}  // namespace configs
