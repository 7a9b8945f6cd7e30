/*
 * Carries out reads, writes, checked writes and watches of PLC nodes on one opcua::Client, and
 * reads the server's clock at intervals to see that it still answers. A node operation turns away
 * the empty client, parses the node id, calls the client and converts between Value and the wire
 * type. The checked write is built from the plain read and write, with waits between them that end
 * early on a stop. Callers, keep-alive and Stop() share that stop signal. Link changes take a path
 * of their own, from LinkStateHandler through the shared LinkEvents to the registered callbacks.
 */
#include "plc/opcua_client.hpp"

#include "common/clock.hpp"
#include "opcua/services.hpp"
#include "plc/values.hpp"

namespace plc {
namespace {

constexpr std::string_view kTag = "OPCUA";

common::Error noConnection(std::string_view what, std::string_view nodeId) {
  return common::Errorf("cannot {} {}: there is no OPC UA connection in test mode", what, nodeId);
}

common::Error stoppedError() {
  return common::Error("the OPC UA client is stopped");
}

// The numeric code travels as BadStatus detail beside the text, so a caller can tell a status sent
// by the server from a request that failed.
common::Error badStatus(opcua::StatusCode status) {
  return common::Error::WithDetail(status.ToString(), BadStatus{status.code});
}

common::SystemClock::time_point timeOf(const std::optional<opcua::DateTime>& t) {
  return t ? t->ToTimePoint() : common::SystemClock::time_point{};
}

}  // namespace

opcua::SubscriptionSettings MonitorSubscriptionSettings(const OpcuaTimings& timings) {
  opcua::SubscriptionSettings s;
  s.publishingInterval = timings.publishingInterval;
  // Both counts are multiples of the publishing interval: at 100 ms, a subscription with nothing
  // to report sends a keep-alive after 3000 × 0.1 s = 300 s and lapses after 1000 s without a
  // publish request. OPC UA wants the lifetime count to be at least three times the keep-alive
  // count, here 10000 against 9000.
  s.lifetimeCount = 10000;
  s.maxKeepAliveCount = 3000;
  s.maxNotificationsPerPublish = 10000;
  s.priority = 0;
  s.samplingIntervalMs = 0;
  // Changes that pile up between two publishes are queued up to ten deep; an eleventh pushes out
  // the oldest, so the newest value still arrives.
  s.queueSize = 10;
  s.discardOldest = true;
  s.timestamps = opcua::TimestampsToReturn::Both;
  return s;
}

// ------------------------------------------------------------------ NodeMonitor

NodeMonitor::NodeMonitor(opcua::Client& client, opcua::SubscriptionSettings settings)
    : client_(client), settings_(settings) {}

common::Result<opcua::SubscriptionHandle> NodeMonitor::Subscribe(const opcua::NodeId& node,
                                                                 opcua::DataChangeHandler handler) {
  return client_.Subscribe({node}, settings_, std::move(handler));
}

opcua::SubscriptionErrorHandler NodeMonitor::ErrorHandler(utils::Logger& log) {
  return [&log](uint32_t subscriptionId, const common::Error& err) {
    log.Infof("error: sub={} err={}", subscriptionId, err.Text());
  };
}

std::unique_ptr<NodeMonitor> createMonitorSubscription(opcua::Client& client, utils::Logger& log,
                                                       const OpcuaTimings& timings) {
  log.Debug("Creating monitor subscription");
  return std::make_unique<NodeMonitor>(client, MonitorSubscriptionSettings(timings));
}

// ------------------------------------------------------------------ OpcuaClient

opcua::StateHandler LinkStateHandler(std::shared_ptr<LinkEvents> link,
                                     std::function<void(bool up)> change) {
  return [link = std::move(link), change = std::move(change)](opcua::ConnectionState state,
                                                              const common::Error*) {
    // `change` runs before the link callbacks, so whatever it records is in place when they run.
    // The handler shares ownership of `link`, so it can be installed before the OpcuaClient
    // exists.
    if (state == opcua::ConnectionState::Connected) {
      if (change) change(true);
      link->Notify();
    } else if (state == opcua::ConnectionState::Reconnecting && change) {
      change(false);
    }
  };
}

OpcuaClient::OpcuaClient(utils::Logger& log) : log_(log), link_(std::make_shared<LinkEvents>()) {}

LinkWatch OpcuaClient::OnLinkRestored(LinkCallback callback) {
  return link_->Add(std::move(callback));
}

OpcuaClient::OpcuaClient(std::unique_ptr<opcua::Client> client,
                         std::unique_ptr<NodeMonitor> monitor, common::concurrency::Loop& loop,
                         utils::Logger& log, OpcuaTimings timings, std::shared_ptr<LinkEvents> link,
                         common::concurrency::LifeSigns* lifeSigns)
    : log_(log),
      timings_(timings),
      client_(std::move(client)),
      monitor_(std::move(monitor)),
      link_(link ? std::move(link) : std::make_shared<LinkEvents>()) {
  if (client_ && !monitor_) {
    monitor_ = std::make_unique<NodeMonitor>(*client_, MonitorSubscriptionSettings(timings_));
  }
  if (!client_) return;
  // With the default interval of 25 s the limit between two beats is 2 × 25 + 15 = 65 s.
  if (lifeSigns != nullptr) {
    // A read every interval, each within the request time-out: two missed ones are a hang.
    keepAliveLife_ = lifeSigns->Add("keepalive", common::concurrency::LifeSigns::Kind::kPeriodic,
                                    2 * timings_.keepAliveInterval + std::chrono::seconds(15));
  }
  // The thread object has to exist before the timer starts, because each tick posts to it. The
  // tick does nothing else: a read waiting for the server there would hold up the loop.
  keepAliveRead_ = std::make_unique<common::concurrency::OnDemandThread>("keepalive", 1);
  keepAliveTimer_ = std::make_unique<common::concurrency::LoopTimer>(
      loop, timings_.keepAliveInterval,
      [this] { (void)keepAliveRead_->Post([this] { keepAlive(); }); });
  keepAliveTimer_->Start();
}

OpcuaClient::~OpcuaClient() {
  Stop();
}

void OpcuaClient::Stop() {
  // Only the call that closes the signal goes on. The signal closes before the client, so that an
  // operation cut off by the close can see why it failed; the timer stops before the reading
  // thread, which it posts to.
  if (!stopped_.Close()) return;
  if (keepAliveTimer_) keepAliveTimer_->Stop();
  // Closing first cuts short a keep-alive read that is under way.
  if (client_) client_->Close();
  if (keepAliveRead_) keepAliveRead_->Stop();
}

bool OpcuaClient::stopped() const {
  return stopped_.Closed();
}

bool OpcuaClient::waitStopped(std::chrono::milliseconds d) {
  return stopped_.WaitFor(d);
}

void OpcuaClient::keepAlive() {
  const opcua::NodeId currentTime(0, opcua::ids::ServerStatusCurrentTime);
  if (stopped()) return;
  auto r = client_->Read(currentTime);
  // A read cut short by Stop() is no sign of a lost server.
  if (stopped()) return;
  if (!r) {
    log_.Fatal(r.error().Text());
    return;
  }
  if (!r.value().Status().IsGood()) {
    log_.Fatal(r.value().Status().ToString());
    return;
  }
  log_.Debugf("Keep alive: {}\n", r.value().value ? r.value().value->ToString() : "<nil>");
  // Reached only after a good status, so failing reads leave the life sign without beats.
  if (keepAliveLife_) keepAliveLife_->Beat();
}

common::Result<Value> OpcuaClient::ReadValue(std::string_view nodeId) {
  if (Empty()) return noConnection("read", nodeId);
  GW_TRY(node, opcua::NodeId::Parse(nodeId));
  log_.Debugf("{} - {}: {}", kTag, "ReadValue", nodeId);
  auto r = client_->Read(node);
  if (!r) {
    log_.Warnf("{} - {}: {},\n{}", kTag, "ReadValue", nodeId, r.error().Text());
    return r.error();
  }
  const opcua::StatusCode status = r.value().Status();
  if (!status.IsGood()) {
    log_.Warnf("{} - {}: {},\n{}", kTag, "ReadValue", nodeId, status.ToString());
    return badStatus(status);
  }
  std::optional<Value> value;
  if (r.value().value) value = FromVariant(*r.value().value);
  if (!value) {
    auto err = common::Errorf("the server sent no value for {}", nodeId);
    log_.Warnf("{} - {}: {},\n{}", kTag, "ReadValue", nodeId, err.Text());
    return err;
  }
  log_.Debugf("{} - {}: {}", kTag, "ReadValue-Result ", *value);
  return std::move(*value);
}

// A bad status from the server comes back as a successful Result, unlike in ReadValue, so callers
// have to test it with IsGood. Parsing and conversion come first: a malformed id fails before
// anything is sent.
common::Result<StatusCode> OpcuaClient::WriteValue(std::string_view nodeId, const Value& value) {
  if (Empty()) return noConnection("write", nodeId);
  GW_TRY(node, opcua::NodeId::Parse(nodeId));
  GW_TRY(variant, ToVariant(value));
  log_.Debugf("{} - {}: {}", kTag, "WriteValue", nodeId);
  auto r = client_->Write(node, variant);
  if (!r) {
    log_.Warnf("{} - {}: {},\n{}", kTag, "WriteValue", nodeId, r.error().Text());
    return r.error();
  }
  log_.Debugf("{} - {}: {}", kTag, "WriteValue - Result", nodeId);
  return r.value().code;
}

// Takes at least two waits, 1 s by default. With 10 as the old value and 20 as the new one,
// reading back 20 or 30 counts as taken and 10 is an error. Writing 10 over 10 passes, since the
// value read equals the one asked for.
common::Result<StatusCode> OpcuaClient::WriteAndCheckValue(std::string_view nodeId,
                                                           const Value& value) {
  if (Empty()) return noConnection("write", nodeId);
  GW_TRY(old, ReadValue(nodeId));
  if (waitStopped(timings_.checkWait)) return stoppedError();
  GW_TRY(status, WriteValue(nodeId, value));
  if (!IsGood(status)) return badStatus(opcua::StatusCode{status});
  // A stop during this wait gives an error although the server has already accepted the write;
  // only the check was not made.
  if (waitStopped(timings_.checkWait)) return stoppedError();
  GW_TRY(current, ReadValue(nodeId));
  // Equality is typed. A value that is neither old nor new was taken and already moved on.
  if (current != value && current == old) {
    return common::Errorf(
        "controlsystem doesn't take requestStatus value from {} to {} - "
        "current requestStatus: {}",
        old, value, current);
  }
  return status;
}

common::Result<void> OpcuaClient::MonitorNode(std::string_view nodeId, MonitorCallback callback) {
  if (Empty()) {
    auto err = noConnection("watch", nodeId);
    log_.Error(err.Text());
    return err;
  }
  log_.Infof("Starting callback-based subscription [{}]", nodeId);
  if (stopped()) return stoppedError();
  auto node = opcua::NodeId::Parse(nodeId);
  if (!node) {
    log_.Fatal(node.error().Text());
    return node.error();
  }
  // The handler outlives this call, while the characters behind the view may not, so it keeps its
  // own copy.
  std::string text(nodeId);
  auto handler = [this, text, callback = std::move(callback)](uint32_t sid,
                                                              const opcua::DataChange& change) {
    if (change.error) {
      log_.Warnf("[callback] sub={} error={}", sid, change.error->Text());
      return;
    }
    DataChangeMessage msg;
    msg.NodeId = text;
    // A change without a value is still delivered, with Val left empty.
    if (change.value.value) msg.Val = FromVariant(*change.value.value);
    msg.Status = change.value.Status().code;
    msg.SourceTimestamp = timeOf(change.value.sourceTimestamp);
    msg.ServerTimestamp = timeOf(change.value.serverTimestamp);
    log_.Debugf("[callback] sub={} node={} value={}", sid, text,
                msg.Val ? ToString(*msg.Val) : std::string("<nil>"));
    callback(Subscription{sid}, msg);
  };
  auto sub = monitor_->Subscribe(node.value(), std::move(handler));
  if (!sub) {
    // Stop() closing the client under us is not a failure to report.
    if (!stopped()) log_.Fatal(sub.error().Text());
    return sub.error();
  }
  return common::Ok();
}

}  // namespace plc
