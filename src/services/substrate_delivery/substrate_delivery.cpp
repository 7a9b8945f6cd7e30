/*
 * Carries out the substrate services as exchanges with the PLC. The SubstrateDelivery facade
 * checks the text parameters and turns them into 16-bit numbers, so a bad request ends before a
 * node is touched; RequestValue chooses the operation by datapoint name. The store then writes the
 * parameters, sets the request status to 10 as the last write, waits through listen and turns the
 * status into a result or a service error. GetProcessStatus only reads. In test mode the store
 * answers from the simulated state without using the nodes.
 */
#include "services/substrate_delivery/substrate_delivery.hpp"

#include <stdexcept>

namespace substrate_delivery {

namespace {

using clouds::velto::kInbound;
using clouds::velto::kOutbound;

constexpr std::string_view kGetStorageLocation = "GetStorageLocation";
constexpr std::string_view kGetStorageLevel = "GetStorageLevel";
constexpr std::string_view kRequestManureStation = "RequestManureStation";
constexpr std::string_view kRequestGate = "RequestGate";
constexpr std::string_view kNoResponseFromPlc = "No response from controlsystem";
constexpr std::string_view kWrongParameter = "wrong parameter";

// The store's kinds of write step.
constexpr WriteStepOptions kPlainWrite{};
// With goodRequired a bad status from the server fails the step; a plain write fails only when the
// call itself returns an error.
constexpr WriteStepOptions kGoodWrite{.goodRequired = true};
constexpr WriteStepOptions kCheckedWrite{.checked = true, .goodRequired = true};

// Carries over the code and message only; Raw is dropped, which loses nothing for errors from
// listenStatusResponse because it leaves Raw empty.
common::Error toCommon(const Error& e) {
  return ServiceError(e.Code, e.Message);
}

// A missing code prints differently from code 0.
std::string optionalText(const std::optional<std::uint16_t>& v) {
  return v ? std::to_string(*v) : std::string("<nil>");
}

// The gate message of a finished gate request: the position the gate was asked to take.
std::string gatePosition(std::int16_t requestType) {
  // Any other request type gives an empty text; RequestGate passes that on for a finished request
  // but replaces it in test mode.
  if (requestType == 0) return "gateIsClosed";
  if (requestType == 40) return "gateIsOpen";
  return "";
}

}  // namespace

common::Error WithRecord(common::Error err, ServiceValue record) {
  // Taken before err is moved away below, so the wrapping error reads the same as the one it
  // wraps.
  std::string text = err.Text();
  return common::Error::WithDetail(std::move(text), FailedRecord{std::move(record)},
                                   std::move(err));
}

// Null when the error carries no record, which RequestValue uses to decide whether to add one. The
// pointer refers to the detail held by the error, so use it only while err is alive.
const ServiceValue* RecordOf(const common::Error& err) {
  const FailedRecord* failed = err.As<FailedRecord>();
  return failed != nullptr ? &failed->Value : nullptr;
}

// Doubled braces in the formats print one literal brace. A StorageLocation with id 7, no message
// and no code gives "{7  <nil>}", with two spaces around the empty message.
std::string ToString(const ServiceValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, StorageLocation>) {
          return fmt::format("{{{} {} {}}}", v.StorageLocationId, v.Message,
                             optionalText(v.RequestCode));
        } else if constexpr (std::is_same_v<T, StorageLevel>) {
          return fmt::format("{{{}}}", v.Level);
        } else if constexpr (std::is_same_v<T, Gates>) {
          return fmt::format("{{{} {}}}", v.Message, optionalText(v.RequestCode));
        } else {
          // Takes the remaining alternative, GateStatus, for example "{30 40 2 gateIsOpen}". A new
          // kind of record needs its own branch unless it has these same four fields.
          return fmt::format("{{{} {} {} {}}}", v.Code, v.RequestType, v.Gate, v.Message);
        }
      },
      value);
}

