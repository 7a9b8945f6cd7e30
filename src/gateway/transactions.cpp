#include "gateway/transactions.hpp"

#include <chrono>
#include <limits>
#include <string_view>
#include <variant>

#include "gateway/records.hpp"

namespace gateway {

namespace {

namespace types = tarvo::v10::types;

bool isNewRequest(const plc::DataChangeMessage& change) {
  if (!change.Val) return false;
  const auto* status = std::get_if<std::uint16_t>(&*change.Val);
  return status != nullptr && *status == kRequestNew;
}

void writeStatus(const Bridge& b, const std::string& node, std::uint16_t status) {
  // A failed write is not looked at: the exchange goes on as if it had taken.
  (void)b.plc.WriteValue(node, status);
}

bool accepted(const std::optional<types::IdTagInfo>& info) {
  return info && info->Status == types::AuthorizationStatusAccepted;
}

// A read whose value must be of type T. The failure text names the node; nullopt on failure.
template <class T>
std::optional<T> typedValue(const common::Result<plc::Value>& read, const std::string& node,
                            std::string_view expectedType, std::string& failure) {
  if (!read) {
    failure = fmt::format("cannot read node {}: {}", node, read.error().Text());
    return std::nullopt;
  }
  if (const T* v = std::get_if<T>(&read.value())) return *v;
  failure =
      fmt::format("node {} holds {}, expected {}", node, plc::TypeName(read.value()), expectedType);
  return std::nullopt;
}

constexpr std::int64_t kMaxMeter = std::numeric_limits<std::int32_t>::max();

types::DateTime now() {
  return types::NewDateTime(std::chrono::system_clock::now());
}

// The request data of a start or stop: the id tag (String), a number (Int32) and a meter reading
// (UInt32 within the signed 32-bit range of the messages, never wrapped).
struct RequestData {
  std::string idTag;
  std::int32_t number = 0;
  std::int32_t meter = 0;
};

// Reads the three nodes in the PLC's order (all before looking at any, as the PLC filled them in
// one go). When one is unusable, writes 40 and logs a warning naming the node.
std::optional<RequestData> readRequestData(const Bridge& b, std::string_view exchange,
                                           const std::string& statusNode,
                                           const std::string& idTagNode,
                                           const std::string& numberNode,
                                           const std::string& meterNode, bool meterFirst) {
  auto idTagRead = b.plc.ReadValue(idTagNode);
  common::Result<plc::Value> numberRead = common::Error(), meterRead = common::Error();
  if (meterFirst) {
    meterRead = b.plc.ReadValue(meterNode);
    numberRead = b.plc.ReadValue(numberNode);
  } else {
    numberRead = b.plc.ReadValue(numberNode);
    meterRead = b.plc.ReadValue(meterNode);
  }

  std::string failure;
  std::optional<std::int32_t> number;
  std::optional<std::uint32_t> meter;
  auto idTag = typedValue<std::string>(idTagRead, idTagNode, "String", failure);
  if (idTag) number = typedValue<std::int32_t>(numberRead, numberNode, "Int32", failure);
  if (number) meter = typedValue<std::uint32_t>(meterRead, meterNode, "UInt32", failure);
  if (meter && *meter > kMaxMeter) {
    failure = fmt::format("meter reading {} of node {} is above {}", *meter, meterNode, kMaxMeter);
    meter.reset();
  }
  if (!meter) {
    writeStatus(b, statusNode, kRequestRejected);
    b.log.Warnf("{} rejected: {}", exchange, failure);
    return std::nullopt;
  }
  return RequestData{*idTag, *number, static_cast<std::int32_t>(*meter)};
}

}  // namespace

void onAuthorizationRequest(const Bridge& b, const plc::DataChangeMessage& change) {
  if (!isNewRequest(change)) return;
  const configs::Authorization& node = b.nodes.AuthorizationNode;

  auto read = b.plc.ReadValue(node.IdTag);
  if (!read) {
    b.log.Errorf("Error reading idTag: {}", read.error().Text());
    writeStatus(b, node.RequestStatus, kRequestRejected);
    return;
  }
  std::string failure;
  std::optional<std::string> idTag = typedValue<std::string>(read, node.IdTag, "String", failure);
  if (!idTag) {
    b.log.Warnf("Authorization rejected: {}", failure);
    writeStatus(b, node.RequestStatus, kRequestRejected);
    return;
  }
  if (idTag->empty()) {
    b.log.Warn("idTag is empty");
    writeStatus(b, node.RequestStatus, kRequestRejected);
    return;
  }

  writeStatus(b, node.RequestStatus, kRequestTaken);
  b.log.Infof("Sending Authorization-Request: idTag: ...{}", *idTag);
  auto conf = b.gateway.Authorize(*idTag);
  if (!conf) {
    b.log.Errorf("Error authorizing: {}", conf.error().Text());
    writeStatus(b, node.RequestStatus, kRequestRejected);
    return;
  }
  b.log.Infof("Authorization-Confirmation: {}", IdTagInfoText(conf.value()->IdTagInfo));
  writeStatus(b, node.RequestStatus,
              accepted(conf.value()->IdTagInfo) ? kRequestAccepted : kRequestRejected);
}

void onStartTransactionRequest(const Bridge& b, const plc::DataChangeMessage& change) {
  if (!isNewRequest(change)) return;
  const configs::StartTransaction& node = b.nodes.StartTransactionNode;

  auto data = readRequestData(b, "StartTransaction", node.RequestStatus, node.IdTag, node.DeviceId,
                              node.MeterStart, /*meterFirst=*/false);
  if (!data) return;
  const std::string& idTag = data->idTag;
  const std::int32_t slotID = data->number;

  auto pumpingSource = readPumpingSource(b, node, b.nodes.PumpingSourcesByFillingstation, slotID);
  if (!pumpingSource) {
    writeStatus(b, node.RequestStatus, kRequestRejected);
    b.log.Warnf("StartTransaction rejected: no pumpingSource available for slot={}", slotID);
    return;
  }

  writeStatus(b, node.RequestStatus, kRequestTaken);
  b.log.Infof(
      "Sending Start-Transaction-Request: idTag: -{}, DeviceId:{} (from pumpingSource, slot={})",
      idTag, *pumpingSource, slotID);
  auto conf = b.gateway.StartTransaction(*pumpingSource, idTag, data->meter, now());
  if (!conf) {
    writeStatus(b, node.RequestStatus, kRequestRejected);
    b.log.Warnf(
        "StartTransaction rejected: idTag={} slot={} pumpingSource={} reason=transport error "
        "err={}",
        idTag, slotID, *pumpingSource, conf.error().Text());
    return;
  }
  const auto& c = *conf.value();
  b.log.Infof("Transaction-Confirmation: {} Transaction-Id: {}", IdTagInfoText(c.IdTagInfo),
              c.TransactionId);
  if (accepted(c.IdTagInfo)) {
    (void)b.plc.WriteValue(node.TransactionId, std::int32_t{c.TransactionId});
    writeStatus(b, node.RequestStatus, kRequestAccepted);
    return;
  }
  writeStatus(b, node.RequestStatus, kRequestRejected);
  b.log.Warnf("StartTransaction rejected: idTag={} slot={} pumpingSource={} reason={}", idTag,
              slotID, *pumpingSource, c.IdTagInfo ? c.IdTagInfo->Status : std::string("<nil>"));
}

void onStopTransactionRequest(const Bridge& b, const plc::DataChangeMessage& change) {
  if (!isNewRequest(change)) return;
  const configs::StopTransaction& node = b.nodes.StopTransactionNode;

  auto data = readRequestData(b, "StopTransaction", node.RequestStatus, node.IdTag,
                              node.TransactionId, node.MeterStop, /*meterFirst=*/true);
  if (!data) return;

  writeStatus(b, node.RequestStatus, kRequestTaken);
  b.log.Infof("Sending StopTransaction-Request: idTag: xxxx-xxxx-xxxx-{}, TransactionID: {}",
              data->idTag, data->number);
  const std::string tag = data->idTag;
  auto conf = b.gateway.StopTransaction(
      data->meter, now(), data->number,
      {[&tag](tarvo::v10::core::StopTransactionRequest& r) { r.IdTag = tag; }});
  if (!conf) {
    b.log.Infof("StopTransaction failed: {}", conf.error().Text());
    writeStatus(b, node.RequestStatus, kRequestRejected);
    return;
  }
  const auto& info = conf.value()->IdTagInfo;
  b.log.Infof("StopTransaction-Confirmation: {}", IdTagInfoText(info));
  // Without a verdict on the id tag the stop still stands recorded at the control centre.
  writeStatus(b, node.RequestStatus, !info || accepted(info) ? kRequestAccepted : kRequestRejected);
}

void AuthorizationHandler(const Bridge& b) {
  const std::string node = b.nodes.AuthorizationNode.RequestStatus;
  b.plc.MonitorNode(node, [&b](const plc::Subscription&, const plc::DataChangeMessage& m) {
    onAuthorizationRequest(b, m);
  });
}

void StartTransactionHandler(const Bridge& b) {
  const std::string node = b.nodes.StartTransactionNode.RequestStatus;
  b.plc.MonitorNode(node, [&b](const plc::Subscription&, const plc::DataChangeMessage& m) {
    onStartTransactionRequest(b, m);
  });
}

void StopTransactionReq(const Bridge& b) {
  const std::string node = b.nodes.StopTransactionNode.RequestStatus;
  b.plc.MonitorNode(node, [&b](const plc::Subscription&, const plc::DataChangeMessage& m) {
    onStopTransactionRequest(b, m);
  });
}

std::string resolvePumpingSourceNode(
    const configs::StartTransaction& staNode,
    const configs::PumpingSourceMap& pumpingSourcesByFillingstation, std::int64_t stationID) {
  if (pumpingSourcesByFillingstation && !pumpingSourcesByFillingstation->empty()) {
    auto it = pumpingSourcesByFillingstation->find(stationID);
    return it == pumpingSourcesByFillingstation->end() ? std::string() : it->second;
  }
  if (!staNode.PumpingSourceTemplate.empty()) {
    // Plain substitution: the template comes from the node map and is never a format string.
    const std::string number = std::to_string(stationID);
    std::string out;
    std::string_view rest = staNode.PumpingSourceTemplate;
    for (std::size_t at; (at = rest.find("%d")) != std::string_view::npos;) {
      out.append(rest.substr(0, at)).append(number);
      rest.remove_prefix(at + 2);
    }
    return out.append(rest);
  }
  return staNode.PumpingSource;
}

std::optional<std::int32_t> readPumpingSource(
    const Bridge& b, const configs::StartTransaction& staNode,
    const configs::PumpingSourceMap& pumpingSourcesByFillingstation, std::int64_t stationID) {
  const std::string node =
      resolvePumpingSourceNode(staNode, pumpingSourcesByFillingstation, stationID);
  if (node.empty()) return std::nullopt;
  auto read = b.plc.ReadValue(node);
  if (!read) {
    b.log.Warnf("Error reading pumpingSource from node {}: {}", node, read.error().Text());
    return std::nullopt;
  }
  const plc::Value& v = read.value();
  std::optional<std::int64_t> number;
  if (const auto* u32 = std::get_if<std::uint32_t>(&v)) number = *u32;
  if (const auto* u16 = std::get_if<std::uint16_t>(&v)) number = *u16;
  if (const auto* i32 = std::get_if<std::int32_t>(&v)) number = *i32;
  if (const auto* i16 = std::get_if<std::int16_t>(&v)) number = *i16;
  if (!number) {
    b.log.Warnf("Unsupported pumpingSource type from node {}: {}", node, plc::TypeName(v));
    return std::nullopt;
  }
  // A device id is a signed 32-bit number on the wire; a larger UInt32 is never wrapped.
  if (*number > std::numeric_limits<std::int32_t>::max()) {
    b.log.Warnf("Unsupported pumpingSource value from node {}: {}", node, *number);
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*number);
}

}  // namespace gateway
