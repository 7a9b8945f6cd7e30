#pragma once
// The delivery services the control centre asks for through CaptureProcess: storage location,
// storage level, manure station, process status and gate. SubstrateDelivery checks and converts
// the request's parameters and calls SubstrateDeliveryStore, which carries the service out with
// the PLC over the nodes of the service node map, records trace points and returns the result.
//
// An operation returns a common::Result of its record. A failure the PLC reported, or a wrong
// parameter, is a common::Error carrying a substrate_delivery::Error
// (err.As<substrate_delivery::Error>()); any other error (a parameter that is not a number, a
// missing node map) is a plain common::Error. A failure that still reports a record (a failed gate
// request reports the request code it got) carries it as a FailedRecord detail.
//
// Thread-safety: a store serves one request at a time (the control centre's requests arrive one
// by one); build one store per request or per handling thread. The PLC access, tracer and test-mode
// state it uses may be shared.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "clouds/velto/trace.hpp"
#include "common/result.hpp"
#include "configs/service_config.hpp"
#include "plc/node_access.hpp"
#include "services/substrate_delivery/handler.hpp"
#include "utils/logger.hpp"

namespace substrate_delivery {

struct StorageLocation {
  std::int16_t StorageLocationId = 0;
  std::string Message;                       // empty unless the PLC had no gates available
  std::optional<std::uint16_t> RequestCode;  // absent unless the PLC had no gates available
  bool operator==(const StorageLocation&) const = default;
};

struct StorageLevel {
  std::int16_t Level = 0;
  bool operator==(const StorageLevel&) const = default;
};

struct Gates {
  std::string Message;
  std::optional<std::uint16_t> RequestCode;  // present whenever no error is returned
  bool operator==(const Gates&) const = default;
};

// What RequestValue answers: nothing (manure station, unknown datapoint) or one record.
using ServiceValue = std::variant<std::monostate, StorageLocation, StorageLevel, Gates, GateStatus>;

// The record a failed operation still reports, as its error's detail. RequestValue's failures
// always carry one: the operation's own, else the empty record of the datapoint's kind.
struct FailedRecord {
  ServiceValue Value;
};
// `err` with `record` as its detail; text and cause chain (so As<Error>()) stay as they are.
common::Error WithRecord(common::Error err, ServiceValue record);
// The record `err` carries, or nullptr.
const ServiceValue* RecordOf(const common::Error& err);

// The record's fields in order, "{12  <nil>}" style; "<nil>" for no value.
std::string ToString(const ServiceValue& value);

struct StoreTimings {
  PollTimings poll;                               // the wait for the PLC's answer
  std::chrono::milliseconds locationSettle{500};  // storage location: parameters, then 10
  std::chrono::milliseconds locationReset{1000};  // storage location: answer, then reset to 0
};

// What a store works with besides the PLC.
struct StoreContext {
  // Node ids; null when the node map failed to load (then every operation outside test mode
  // fails with a plain error).
  std::shared_ptr<const configs::SubstrateDeliveryServiceConfig> nodes;
  bool testMode = false;
  clouds::velto::Tracer* tracer = nullptr;  // null: no traces
  // The simulated gate of test mode, which outlives one request; null: one of the store's own.
  TestModeState* testState = nullptr;
  const utils::Logger* log = nullptr;  // required
  // Reports an error to the error-tracking service; empty: nothing is reported.
  std::function<void(const common::Error&)> reportError;
  StoreTimings timings;
  Sleeper sleep;  // empty: SleepFor
};

// How one of the store's write steps is done and judged.
struct WriteStepOptions {
  bool checked = false;       // WriteAndCheckValue instead of WriteValue
  bool goodRequired = false;  // a bad status from the server fails the step too
};

class SubstrateDeliveryStore {
 public:
  SubstrateDeliveryStore(plc::NodeAccess& oc, StoreContext context);

  common::Result<StorageLocation> GetStorageLocation(std::int16_t matId,
                                                     std::int16_t storageTypeId);
  common::Result<StorageLevel> GetStorageLevel(std::int16_t storageTypeId);
  common::Result<void> RequestManureStation(std::int16_t storageLocationId,
                                            std::int16_t requestType);
  common::Result<GateStatus> GetProcessStatus(std::string_view path);
  common::Result<Gates> RequestGate(std::int16_t gateId, std::int16_t requestType,
                                    std::int16_t reason);

 private:
  // One write step: fails on the write's error (logged) or as `options` say.
  bool writeStep(std::string_view node, const plc::Value& value, WriteStepOptions options);
  template <class T>
  common::Result<T> readAs(std::string_view node);
  StatusAnswer listen(std::string_view node);
  void trace(const clouds::velto::Trace& t, std::string_view param, std::string_view direction,
             double value, std::string_view errorMessage = {});
  const utils::Logger& log() const;

  plc::NodeAccess& oc_;
  StoreContext ctx_;
  // The test-mode state when the context brings none.
  TestModeState ownTestState_;
};

class SubstrateDelivery {
 public:
  explicit SubstrateDelivery(SubstrateDeliveryStore& store) : store_(store) {}

  // Serves `datapoint` ("storage-location", "storage-level", "manure-station", "process-status",
  // "gate") with `params`; any other datapoint: no value and no error. A failed operation's error
  // carries its record (empty, or for "gate" the store's): RecordOf(err).
  common::Result<ServiceValue> RequestValue(std::string_view datapoint,
                                            const std::vector<Parameter>& params);

  common::Result<StorageLocation> GetStorageLocation(const std::vector<Parameter>& params);
  common::Result<StorageLevel> GetStorageLevel(const std::vector<Parameter>& params);
  common::Result<void> RequestManureStation(const std::vector<Parameter>& params);
  common::Result<GateStatus> GetProcessStatus(const std::vector<Parameter>& params);
  common::Result<Gates> RequestGate(const std::vector<Parameter>& params);

 private:
  SubstrateDeliveryStore& store_;
};

// A parameter value as a request parameter: an unsigned decimal number of at most 16 bits
// (0 to 65535, digits only), passed on with the same bit pattern as Int16 (65535 becomes -1).
// Fails with `parsing "<text>": invalid syntax` or `parsing "<text>": value out of range`.
common::Result<std::int16_t> ParseParameter(std::string_view text);

}  // namespace substrate_delivery