// Accepts decimal digits only, so an empty text, a sign or a space is a syntax error. Values up to
// 65535 fit and wrap into the signed range: "40000" gives -25536 and "65535" gives -1, while
// "65536" is out of range.
common::Result<std::int16_t> ParseParameter(std::string_view text) {
  bool digits = !text.empty();
  // The whole text is checked first, so "99999x" is reported as bad syntax and not as out of
  // range.
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (!digits) return common::Errorf("parsing {:?}: invalid syntax", text);
  std::uint32_t v = 0;
  for (char c : text) {
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, which keeps v at 65535 or less before the next multiplication, so
    // a long text cannot overflow the 32 bits.
    if (v > 0xFFFF) return common::Errorf("parsing {:?}: value out of range", text);
  }
  // The same 16 bits, read as a signed number.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
}

// --- store ---

SubstrateDeliveryStore::SubstrateDeliveryStore(plc::NodeAccess& oc, StoreContext context)
    : oc_(oc), ctx_(std::move(context)) {
  // The logger is the one part without a fallback, because log() dereferences it unchecked. The
  // defaults below let the methods use the simulated state, the error report and the sleep without
  // testing them. The tracer and the node map may stay unset and are tested where they are used.
  if (ctx_.log == nullptr) throw std::invalid_argument("SubstrateDeliveryStore: no logger");
  if (ctx_.testState == nullptr) ctx_.testState = &ownTestState_;
  if (!ctx_.reportError) ctx_.reportError = [](const common::Error&) {};
  if (!ctx_.sleep) ctx_.sleep = SleepFor;
}

const utils::Logger& SubstrateDeliveryStore::log() const {
  return *ctx_.log;
}

// Returns false for a failed call, which is logged, and for a bad status where the options demand
// a good one, which is not. Callers join steps with || or return at the first false, so status 10
// is not written after a failed step.
bool SubstrateDeliveryStore::writeStep(std::string_view node, const plc::Value& value,
                                       WriteStepOptions options) {
  auto r = options.checked ? oc_.WriteAndCheckValue(node, value) : oc_.WriteValue(node, value);
  if (!r) {
    log().Info(r.error().Text());
    return false;
  }
  return !options.goodRequired || plc::IsGood(r.value());
}

// The type must match exactly: a UInt16 in the node is not converted when an Int16 is asked for. A
// failed read returns its error without a log record here; a wrong type is logged as a warning as
// well as returned.
template <class T>
common::Result<T> SubstrateDeliveryStore::readAs(std::string_view node) {
  GW_TRY(value, oc_.ReadValue(node));
  if (const T* v = std::get_if<T>(&value)) return *v;
  // The default value serves only to look up the name of the expected type.
  std::string expected = plc::TypeName(plc::Value(T{}));
  std::string actual = plc::TypeName(value);
  log()
      .WithField("node", node)
      .Warnf("node holds a value of type {}, expected {}", actual, expected);
  return common::Errorf("node {} holds a value of type {}, expected {}", node, actual, expected);
}

// Blocks the calling thread until a final status, a failed read or the end of the poll time.
StatusAnswer SubstrateDeliveryStore::listen(std::string_view node) {
  return listenStatusResponse(oc_, node, ctx_.timings.poll, ctx_.sleep, log());
}

void SubstrateDeliveryStore::trace(const clouds::velto::Trace& t, std::string_view param,
                                   std::string_view direction, double value,
                                   std::string_view errorMessage) {
  if (ctx_.tracer != nullptr) ctx_.tracer->InfluxDbTrace(t, param, direction, value, errorMessage);
}

