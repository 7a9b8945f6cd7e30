/*
 * Answers the control centre's requests, reporting refusals through the status of the confirmation
 * and not as an error Result. A capture request runs one datapoint through a delivery service
 * store built for that call, and the value or error code that comes back is converted into process
 * values. A data transfer with the contract ids is parsed and written to the PLC nodes, while the
 * configuration requests look keys up in a table. The handlers share the context given at
 * construction, in which the logger is required; a missing PLC connection or configuration table
 * leads to a substitute or a rejection.
 */
#include "gateway/control_centre_requests.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "gateway/capture_process.hpp"
#include "gateway/contract_data.hpp"
#include "tarvo/tarvo/json_writer.hpp"

namespace gateway {

namespace core = tarvo::v10::core;
namespace types = tarvo::v10::types;
namespace sd = substrate_delivery;

// The handlers use the logger without testing it, so construction throws when there is none.
ControlCentreRequests::ControlCentreRequests(ControlCentreRequestsContext ctx)
    : ctx_(std::move(ctx)) {
  if (ctx_.log == nullptr) throw std::invalid_argument("ControlCentreRequests: no logger");
  // The store is rebuilt for each capture request, so the test state has to live outside it. This
  // pointer refers into the object itself and holds only while the object stays at its address.
  if (ctx_.testState == nullptr) ctx_.testState = &ownTestState_;
}

const utils::Logger& ControlCentreRequests::log() const {
  return *ctx_.log;
}

// Puts the request's name into the field "message", so that the records of one handler can be told
// from those of another.
utils::Entry ControlCentreRequests::logDefault(std::string_view feature) const {
  return log().WithField("message", feature);
}

// ---- CaptureProcess: a delivery service's value as process values

namespace {

// The one ServiceId that OnCaptureProcess accepts, compared exactly, case included.
constexpr std::string_view kServiceId = "substrate-delivery";

types::SampledValue sampled(std::string value, std::string measurand) {
  types::SampledValue s;
  s.Value = std::move(value);
  s.Measurand = std::move(measurand);
  return s;
}

// The time is passed in, not read here, so the handler decides which clock stamps the values.
types::ProcessValue stamped(common::SystemClock::time_point now,
                            std::vector<types::SampledValue> values) {
  types::ProcessValue pv;
  pv.Timestamp = types::NewDateTime(now);
  pv.SampledValue = std::move(values);
  return pv;
}

}  // namespace

// Used for the codes of service errors only, so a code without a case of its own still means a
// failure and falls to Error.
std::string_view CaptureStatusForCode(int code) {
  switch (code) {
    case sd::kStatusRequest:
      return core::CaptureProcessStatusOnHold;
    case sd::kStatusInProgress:
      return core::CaptureProcessStatusInProgress;
    case sd::kStatusRejected:
    case sd::kCodeParameter:
      return core::CaptureProcessStatusRejected;
    case sd::kStatusNoGates:
      return core::CaptureProcessStatusCancelled;
    default:
      return core::CaptureProcessStatusError;
  }
}

// The lambda is compiled once per alternative of the value, and `if constexpr` keeps the matching
// branch. A result kind added to the variant without a branch here stops the build at the
// static_assert. Samples are listed in the order they are pushed.
types::ProcessValue ConvertToProcessValue(const sd::ServiceValue& value,
                                          common::SystemClock::time_point now,
                                          const utils::Logger& log) {
  return std::visit(
      [&](const auto& v) -> types::ProcessValue {
        using T = std::decay_t<decltype(v)>;
        std::vector<types::SampledValue> s;
        if constexpr (std::is_same_v<T, sd::StorageLocation>) {
          // Parts without content are left out: a location with id 3, no request code and an empty
          // message gives the single sample "3" for storageLocationId.
          if (v.RequestCode) s.push_back(sampled(std::to_string(*v.RequestCode), "requestCode"));
          if (!v.Message.empty()) s.push_back(sampled(v.Message, "message"));
          s.push_back(sampled(std::to_string(v.StorageLocationId), "storageLocationId"));
        } else if constexpr (std::is_same_v<T, sd::Gates>) {
          // The services always report the request code of a gate request that did not fail.
          s.push_back(sampled(v.RequestCode ? std::to_string(*v.RequestCode) : std::string("0"),
                              "requestCode"));
          // Sent even when empty, unlike a storage location's message, so a gate answer has both
          // samples in every case.
          s.push_back(sampled(v.Message, "message"));
        } else if constexpr (std::is_same_v<T, sd::GateStatus>) {
          s.push_back(sampled(std::to_string(v.Code), "code"));
          s.push_back(sampled(std::to_string(v.RequestType), "requestType"));
          s.push_back(sampled(std::to_string(v.Gate), "gate"));
          s.push_back(sampled(v.Message, "message"));
        } else if constexpr (std::is_same_v<T, sd::StorageLevel>) {
          s.push_back(sampled(std::to_string(v.Level), "storageLevel"));
        } else {
          static_assert(std::is_same_v<T, std::monostate>, "a result kind without process values");
          // No result has no type name to report.
          log.WithField("message", "").Error("unknown service type");
          // This value bypasses `stamped`, so `now` is not set on it and it has no samples.
          return {};
        }
        return stamped(now, std::move(s));
      },
      value);
}

// Code 9005 gives one process value with the sample "9005" for errorCode.
std::vector<types::ProcessValue> ConvertErrorCodeToProcessValue(
    int code, common::SystemClock::time_point now) {
  return {stamped(now, {sampled(std::to_string(code), "errorCode")})};
}

namespace {

// The PLC access of a handler built without one: every operation fails at once.
class NoPlc final : public plc::NodeAccess {
 public:
  // Each error names the node, so a record shows which access was attempted.
  common::Result<plc::Value> ReadValue(std::string_view nodeId) override {
    return common::Errorf("cannot read {}: there is no PLC connection", nodeId);
  }
  // Fails through the Result and not through a status code, so a caller sees a call that did not
  // happen, not a refusal by the PLC.
  common::Result<plc::StatusCode> WriteValue(std::string_view nodeId, const plc::Value&) override {
    return common::Errorf("cannot write {}: there is no PLC connection", nodeId);
  }
  common::Result<plc::StatusCode> WriteAndCheckValue(std::string_view nodeId,
                                                     const plc::Value& v) override {
    return WriteValue(nodeId, v);
  }
  // The callback is dropped and never called; the caller learns this from the error alone.
  common::Result<void> MonitorNode(std::string_view nodeId, plc::MonitorCallback) override {
    return common::Errorf("cannot watch {}: there is no PLC connection", nodeId);
  }
};

}  // namespace

// Checks the service and the datapoint, runs the request and maps the outcome. A value gives
// Accepted with its samples, a service error gives the status for its code with the code as
// sample, and another kind of error gives Rejected without values.
common::Result<std::shared_ptr<core::CaptureProcessConfirmation>>
ControlCentreRequests::OnCaptureProcess(const core::CaptureProcessRequest& request) {
  auto entry = logDefault("CaptureProcess");
  entry.Infof("CaptureProcess request received. ServiceId: {}", request.ServiceId);
  auto rejected = [] {
    return core::NewCaptureProcessConfirmation(core::CaptureProcessStatusRejected, std::nullopt);
  };
  if (request.ServiceId != kServiceId) {
    log().Errorf("ServiceId {} not supported", request.ServiceId);
    return rejected();
  }
  // The optional is tested before it is read, and front() below needs at least one id. Ids after
  // the first are not looked at.
  if (!request.DatapointIds || request.DatapointIds->empty()) {
    entry.Error("CaptureProcess request without a datapoint id");
    return rejected();
  }

  // Built anew for each request from the shared context; what must last between requests, such as
  // the test state, is reached through the context's pointers.
  sd::StoreContext sctx;
  sctx.nodes = ctx_.nodes;
  sctx.testMode = ctx_.testMode;
  sctx.tracer = ctx_.tracer;
  sctx.testState = ctx_.testState;
  sctx.log = &log();
  sctx.reportError = ctx_.reportError;
  sctx.timings = ctx_.serviceTimings;
  sctx.sleep = ctx_.sleep;
  // Needed as an object because the store is given a reference, not a pointer. Locals are
  // destroyed in reverse order, so declaring `noPlc`, `store` and `services` in this sequence
  // keeps each alive longer than what is built on it.
  NoPlc noPlc;
  sd::SubstrateDeliveryStore store(ctx_.plc != nullptr ? *ctx_.plc : noPlc, std::move(sctx));
  sd::SubstrateDelivery services(store);

  const std::string& datapoint = request.DatapointIds->front();
  static const std::vector<sd::Parameter> kNoParams;
  auto out = services.RequestValue(datapoint, request.Params ? *request.Params : kNoParams);
  static const sd::ServiceValue kNoRecord;
  // A failed request may still carry a record, which is looked up so that it can be logged too;
  // null means there is none, and the empty value is printed instead.
  const sd::ServiceValue* record = out ? &out.value() : sd::RecordOf(out.error());
  entry.Infof("RequestValue result: {}", sd::ToString(record != nullptr ? *record : kNoRecord));

  if (!out) {
    // Only this error type has a numeric code to report: 90, for example, answers Cancelled with
    // the sample "90" for errorCode.
    if (const auto* se = out.error().As<sd::Error>()) {
      return core::NewCaptureProcessConfirmation(
          CaptureStatusForCode(se->Code),
          ConvertErrorCodeToProcessValue(se->Code, ctx_.clock.Now()));
    }
    entry.Errorf("Error while requesting value from service: {}", out.error());
    return rejected();
  }
  // An empty result for this datapoint is accepted without process values. For another datapoint
  // it goes on to ConvertToProcessValue, which writes an error record and returns an empty process
  // value.
  if (std::holds_alternative<std::monostate>(out.value()) && datapoint == "manure-station") {
    return core::NewCaptureProcessConfirmation(core::CaptureProcessStatusAccepted, std::nullopt);
  }
  return core::NewCaptureProcessConfirmation(core::CaptureProcessStatusAccepted,
                                             std::vector<types::ProcessValue>{ConvertToProcessValue(
                                                 out.value(), ctx_.clock.Now(), log())});
}

// ---- DataTransfer: contract data written into the PLC

common::Result<std::shared_ptr<core::DataTransferConfirmation>>
ControlCentreRequests::OnDataTransfer(const core::DataTransferRequest& request) {
  auto entry = logDefault("DataTransfer");
  entry.Infof("data transfer [Vendor: {} Message: {}]: {}", request.VendorId, request.MessageId,
              tarvo::FormatPlainValue(request.Data));
  auto answer = [](std::string_view status) { return core::NewDataTransferConfirmation(status); };
  // Both ids must match exactly. Another transfer is acknowledged and has no effect beyond the
  // record above.
  if (request.VendorId != kContractVendorId || request.MessageId != kContractMessageId) {
    return answer(core::DataTransferStatusAccepted);
  }

  // Parsed before test mode is considered, so an invalid payload is rejected there as well.
  auto values = parseContractDataTransferPayload(request.Data);
  if (!values) {
    entry.Warnf("invalid contract data transfer payload: {}", values.error());
    return answer(core::DataTransferStatusRejected);
  }
  const ContractDataOPCUAValues& v = values.value();
  entry.Infof(
      "contract data transfer parsed: articleName={} contractNumber={} deliveredQuantity={} "
      "targetQuantity={} unit={} totalNitrogenKgPerM3={} ammoniumNitrogenKgPerM3={} "
      "supplierName={}",
      v.articleName, v.contractNumber, v.deliveredQuantity, v.targetQuantity, v.unit,
      formatOptionalFloat32(v.totalNitrogenKgPerM3),
      formatOptionalFloat32(v.ammoniumNitrogenKgPerM3), v.supplierName);

  if (ctx_.testMode) {
    entry.Info("test mode: contract data not written to the PLC");
    return answer(core::DataTransferStatusAccepted);
  }
  // Starts as the error for a missing node map and is replaced by the outcome of the writes, or by
  // the missing connection when only the map is there. With both absent, the node map is the one
  // reported.
  common::Result<void> written = common::Error("service node map not loaded");
  if (ctx_.nodes && ctx_.plc != nullptr) {
    written = writeContractDataToOPCUA(*ctx_.plc, ctx_.nodes->CustomerDataNode, v, entry);
  } else if (ctx_.nodes) {
    written = common::Error("there is no PLC connection");
  }
  // A rejection can follow a partial write: if the fifth write fails, the first four values are
  // already in the PLC.
  if (!written) {
    entry.Warnf("failed to write contract data to OPC UA: {}", written.error());
    return answer(core::DataTransferStatusRejected);
  }
  return answer(core::DataTransferStatusAccepted);
}

// ---- GetConfiguration, ChangeConfiguration, ClearCache and Reset: the requests about the
// gateway itself. Only GetConfiguration reports anything; the other three are acknowledged and
// change nothing.

namespace {

// A key list as "[a b c]".
std::string keyList(const std::optional<std::vector<std::string>>& keys) {
  // An absent list and an empty one both print as "[]". The temporary vector lives until the
  // format call has finished, so the joined view of it stays valid.
  return fmt::format("[{}]", fmt::join(keys ? *keys : std::vector<std::string>{}, " "));
}

}  // namespace

// An absent or empty key list asks for the whole table, which is returned in key order. Otherwise
// the answer follows the order of the request, and a key named twice is answered twice.
common::Result<std::shared_ptr<core::GetConfigurationConfirmation>>
ControlCentreRequests::OnGetConfiguration(const core::GetConfigurationRequest& request) {
  auto entry = logDefault("GetConfiguration");
  const std::string requested = keyList(request.Key);
  entry.Infof("request: {}", requested);
  // Takes the place of a missing table: named keys are then all unknown, and a request for
  // everything returns an empty list.
  static const ConfigMap kNone;
  const ConfigMap& configuration = ctx_.configuration != nullptr ? *ctx_.configuration : kNone;

  std::vector<core::ConfigurationKey> found;
  std::vector<std::string> unknown;
  if (request.Key && !request.Key->empty()) {
    for (const std::string& key : *request.Key) {
      if (auto it = configuration.find(key); it != configuration.end()) {
        found.push_back(it->second);
      } else {
        unknown.push_back(key);
        entry.Infof("unknown key: {}", key);
      }
    }
  } else {
    for (const auto& [key, entryValue] : configuration) found.push_back(entryValue);
  }
  entry.Infof("returning configuration for requested keys: {}", requested);

  auto confirmation = core::NewGetConfigurationConfirmation(std::move(found));
  // Set only when a key was not found; otherwise the field stays as the constructor function left
  // it.
  if (!unknown.empty()) confirmation->UnknownKey = std::move(unknown);
  return confirmation;
}

// The key is looked up with its exact case, and its existence is settled first because an unknown
// key has no read-only flag to test. "HeartbeatInterval" is answered Accepted, "ClientIpAddress"
// Rejected and "heartbeatinterval" NotSupported.
common::Result<std::shared_ptr<core::ChangeConfigurationConfirmation>>
ControlCentreRequests::OnChangeConfiguration(const core::ChangeConfigurationRequest& request) {
  auto entry = logDefault("ChangeConfiguration");
  // Which keys exist and which are read-only does not depend on the settings, so the default
  // table built from empty settings answers this without touching the process-wide ones.
  const ConfigMap table = GetDefaultConfig(configs::GlobalConfig{}, nullptr);
  auto it = table.find(request.Key);
  if (it == table.end()) {
    entry.Errorf("couldn't change configuration for unsupported parameter {}", request.Key);
    return core::NewChangeConfigurationConfirmation(core::ConfigurationStatusNotSupported);
  }
  if (it->second.Readonly) {
    entry.Errorf("couldn't change configuration for readonly parameter {}", request.Key);
    return core::NewChangeConfigurationConfirmation(core::ConfigurationStatusRejected);
  }
  // Acknowledged only: the running gateway keeps its configuration.
  entry.Infof("changed configuration for parameter {} to {}", request.Key, request.Value);
  return core::NewChangeConfigurationConfirmation(core::ConfigurationStatusAccepted);
}

common::Result<std::shared_ptr<core::ClearCacheConfirmation>> ControlCentreRequests::OnClearCache(
    const core::ClearCacheRequest&) {
  logDefault("ClearCache").Info("cleared mocked cache");
  return core::NewClearCacheConfirmation(core::ClearCacheStatusAccepted);
}

common::Result<std::shared_ptr<core::ResetConfirmation>> ControlCentreRequests::OnReset(
    const core::ResetRequest&) {
  logDefault("Reset").Warn("no reset logic implemented yet");
  return core::NewResetConfirmation(core::ResetStatusAccepted);
}

}  // namespace gateway
