/*
 * Answers a control centre's capture request by running one substrate-delivery service and turning
 * its outcome into a confirmation. OnCaptureProcess checks the request, builds a store and service
 * for this call, and passes the first datapoint to RequestValue. A result goes through
 * ConvertToProcessValue and is accepted; a service error becomes a status from
 * CaptureStatusForCode plus an errorCode value; other errors are rejected without values. The PLC
 * is reached through the store, with NoPlc taking its place when the handler has none.
 */
#include "gateway/capture_process.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>

#include "gateway/control_centre_requests.hpp"

namespace gateway {

namespace core = tarvo::v10::core;
namespace types = tarvo::v10::types;

namespace sd = substrate_delivery;

namespace {

constexpr std::string_view kServiceId = "substrate-delivery";

types::SampledValue sampled(std::string value, std::string measurand) {
  types::SampledValue s;
  s.Value = std::move(value);
  s.Measurand = std::move(measurand);
  return s;
}

types::ProcessValue stamped(std::chrono::system_clock::time_point now,
                            std::vector<types::SampledValue> values) {
  types::ProcessValue pv;
  pv.Timestamp = types::NewDateTime(now);
  pv.SampledValue = std::move(values);
  return pv;
}

}  // namespace

// Maps the code of a failed service request to the status sent back. Rejected requests and
// parameter errors share one status, and a code without a case here counts as an error, so a new
// service code needs a case to be reported otherwise.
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

types::ProcessValue ConvertToProcessValue(const sd::ServiceValue& value,
                                          std::chrono::system_clock::time_point now,
                                          const utils::Logger& log) {
  return std::visit(
      [&](const auto& v) -> types::ProcessValue {
        using T = std::decay_t<decltype(v)>;
        std::vector<types::SampledValue> s;
        if constexpr (std::is_same_v<T, sd::StorageLocation>) {
          // Code and message are optional here, the location is not: code 1, no message and
          // location 12 give requestCode "1" and storageLocationId "12".
          if (v.RequestCode) s.push_back(sampled(std::to_string(*v.RequestCode), "requestCode"));
          if (!v.Message.empty()) s.push_back(sampled(v.Message, "message"));
          s.push_back(sampled(std::to_string(v.StorageLocationId), "storageLocationId"));
        } else if constexpr (std::is_same_v<T, sd::Gates>) {
          // The services always report the request code of a gate request that did not fail.
          s.push_back(sampled(v.RequestCode ? std::to_string(*v.RequestCode) : std::string("0"),
                              "requestCode"));
          s.push_back(sampled(v.Message, "message"));
        } else if constexpr (std::is_same_v<T, sd::GateStatus>) {
          s.push_back(sampled(std::to_string(v.Code), "code"));
          s.push_back(sampled(std::to_string(v.RequestType), "requestType"));
          s.push_back(sampled(std::to_string(v.Gate), "gate"));
          s.push_back(sampled(v.Message, "message"));
        } else if constexpr (std::is_same_v<T, sd::StorageLevel>) {
          s.push_back(sampled(std::to_string(v.Level), "storageLevel"));
        } else {
          // Stops the build when ServiceValue gains an alternative without a branch above.
          static_assert(std::is_same_v<T, std::monostate>, "a result kind without process values");
          // No result has no type name to report.
          log.WithField("message", "").Error("unknown service type");
          // Returned without passing through stamped, so neither a timestamp nor samples are
          // filled in.
          return {};
        }
        return stamped(now, std::move(s));
      },
      value);
}

std::vector<types::ProcessValue> ConvertErrorCodeToProcessValue(
    int code, std::chrono::system_clock::time_point now) {
  return {stamped(now, {sampled(std::to_string(code), "errorCode")})};
}

namespace {

// The PLC access of a handler built without one: every operation fails at once.
class NoPlc final : public plc::NodeAccess {
 public:
  common::Result<plc::Value> ReadValue(std::string_view nodeId) override {
    return common::Errorf("cannot read {}: there is no PLC connection", nodeId);
  }
  common::Result<plc::StatusCode> WriteValue(std::string_view nodeId, const plc::Value&) override {
    return common::Errorf("cannot write {}: there is no PLC connection", nodeId);
  }
  common::Result<plc::StatusCode> WriteAndCheckValue(std::string_view nodeId,
                                                     const plc::Value& v) override {
    return WriteValue(nodeId, v);
  }
  // The callback is dropped and will not be called.
  void MonitorNode(std::string_view, plc::MonitorCallback) override {}
};

}  // namespace

common::Result<std::shared_ptr<core::CaptureProcessConfirmation>>
ControlCentreRequests::OnCaptureProcess(const core::CaptureProcessRequest& request) {
  auto entry = logDefault("CaptureProcess");
  entry.Infof("CaptureProcess request received. ServiceId: {}", request.ServiceId);
  auto rejected = [] {
    return core::NewCaptureProcessConfirmation(core::CaptureProcessStatusRejected, std::nullopt);
  };
  // Both checks come before the store is built, so a refused request causes no PLC access.
  if (request.ServiceId != kServiceId) {
    log().Errorf("ServiceId {} not supported", request.ServiceId);
    return rejected();
  }
  if (!request.DatapointIds || request.DatapointIds->empty()) {
    entry.Error("CaptureProcess request without a datapoint id");
    return rejected();
  }

  sd::StoreContext sctx;
  sctx.nodes = ctx_.nodes;
  sctx.testMode = ctx_.testMode;
  sctx.tracer = ctx_.tracer;
  sctx.testState = ctx_.testState;
  sctx.log = &log();
  sctx.reportError = ctx_.reportError;
  sctx.timings = ctx_.serviceTimings;
  sctx.sleep = ctx_.sleep;
  // Declared before store, which may be given a reference to it, so that it is destroyed after
  // store.
  NoPlc noPlc;
  sd::SubstrateDeliveryStore store(ctx_.plc != nullptr ? *ctx_.plc : noPlc, std::move(sctx));
  sd::SubstrateDelivery services(store);

  // Only the first datapoint is served; further ids in the request are ignored.
  const std::string& datapoint = request.DatapointIds->front();
  static const std::vector<sd::Parameter> kNoParams;
  auto out = services.RequestValue(datapoint, request.Params ? *request.Params : kNoParams);
  static const sd::ServiceValue kNoRecord;
  // A failed request may still carry a record; when RecordOf returns null, the empty kNoRecord is
  // logged instead.
  const sd::ServiceValue* record = out ? &out.value() : sd::RecordOf(out.error());
  entry.Infof("RequestValue result: {}", sd::ToString(record != nullptr ? *record : kNoRecord));

  if (!out) {
    // Only sd::Error has a code to map. With sd::kStatusNoGates the reply is Cancelled and its
    // errorCode sample holds that code in decimal.
    if (const auto* se = out.error().As<sd::Error>()) {
      return core::NewCaptureProcessConfirmation(CaptureStatusForCode(se->Code),
                                                 ConvertErrorCodeToProcessValue(se->Code, now()));
    }
    entry.Errorf("Error while requesting value from service: {}", out.error());
    return rejected();
  }
  // For manure-station an empty result is a success with nothing to report. It must be caught
  // here, since ConvertToProcessValue would log it as an unknown service type.
  if (std::holds_alternative<std::monostate>(out.value()) && datapoint == "manure-station") {
    return core::NewCaptureProcessConfirmation(core::CaptureProcessStatusAccepted, std::nullopt);
  }
  return core::NewCaptureProcessConfirmation(
      core::CaptureProcessStatusAccepted,
      std::vector<types::ProcessValue>{ConvertToProcessValue(out.value(), now(), log())});
}

}  // namespace gateway