common::Result<StorageLocation> SubstrateDeliveryStore::GetStorageLocation(
    std::int16_t matId, std::int16_t storageTypeId) {
  // Test mode is answered before the node map is looked at, so it works without one.
  if (ctx_.testMode) return StorageLocation{ctx_.testState->getFakeStorageTypeId(), "", {}};
  if (!ctx_.nodes) return common::Error("service node map not loaded");
  const auto& n = ctx_.nodes->GetStorageLocationNode;
  auto writeFailure = [] { return ServiceError(kCodeWriteFailure, kWriteFailure); };

  // The status goes to idle before the parameters change, and this must succeed, so a request
  // value left from an earlier exchange does not stand beside half-written parameters.
  if (!writeStep(n.RequestStatus, kStatusIdle, kCheckedWrite)) return writeFailure();
  if (!writeStep(n.MaterialId, matId, kPlainWrite)) return writeFailure();
  if (!writeStep(n.StorageTypeId, storageTypeId, kPlainWrite)) return writeFailure();
  // Gives the PLC time to take the parameters before the request.
  ctx_.sleep(ctx_.timings.locationSettle);
  if (!writeStep(n.RequestStatus, kStatusRequest, kGoodWrite)) return writeFailure();

  // The trace begins only after the request was written; a failed write returns above and leaves
  // none.
  auto t = clouds::velto::NewTrace(std::string(kGetStorageLocation));
  trace(t, "materialId", kInbound, matId);
  trace(t, "storageTypeId", kInbound, storageTypeId);
  log().Debugf("{} - {}:  materialId: {}, storageTypeId: {}", kGetStorageLocation, kInbound, matId,
               storageTypeId);

  auto [status, err] = listen(n.RequestStatus);
  log().Debugf("{} - {}:  deliveryStatus: {}", kGetStorageLocation, kOutbound, status);
  trace(t, "RequestStatus", kOutbound, status);
  // Only an idle status ends the exchange here, as there is nothing to set back. After other
  // failures the method goes on, so a request left at 10 or 20 is still returned to idle below.
  if (err && status == kStatusIdle) {
    trace(t, "RequestStatus", kOutbound, 0, kNoResponseFromPlc);
    return ServiceError(kCodeReadFailure, kReadFailure);
  }

  std::optional<std::int16_t> location;
  // These are exactly the two statuses whose cases in the switch below dereference location; the
  // condition and the switch must change together.
  if (status == kStatusDone || status == kStatusNoGates) {
    auto read = readAs<std::int16_t>(n.StorageLocationId);
    if (!read) return ServiceError(kCodeReadFailure, kReadFailure);
    location = read.value();
  }

  // The PLC gets a moment to see its answer taken before the status returns to idle.
  ctx_.sleep(ctx_.timings.locationReset);
  auto reset = oc_.WriteValue(n.RequestStatus, kStatusIdle);
  // A failed reset is only logged, since the PLC's answer has already been read and still decides
  // the result.
  if (!reset) {
    log().Warn(reset.error().Text());
  } else if (!plc::IsGood(reset.value())) {
    log().Warnf("error writing to OPC UA server -> status: {}", plc::StatusText(reset.value()));
  }

  log().Debugf("{} - {}:  storageLocationId: {}", kGetStorageLocation, kOutbound,
               utils::ToText(location));
  // A traced 0 can also mean that no location was read.
  trace(t, "storageLocationId", kOutbound, location.value_or(0));

  switch (status) {
    case kStatusDone:
      return StorageLocation{*location, "", {}};
    case kStatusNoGates:
      return StorageLocation{*location, "no gates available", kStatusNoGates};
    // Reached only when the wait ran out at 20, because listen does not treat 20 as final.
    case kStatusInProgress:
      return ServiceError(kStatusInProgress, kStillInProgress);
    case kStatusRejected:
      return ServiceError(kStatusRejected, kRejectedByPlc);
    // A request still at 10 after the last read ends here; the error carries code 10 whichever
    // status led to it.
    default:
      return ServiceError(kStatusRequest, kNoResponse);
  }
}

common::Result<StorageLevel> SubstrateDeliveryStore::GetStorageLevel(std::int16_t storageTypeId) {
  // About nine in ten simulated levels fall in 1 to 80, the rest in 81 to 100.
  if (ctx_.testMode) return StorageLevel{ctx_.testState->getFakeStorageLevel(0.9)};
  if (!ctx_.nodes) return common::Error("service node map not loaded");
  const auto& n = ctx_.nodes->GetStorageLevel;

  if (!writeStep(n.StorageTypeId, storageTypeId, kPlainWrite) ||
      !writeStep(n.RequestStatus, kStatusRequest, kGoodWrite)) {
    return ServiceError(kCodeWriteFailure, kWriteFailure);
  }
  auto t = clouds::velto::NewTrace(std::string(kGetStorageLevel));
  trace(t, "storageTypeId", kInbound, storageTypeId);

  auto [status, err] = listen(n.RequestStatus);
  trace(t, "RequestStatus", kOutbound, status);
  // Covers a failed read, with code 9001, and a wait that ran out, with the last status as code,
  // such as 20. Past this line the status is above 20.
  if (err) return toCommon(*err);
  if (status == kStatusDone) {
    auto level = readAs<std::int16_t>(n.Level);
    if (!level) {
      log().Info(level.error().Text());
      return ServiceError(kCodeReadFailure, kReadFailure);
    }
    trace(t, "storageLevel", kOutbound, level.value());
    return StorageLevel{level.value()};
  }
  // A final value other than 30 ends up here, and the error's code tells which, for example 40 or
  // 90.
  trace(t, "storageLevel-error", kOutbound, 0, kNoResponse);
  return ServiceError(status, kNoResponse);
}

