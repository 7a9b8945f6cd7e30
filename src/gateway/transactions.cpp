#include "gateway/transactions.hpp"

#include <chrono>
#include <limits>
#include <string_view>
#include <variant>

#include "common/clock.hpp"
#include "gateway/records.hpp"

namespace gateway {

namespace {

namespace types = tarvo::v10::types;

std::optional<std::uint16_t> requestStatus(const plc::Value& v) {
  const auto* status = std::get_if<std::uint16_t>(&v);
  return status ? std::optional<std::uint16_t>(*status) : std::nullopt;
}

// Whether the PLC took the value: an error when the write did not happen (the link is down, the
// request timed out), false for a bad status from the server.
common::Result<bool> writeValue(const Bridge& b, const std::string& node, const plc::Value& v) {
  auto r = b.plc.WriteValue(node, v);
  if (!r) return r.error();
  return plc::IsGood(r.value());
}

// A rejection before the request was taken. When the write does not happen the request stays at
// 10 and the watcher's next read serves it again.
ExchangeEnd rejectDirectly(const Bridge& b, const std::string& node) {
  auto r = writeValue(b, node, kRequestRejected);
  return ExchangeEnd{r && r.value(), std::nullopt};
}

// Marks the request taken. When the PLC does not take the 20, nothing is sent: the request stays
// at 10 for the watcher's next read, so a request is never sent twice.
bool take(const Bridge& b, const std::string& node) {
  auto r = writeValue(b, node, kRequestTaken);
  if (r && r.value()) return true;
  auto entry = b.log.WithField("node", node);
  if (!r) entry = entry.WithError(r.error());
  entry.Warn("request left for the next read");
  return false;
}

// The transaction id (when there is one), then the status; stops at the first write the PLC
// does not take.
common::Result<bool> writeOutcome(const Bridge& b, const std::string& node,
                                  const std::string& transactionNode, const Outcome& o) {
  if (o.transactionId) {
    GW_TRY(taken, writeValue(b, transactionNode, *o.transactionId));
    if (!taken) return false;
  }
  return writeValue(b, node, o.status);
}

// The final writes of an exchange; kept as owed when they did not happen. A bad status from the
// server is not looked at, as before.
ExchangeEnd finish(const Bridge& b, const std::string& node, const std::string& transactionNode,
                   Outcome o) {
  auto r = writeOutcome(b, node, transactionNode, o);
  if (r) return ExchangeEnd{r.value(), std::nullopt};
  b.log.WithField("node", node)
      .WithField("status", o.status)
      .WithError(r.error())
      .Warn("request outcome kept for the next read");
  return ExchangeEnd{false, o};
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
  return types::NewDateTime(common::SystemClock::now());
}

const std::string& noNode() {
  static const std::string none;
  return none;
}

// The nodes of one kind of request in the node map. `number` and `meter` hold the request data
// besides the id tag (start: the filling station and the meter reading at the start; stop: the
// transaction id and the meter reading at the end), read in the PLC's order: the stop's meter
// reading comes before its transaction id. `transactionId` is where an accepted start's
// transaction id goes.
struct RequestNodes {
  const std::string& status;
  const std::string& idTag;
  const std::string& number = noNode();
  const std::string& meter = noNode();
  bool meterFirst = false;
  const std::string& transactionId = noNode();
};

// The request data, read and checked before the request is taken: the id tag, for a start or stop
// the number and the meter reading (UInt32 within the signed 32-bit range of the messages, never
// wrapped), for a start the pumping source that goes out as the device id.
struct RequestData {
  std::string idTag;
  std::int32_t number = 0;
  std::int32_t meter = 0;
  std::int32_t pumpingSource = 0;
};

// What a step of an exchange found. A step writes its records itself, but for `warning`: that one
// follows the PLC write the step leads to (the direct 40, or the final writes).
//
// The request data, or none: the request is answered with a direct 40.
struct Checked {
  std::optional<RequestData> data;
  std::string warning;
};
// The control centre's answer, as the final writes.
struct Verdict {
  Outcome outcome;
  std::string warning;
};

// Reads the three nodes in the PLC's order (all before looking at any, as the PLC filled them in
// one go). When one is unusable the warning names the node.
Checked readRequestData(const Bridge& b, std::string_view name, const RequestNodes& n) {
  auto idTagRead = b.plc.ReadValue(n.idTag);
  common::Result<plc::Value> numberRead = common::Error(), meterRead = common::Error();
  if (n.meterFirst) {
    meterRead = b.plc.ReadValue(n.meter);
    numberRead = b.plc.ReadValue(n.number);
  } else {
    numberRead = b.plc.ReadValue(n.number);
    meterRead = b.plc.ReadValue(n.meter);
  }

  std::string failure;
  std::optional<std::int32_t> number;
  std::optional<std::uint32_t> meter;
  auto idTag = typedValue<std::string>(idTagRead, n.idTag, "String", failure);
  if (idTag) number = typedValue<std::int32_t>(numberRead, n.number, "Int32", failure);
  if (number) meter = typedValue<std::uint32_t>(meterRead, n.meter, "UInt32", failure);
  if (meter && *meter > kMaxMeter) {
    failure = fmt::format("meter reading {} of node {} is above {}", *meter, n.meter, kMaxMeter);
    meter.reset();
  }
  if (!meter) return {std::nullopt, fmt::format("{} rejected: {}", name, failure)};
  return {RequestData{*idTag, *number, static_cast<std::int32_t>(*meter)}, {}};
}

Checked checkAuthorization(const Bridge& b, std::string_view name, const RequestNodes& n) {
  auto read = b.plc.ReadValue(n.idTag);
  if (!read) {
    b.log.Errorf("Error reading idTag: {}", read.error().Text());
    return {};
  }
  std::string failure;
  std::optional<std::string> idTag = typedValue<std::string>(read, n.idTag, "String", failure);
  if (!idTag) {
    b.log.Warnf("{} rejected: {}", name, failure);
    return {};
  }
  if (idTag->empty()) {
    b.log.Warn("idTag is empty");
    return {};
  }
  return {RequestData{*idTag}, {}};
}

Checked checkStart(const Bridge& b, std::string_view name, const RequestNodes& n) {
  Checked checked = readRequestData(b, name, n);
  if (!checked.data) return checked;
  const std::int32_t slotID = checked.data->number;
  auto pumpingSource = readPumpingSource(b, b.nodes.StartTransactionNode,
                                         b.nodes.PumpingSourcesByFillingstation, slotID);
  if (!pumpingSource) {
    return {
        std::nullopt,
        fmt::format("StartTransaction rejected: no pumpingSource available for slot={}", slotID)};
  }
  checked.data->pumpingSource = *pumpingSource;
  return checked;
}

Verdict askAuthorization(const Bridge& b, const RequestData& r) {
  b.log.Infof("Sending Authorization-Request: idTag: ...{}", r.idTag);
  auto conf = b.gateway.Authorize(r.idTag);
  if (!conf) {
    b.log.Errorf("Error authorizing: {}", conf.error().Text());
    return {};
  }
  const auto& info = conf.value()->IdTagInfo;
  b.log.Infof("Authorization-Confirmation: {}", IdTagInfoText(info));
  return {Outcome{accepted(info) ? kRequestAccepted : kRequestRejected, {}}, {}};
}

Verdict askStart(const Bridge& b, const RequestData& r) {
  b.log.Infof(
      "Sending Start-Transaction-Request: idTag: -{}, DeviceId:{} (from pumpingSource, slot={})",
      r.idTag, r.pumpingSource, r.number);
  auto conf = b.gateway.StartTransaction(r.pumpingSource, r.idTag, r.meter, now());
  if (!conf) {
    return {{},
            fmt::format("StartTransaction rejected: idTag={} slot={} pumpingSource={} "
                        "reason=transport error err={}",
                        r.idTag, r.number, r.pumpingSource, conf.error().Text())};
  }
  const auto& c = *conf.value();
  b.log.Infof("Transaction-Confirmation: {} Transaction-Id: {}", IdTagInfoText(c.IdTagInfo),
              c.TransactionId);
  if (accepted(c.IdTagInfo)) return {Outcome{kRequestAccepted, std::int32_t{c.TransactionId}}, {}};
  return {{},
          fmt::format("StartTransaction rejected: idTag={} slot={} pumpingSource={} reason={}",
                      r.idTag, r.number, r.pumpingSource,
                      c.IdTagInfo ? c.IdTagInfo->Status : std::string("<nil>"))};
}

Verdict askStop(const Bridge& b, const RequestData& r) {
  b.log.Infof("Sending StopTransaction-Request: idTag: xxxx-xxxx-xxxx-{}, TransactionID: {}",
              r.idTag, r.number);
  auto conf = b.gateway.StopTransaction(
      r.meter, now(), r.number,
      {[&r](tarvo::v10::core::StopTransactionRequest& q) { q.IdTag = r.idTag; }});
  if (!conf) {
    b.log.Infof("StopTransaction failed: {}", conf.error().Text());
    return {};
  }
  const auto& info = conf.value()->IdTagInfo;
  b.log.Infof("StopTransaction-Confirmation: {}", IdTagInfoText(info));
  // Without a verdict on the id tag the stop still stands recorded at the control centre.
  return {Outcome{!info || accepted(info) ? kRequestAccepted : kRequestRejected, {}}, {}};
}

// Everything the three kinds of request differ in, one row per kind in the order of RequestKind.
// The exchange and the watcher below are written once for all three and read their kind here.
struct Exchange {
  RequestKind kind;
  // The watcher's thread, and its name among the life signs.
  const char* thread;
  // Names the request in "<name> rejected: <why>" when its data is unusable.
  std::string_view name;
  RequestNodes (*nodes)(const configs::SubstrateDeliveryServiceConfig&);
  // Reads and checks the request data; a request it finds unusable is answered with a direct 40.
  Checked (*check)(const Bridge&, std::string_view name, const RequestNodes&);
  // Asks the control centre, once the request is taken.
  Verdict (*ask)(const Bridge&, const RequestData&);
};

constexpr Exchange kExchanges[] = {
    {.kind = RequestKind::Authorization,
     .thread = "watch-auth",
     .name = "Authorization",
     .nodes =
         [](const configs::SubstrateDeliveryServiceConfig& m) {
           const configs::Authorization& n = m.AuthorizationNode;
           return RequestNodes{.status = n.RequestStatus, .idTag = n.IdTag};
         },
     .check = checkAuthorization,
     .ask = askAuthorization},
    {.kind = RequestKind::Start,
     .thread = "watch-start",
     .name = "StartTransaction",
     .nodes =
         [](const configs::SubstrateDeliveryServiceConfig& m) {
           const configs::StartTransaction& n = m.StartTransactionNode;
           return RequestNodes{.status = n.RequestStatus,
                               .idTag = n.IdTag,
                               .number = n.DeviceId,
                               .meter = n.MeterStart,
                               .transactionId = n.TransactionId};
         },
     .check = checkStart,
     .ask = askStart},
    {.kind = RequestKind::Stop,
     .thread = "watch-stop",
     .name = "StopTransaction",
     .nodes =
         [](const configs::SubstrateDeliveryServiceConfig& m) {
           const configs::StopTransaction& n = m.StopTransactionNode;
           return RequestNodes{.status = n.RequestStatus,
                               .idTag = n.IdTag,
                               .number = n.TransactionId,
                               .meter = n.MeterStop,
                               .meterFirst = true};
         },
     .check = readRequestData,
     .ask = askStop},
};

static_assert(std::size(kExchanges) == 3 && kExchanges[0].kind == RequestKind::Authorization &&
              kExchanges[1].kind == RequestKind::Start && kExchanges[2].kind == RequestKind::Stop);

const Exchange& exchangeOf(RequestKind kind) {
  return kExchanges[static_cast<std::size_t>(kind)];
}

}  // namespace

ExchangeEnd ServeRequest(const Bridge& b, RequestKind kind) {
  const Exchange& x = exchangeOf(kind);
  const RequestNodes n = x.nodes(b.nodes);
  const Checked checked = x.check(b, x.name, n);
  if (!checked.data) {
    ExchangeEnd end = rejectDirectly(b, n.status);
    if (!checked.warning.empty()) b.log.Warn(checked.warning);
    return end;
  }
  if (!take(b, n.status)) return {};
  const Verdict verdict = x.ask(b, *checked.data);
  ExchangeEnd end = finish(b, n.status, n.transactionId, verdict.outcome);
  if (!verdict.warning.empty()) b.log.Warn(verdict.warning);
  return end;
}

const std::string& RequestStatusNode(const Bridge& b, RequestKind kind) {
  return exchangeOf(kind).nodes(b.nodes).status;
}

// ------------------------------------------------------------------ RequestWatcher

RequestWatcher::RequestWatcher(const Bridge& bridge, RequestKind kind, TransactionTimings timings)
    : bridge_(bridge),
      kind_(kind),
      timings_(timings),
      node_(RequestStatusNode(bridge, kind)),
      // A few wakes are plenty: each one reads the node afresh, so more would add nothing.
      wakes_(std::make_shared<common::concurrency::BlockingQueue<Wake>>(4)) {}

RequestWatcher::~RequestWatcher() {
  Stop();
}

void RequestWatcher::Start() {
  if (thread_.Joinable() || wakes_->Closed()) return;
  std::weak_ptr<common::concurrency::BlockingQueue<Wake>> wakes = wakes_;
  link_ = bridge_.plc.OnLinkRestored([wakes] {
    if (auto q = wakes.lock()) (void)q->TryPush(Wake::kRead);
  });
  const char* name = exchangeOf(kind_).thread;
  if (bridge_.lifeSigns != nullptr) {
    life_ = bridge_.lifeSigns->Add(name, common::concurrency::LifeSigns::Kind::kOnEvents,
                                   timings_.hungAfter);
  }
  thread_ = common::concurrency::NamedThread(name, [this](std::stop_token stop) { run(stop); });
}

plc::MonitorCallback RequestWatcher::Notifications() {
  return [wakes = wakes_](const plc::Subscription&, const plc::DataChangeMessage& change) {
    if (change.Val && requestStatus(*change.Val) == kRequestNew) (void)wakes->TryPush(Wake::kRead);
  };
}

void RequestWatcher::Stop() {
  link_.reset();
  wakes_->Close();
  if (thread_.Joinable()) {
    thread_.RequestStop();
    thread_.Join();
  }
}

void RequestWatcher::run(std::stop_token stop) {
  // The first read comes at once: a request raised before the start is served too.
  common::SteadyClock::time_point next = common::SteadyClock::now();
  while (!stop.stop_requested() && !wakes_->Closed()) {
    (void)wakes_->PopUntil(next, stop);
    if (stop.stop_requested() || wakes_->Closed()) return;
    // The read below answers every wake so far.
    while (wakes_->TryPop()) {
    }
    common::concurrency::LifeSigns::Unit busy;
    if (life_) busy = life_->Busy();
    // Right after a final write the PLC may already have raised its next request.
    next = reconcile() ? common::SteadyClock::now()
                       : common::concurrency::DeadlineAfter(timings_.reconcileInterval);
  }
}

bool RequestWatcher::reconcile() {
  auto read = bridge_.plc.ReadValue(node_);
  // The link is down: its return wakes the watcher.
  if (!read) return false;
  const std::optional<std::uint16_t> status = requestStatus(read.value());
  if (owed_) {
    if (status == kRequestTaken) return writeOwed();
    // Taken after all (a write that timed out at the client but reached the PLC).
    if (status != owed_->status) {
      bridge_.log.WithField("node", node_)
          .WithField("status", owed_->status)
          .WithField("current", read.value())
          .Warn("kept request outcome dropped: the request moved on");
    }
    owed_.reset();
  }
  if (status == kRequestNew) {
    const auto serving = StatusBoard::ServeOn(bridge_.status);
    ExchangeEnd end = ServeRequest(bridge_, kind_);
    owed_ = end.owed;
    return end.finished;
  }
  if (status != kRequestTaken) {
    answeredForeign_ = false;
    return false;
  }
  // Answered already, and the PLC refused the 40: once is enough.
  if (answeredForeign_) return false;
  bridge_.log.WithField("node", node_).Warn("request found at 20 without its exchange: writing 40");
  answeredForeign_ = true;
  owed_ = Outcome{kRequestRejected, {}};
  return writeOwed();
}

bool RequestWatcher::writeOwed() {
  auto r =
      writeOutcome(bridge_, node_, exchangeOf(kind_).nodes(bridge_.nodes).transactionId, *owed_);
  // The link is still down: kept for the next read.
  if (!r) return false;
  if (!r.value()) {
    // Refused by the PLC: not looked at, as in the exchange itself.
    owed_.reset();
    return false;
  }
  bridge_.log.WithField("node", node_)
      .WithField("status", owed_->status)
      .Info("kept request outcome written");
  owed_.reset();
  return true;
}

namespace {

std::unique_ptr<RequestWatcher> watch(const Bridge& b, RequestKind kind,
                                      const TransactionTimings& timings) {
  auto watcher = std::make_unique<RequestWatcher>(b, kind, timings);
  watcher->Start();
  if (!b.plc.MonitorNode(RequestStatusNode(b, kind), watcher->Notifications())) return nullptr;
  return watcher;
}

}  // namespace

std::unique_ptr<RequestWatcher> AuthorizationHandler(const Bridge& b,
                                                     const TransactionTimings& timings) {
  return watch(b, RequestKind::Authorization, timings);
}

std::unique_ptr<RequestWatcher> StartTransactionHandler(const Bridge& b,
                                                        const TransactionTimings& timings) {
  return watch(b, RequestKind::Start, timings);
}

std::unique_ptr<RequestWatcher> StopTransactionReq(const Bridge& b,
                                                   const TransactionTimings& timings) {
  return watch(b, RequestKind::Stop, timings);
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
