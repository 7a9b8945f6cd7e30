#pragma once
// The gateway's one connection to the PLC: `OpcuaClient` carries out the node operations over our
// OPC UA client with the uniform "OPCUA" log records, watches nodes through its node monitor and
// reads the server's clock every 25 s as a keep-alive (a failed read is a fatal record). The
// keep-alive waits for its tick as a timer on the network loop; the read itself waits for the
// server, so it runs on a thread ("keepalive") that exists only while it reads.
// `NewOpcuaClient` in plc/client_setup.hpp builds it.
// Thread-safety: the node operations may be called from any thread, also at once; Stop from any
// thread except a monitoring callback.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/concurrency/life_signs.hpp"
#include "common/concurrency/loop.hpp"
#include "common/concurrency/loop_timer.hpp"
#include "common/concurrency/on_demand_thread.hpp"
#include "common/concurrency/signal.hpp"
#include "common/result.hpp"
#include "opcua/client.hpp"
#include "plc/link_events.hpp"
#include "plc/node_access.hpp"
#include "utils/logger.hpp"

namespace plc {

// How the client names itself: the application URI of its sessions, which is also the URI entry
// of the certificate it generates, the product URI and the application name.
inline constexpr std::string_view kApplicationUri = "urn:velto:substrate-delivery-gateway";
inline constexpr std::string_view kProductUri = "urn:velto:gateway";
inline constexpr std::string_view kApplicationName = "Velto substrate delivery gateway";

struct OpcuaTimings {
  // WriteAndCheckValue waits this long before the write and again before the check read.
  std::chrono::milliseconds checkWait{500};
  std::chrono::milliseconds keepAliveInterval{25000};
  // Publishing interval of the subscriptions MonitorNode makes.
  std::chrono::milliseconds publishingInterval{100};
};

// The subscription and monitored-item values MonitorNode asks the server for.
opcua::SubscriptionSettings MonitorSubscriptionSettings(const OpcuaTimings& timings);

// The node monitor: makes the subscriptions of MonitorNode on one client. The client numbers the
// monitored items' client handles from 101 upward (ClientSettings::firstClientHandle); the
// monitor's error handler, installed in the client's settings, logs subscription-level errors.
class NodeMonitor {
 public:
  NodeMonitor(opcua::Client& client, opcua::SubscriptionSettings settings);

  // One subscription with one monitored item for `node`.
  common::Result<opcua::SubscriptionHandle> Subscribe(const opcua::NodeId& node,
                                                      opcua::DataChangeHandler handler);
  const opcua::SubscriptionSettings& Settings() const { return settings_; }

  // The handler for ClientSettings::onSubscriptionError: "error: sub=%d err=%s" at info level.
  static opcua::SubscriptionErrorHandler ErrorHandler(utils::Logger& log);

 private:
  opcua::Client& client_;
  opcua::SubscriptionSettings settings_;
};

// Logs "Creating monitor subscription" (debug) and returns the node monitor bound to `client`.
std::unique_ptr<NodeMonitor> createMonitorSubscription(opcua::Client& client, utils::Logger& log,
                                                       const OpcuaTimings& timings = {});

// A state handler for opcua::ClientSettings::onStateChange that notifies `link` each time the
// client is connected, and tells `change` (when given) of every connection (true) and loss
// (false).
opcua::StateHandler LinkStateHandler(std::shared_ptr<LinkEvents> link,
                                     std::function<void(bool up)> change = {});

class OpcuaClient final : public NodeAccess {
 public:
  // The empty client of test mode: nothing connected, no task; every operation fails with a clear
  // error and touches nothing.
  explicit OpcuaClient(utils::Logger& log);
  // Over a connected client and its node monitor; starts the keep-alive task, whose timer runs on
  // `loop` (the client's network loop, which outlives this). `link` is what the client's state
  // handler notifies when the connection is back (LinkStateHandler); null: the link-restored
  // callbacks are never called.
  OpcuaClient(std::unique_ptr<opcua::Client> client, std::unique_ptr<NodeMonitor> monitor,
              common::concurrency::Loop& loop, utils::Logger& log, OpcuaTimings timings = {},
              std::shared_ptr<LinkEvents> link = nullptr,
              common::concurrency::LifeSigns* lifeSigns = nullptr);
  // Stops.
  ~OpcuaClient() override;
  OpcuaClient(const OpcuaClient&) = delete;
  OpcuaClient& operator=(const OpcuaClient&) = delete;

  // The client of test mode.
  bool Empty() const { return client_ == nullptr; }

  common::Result<Value> ReadValue(std::string_view nodeId) override;
  common::Result<StatusCode> WriteValue(std::string_view nodeId, const Value& value) override;
  // Waits timings.checkWait before the write and before the check; Stop() cuts the waits short.
  common::Result<StatusCode> WriteAndCheckValue(std::string_view nodeId,
                                                const Value& value) override;
  // Subscribes; `callback` is called for every change until Stop(), on the OPC UA client's
  // delivering thread: it hands the change over and returns (with life signs, a call longer than
  // opcua::LifeSignSettings::deliveryLimit counts as a hang). A subscription that cannot be made
  // is a fatal record. On the empty client it logs an error. Both return the error.
  common::Result<void> MonitorNode(std::string_view nodeId, MonitorCallback callback) override;

  // Called after each return of the connection (ConnectionState Connected), on the client's
  // connecting thread.
  LinkWatch OnLinkRestored(LinkCallback callback) override;

  // Ends the keep-alive task, closes the connection and the subscriptions (no callback of
  // MonitorNode follows). Later operations fail. Idempotent.
  void Stop();

 private:
  // Waits up to `d`; true when the client was stopped meanwhile.
  bool waitStopped(std::chrono::milliseconds d);
  bool stopped() const;
  // One keep-alive read.
  void keepAlive();

  utils::Logger& log_;
  OpcuaTimings timings_;
  std::unique_ptr<opcua::Client> client_;
  std::unique_ptr<NodeMonitor> monitor_;
  std::shared_ptr<LinkEvents> link_;
  common::concurrency::Signal stopped_;
  // Only with a connected client. The read runs one at a time: a tick that comes while one is
  // under way adds none.
  std::unique_ptr<common::concurrency::OnDemandThread> keepAliveRead_;
  // A beat at every keep-alive read that shows the server alive.
  std::shared_ptr<common::concurrency::LifeSigns::Task> keepAliveLife_;
  std::unique_ptr<common::concurrency::LoopTimer> keepAliveTimer_;
};

}  // namespace plc