common::Result<void> SubstrateDeliveryStore::RequestManureStation(std::int16_t storageLocationId,
                                                                  std::int16_t requestType) {
  // Succeeds at once and leaves the simulated gate as it is.
  if (ctx_.testMode) return common::Ok();
  if (!ctx_.nodes) return common::Error("service node map not loaded");
  const auto& n = ctx_.nodes->RequestManureStation;

  // The parameters come first and the request last. Writing idle in between makes the status
  // change to 10 even if an earlier exchange left it at 10.
  if (!writeStep(n.RequestType, requestType, kPlainWrite) ||
      !writeStep(n.StorageLocationId, storageLocationId, kPlainWrite) ||
      !writeStep(n.RequestStatus, kStatusIdle, kPlainWrite) ||
      !writeStep(n.RequestStatus, kStatusRequest, kCheckedWrite)) {
    return ServiceError(kCodeWriteFailure, kWriteFailure);
  }
  log().Debugf("{} - {}:  storageLocationId: {}, requestType: {}", kRequestManureStation, kInbound,
               storageLocationId, requestType);
  auto t = clouds::velto::NewTrace(std::string(kRequestManureStation));
  trace(t, "storageLocationId", kInbound, storageLocationId);
  trace(t, "requestType", kInbound, requestType);

  auto [status, err] = listen(n.RequestStatus);
  log().Debugf("{} - {}:  deliveryStatus: {}", kRequestManureStation, kOutbound, status);
  trace(t, "RequestStatus", kOutbound, status);
  // Status 9999 together with an error marks a failed read or a value of the wrong type. Testing
  // err as well keeps a 9999 that really stands in the node from being taken for it.
  if (err && status == kCodeStatusReadFailure) {
    common::Error e = toCommon(*err);
    log().Info(e.Text());
    // The reported error has listen's code 9001, while the caller gets 9999.
    ctx_.reportError(e);
    return ServiceError(kCodeStatusReadFailure, kReadFailure);
  }
  if (status == kStatusDone) return common::Ok();
  // A wait that ran out and a refusal share this text; the code tells them apart, such as 20 for
  // still in progress and 40 for rejected.
  return ServiceError(status, kNoResponse);
}

// Finds the kind of request by a substring of the path, trying "manure-station" first, so a path
// holding both words reports the manure station. It writes nothing and does not wait, so a running
// request is not disturbed.
common::Result<GateStatus> SubstrateDeliveryStore::GetProcessStatus(std::string_view path) {
  if (ctx_.testMode) return ctx_.testState->updateStatus();
  if (!ctx_.nodes) return common::Error("service node map not loaded");
  auto readFailure = [] { return ServiceError(kCodeReadFailure, kReadFailure); };

  if (path.find("manure-station") != std::string_view::npos) {
    auto status = readAs<std::uint16_t>(ctx_.nodes->RequestManureStation.RequestStatus);
    if (!status) return readFailure();
    // This request reports no type, gate or text, so those fields stay zero and empty.
    return GateStatus{status.value(), 0, 0, ""};
  }
  if (path.find("gates") != std::string_view::npos) {
    const auto& n = ctx_.nodes->RequestGate;
    // The three nodes are read one after another and not as one snapshot, and one failed read
    // fails the whole query. Status 20 with type 40, for example, gives "gateIsOpening".
    auto status = readAs<std::uint16_t>(n.RequestStatus);
    if (!status) return readFailure();
    auto gate = readAs<std::int16_t>(n.Gate);
    if (!gate) return readFailure();
    auto type = readAs<std::int16_t>(n.Type);
    if (!type) return readFailure();
    return GateStatus{status.value(), type.value(), gate.value(),
                      getGateStateMessage(type.value(), status.value())};
  }
  return ServiceError(kCodeParameter, kWrongParameter);
}

common::Result<Gates> SubstrateDeliveryStore::RequestGate(std::int16_t gateId,
                                                          std::int16_t requestType,
                                                          std::int16_t reason) {
  // Leaves the simulated gate in progress, and later GetProcessStatus calls move it on through
  // updateStatus. The caller gets an error with code 20 and a record, in the same form as a real
  // request that has not finished.
  if (ctx_.testMode) {
    std::string message = gatePosition(requestType);
    if (message.empty()) message = "gateStateUnknown";
    ctx_.testState->SetGateState(GateStatus{kStatusInProgress, requestType, gateId, message});
    return WithRecord(ServiceError(kStatusInProgress, kNoResponse), Gates{"", kStatusInProgress});
  }
  if (!ctx_.nodes) return common::Error("service node map not loaded");
  const auto& n = ctx_.nodes->RequestGate;

  // A Reason node left empty in the node map names the null node; the server's bad status for
  // that write is ignored like any other bad status of a plain write.
  if (!writeStep(n.Gate, gateId, kPlainWrite) || !writeStep(n.Type, requestType, kPlainWrite) ||
      !writeStep(n.RequestStatus, kStatusIdle, kPlainWrite) ||
      !writeStep(n.Reason, reason, kPlainWrite) ||
      !writeStep(n.RequestStatus, kStatusRequest, kCheckedWrite)) {
    return ServiceError(kCodeWriteFailure, kWriteFailure);
  }
  log().Debugf("{} - {}:  gateId: {}, requestType: {}", kRequestGate, kInbound, gateId,
               requestType);
  auto t = clouds::velto::NewTrace(std::string(kRequestGate));
  trace(t, "gateId", kInbound, gateId);
  trace(t, "requestType", kInbound, requestType);

  auto [status, err] = listen(n.RequestStatus);
  log().Debugf("{} - {}:  deliveryStatus: {}", kRequestGate, kOutbound, status);
  trace(t, "RequestStatus", kOutbound, status);
  // This error carries no Gates record, so RequestValue adds an empty one.
  if (err && status == kCodeStatusReadFailure) {
    log().Info(err->Text());
    return ServiceError(kCodeReadFailure, kReadFailure);
  }
  // The text comes from the requested type and not from another read: type 40 gives "gateIsOpen"
  // with code 30.
  if (status == kStatusDone) return Gates{gatePosition(requestType), kStatusDone};
  // The status is in both the error and its record; with 90 the caller sees code 90 and Gates{"",
  // 90}.
  return WithRecord(ServiceError(status, kNoResponse), Gates{"", status});
}

// --- facade ---

namespace {

// The parameter `key`, or `missing` as a parameter error.
common::Result<std::string> parameter(std::string_view key, const std::vector<Parameter>& params,
                                      std::string_view missing) {
  auto v = getValue(key, params);
  // Replaces getValue's general error with one that has code 9005 and the caller's text.
  if (!v) return ServiceError(kCodeParameter, missing);
  return v;
}

}  // namespace

common::Result<StorageLocation> SubstrateDelivery::GetStorageLocation(
    const std::vector<Parameter>& params) {
  auto fail = [](std::string_view message) { return ServiceError(kCodeParameter, message); };
  // The count must match exactly. Two entries named materialId pass this test but fail below,
  // because storageTypeId is then missing.
  if (params.size() != 2) return fail(kWrongParameter);
  auto matText = parameter("materialId", params, "Parameter materialId not found");
  if (!matText) return matText.error();
  auto typeText = parameter("storageTypeId", params, "Parameter storageTypeId not found");
  if (!typeText) return typeText.error();
  // Both parameters are looked up before either is parsed, so a missing one is reported ahead of a
  // malformed one.
  auto matId = ParseParameter(matText.value());
  if (!matId) return fail("Wrong Parameter Type: materialId");
  auto typeId = ParseParameter(typeText.value());
  if (!typeId) return fail("Wrong Parameter Type: storageTypeId");
  return store_.GetStorageLocation(matId.value(), typeId.value());
}

common::Result<StorageLevel> SubstrateDelivery::GetStorageLevel(
    const std::vector<Parameter>& params) {
  if (params.size() != 1) {
    return ServiceError(kCodeParameter, "Incorrect number of parameters");
  }
  auto text = parameter("storageTypeId", params, "Parameter storageTypeId not found");
  if (!text) return text.error();
  auto typeId = ParseParameter(text.value());
  // ParseParameter's error is passed on as it is, without a service code.
  if (!typeId) return typeId.error();
  return store_.GetStorageLevel(typeId.value());
}

common::Result<void> SubstrateDelivery::RequestManureStation(const std::vector<Parameter>& params) {
  if (params.size() != 2) return ServiceError(kCodeParameter, kWrongParameter);
  auto typeText = parameter("requestType", params, kWrongParameter);
  if (!typeText) return typeText.error();
  auto locationText = parameter("storageLocationId", params, kWrongParameter);
  if (!locationText) return locationText.error();
  auto requestType = ParseParameter(typeText.value());
  if (!requestType) return requestType.error();
  auto location = ParseParameter(locationText.value());
  if (!location) return location.error();
  // The store takes the location first, the reverse of the order in which they are parsed here;
  // both are int16_t, so the compiler would not notice a swap.
  return store_.RequestManureStation(location.value(), requestType.value());
}

common::Result<GateStatus> SubstrateDelivery::GetProcessStatus(
    const std::vector<Parameter>& params) {
  if (params.size() != 1) return ServiceError(kCodeParameter, kWrongParameter);
  auto path = parameter("path", params, kWrongParameter);
  if (!path) return path.error();
  return store_.GetProcessStatus(path.value());
}

common::Result<Gates> SubstrateDelivery::RequestGate(const std::vector<Parameter>& params) {
  if (params.size() != 3) return ServiceError(kCodeParameter, kWrongParameter);
  std::int16_t values[3] = {};
  // The order of the keys fixes the order of values, which are passed to the store by position:
  // gate, request type, reason.
  const std::string_view keys[3] = {"gateId", "requestType", "reason"};
  std::string texts[3];
  for (int i = 0; i < 3; ++i) {
    auto text = parameter(keys[i], params, kWrongParameter);
    if (!text) return text.error();
    texts[i] = text.value();
  }
  // A separate loop, so that parsing starts only when all three parameters are present.
  for (int i = 0; i < 3; ++i) {
    auto v = ParseParameter(texts[i]);
    if (!v) return v.error();
    values[i] = v.value();
  }
  return store_.RequestGate(values[0], values[1], values[2]);
}

common::Result<ServiceValue> SubstrateDelivery::RequestValue(std::string_view datapoint,
                                                             const std::vector<Parameter>& params) {
  // A failure carries the operation's record, else the empty record of its kind.
  auto pass = []<class T>(common::Result<T> result) -> common::Result<ServiceValue> {
    if (!result) {
      // A record the operation attached itself, as RequestGate does with the status it read, is
      // kept and not covered by an empty one.
      if (RecordOf(result.error()) != nullptr) return result.error();
      // RequestManureStation has no result type to build an empty record from, so monostate stands
      // for it.
      if constexpr (std::is_void_v<T>) {
        return WithRecord(result.error(), std::monostate{});
      } else {
        return WithRecord(result.error(), T{});
      }
    }
    if constexpr (std::is_void_v<T>) {
      return ServiceValue();
    } else {
      return ServiceValue(std::move(result).value());
    }
  };
  if (datapoint == "storage-location") return pass(GetStorageLocation(params));
  if (datapoint == "storage-level") return pass(GetStorageLevel(params));
  if (datapoint == "manure-station") return pass(RequestManureStation(params));
  if (datapoint == "process-status") return pass(GetProcessStatus(params));
  if (datapoint == "gate") return pass(RequestGate(params));
  // An unknown datapoint is not an error here: no operation runs and a default-constructed value
  // is returned.
  return ServiceValue();
}

}  // namespace substrate_delivery
