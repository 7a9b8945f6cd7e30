#pragma once
// Connecting, reconnecting and closing, and every change of the subscriptions, on one thread of
// the client's own ("opcua-reconn"), one at a time: Connect, Close, Subscribe and Unsubscribe hand
// it a job and wait for the outcome; a lost connection or a subscription the server ended asks it
// to work from the network loop. Between attempts to reconnect it waits the reconnect interval,
// doing other jobs meanwhile; so it does between attempts to make again the subscriptions the
// server refused. Its code runs in a straight line with blocking requests.
//
// Setting up a connection: open a channel, then activate the session the server may still have
// (and make what subscriptions a broken-off attempt left undone), or else create and activate a
// new session and make every subscription again from the client's own record.
//
// Thread-safety: the public methods from any thread except the network loop's, this connector's
// own and the delivering threads; OnConnectionLost on the loop.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "common/concurrency/blocking_queue.hpp"
#include "common/concurrency/deadline.hpp"
#include "common/concurrency/loop.hpp"
#include "common/concurrency/thread.hpp"
#include "common/result.hpp"
#include "opcua/client.hpp"
#include "opcua/link.hpp"
#include "opcua/requests.hpp"
#include "opcua/subscriptions.hpp"

namespace opcua {

// The settings of a channel to `url` under `policy`.
ConnectionSettings ChannelSettings(const ClientSettings& settings, const std::string& url,
                                   std::shared_ptr<SecurityPolicy> policy);

class Connector {
 public:
  Connector(const ClientSettings& settings, common::concurrency::Loop& loop, Link& link,
            Requester& requests, Subscriptions& subscriptions, SubscriptionMaker& maker);
  // Stops the connector's thread; Close() first.
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // The owner whose life the loop's callbacks extend while they run.
  void SetOwner(std::weak_ptr<const void> owner) { owner_ = std::move(owner); }

  common::Result<void> Connect(const ConnectOptions& options);
  // Safe beside Connect and beside another Close; returns once the client is closed.
  void Close();
  common::Result<SubscriptionHandle> Subscribe(const std::vector<NodeId>& nodes,
                                               const SubscriptionSettings& settings,
                                               DataChangeHandler handler);
  common::Result<void> Unsubscribe(SubscriptionHandle handle);

  // Asks for the stale subscriptions to be made again; from any thread, never blocks.
  void RecreateStale();

 private:
  using Job = std::function<void()>;

  // Runs `f` on the connector's thread, after the jobs before it, and returns its outcome.
  template <class R, class F>
  R onConnector(F f);
  void run(std::stop_token stop);

  // ---- the connector's thread
  common::Result<void> connect(const ConnectOptions& options);
  void close();
  common::Result<SubscriptionHandle> subscribe(const std::vector<NodeId>& nodes,
                                               const SubscriptionSettings& settings,
                                               DataChangeHandler handler);
  common::Result<void> unsubscribe(SubscriptionHandle handle);
  void reconnect();
  void retryRefused();
  common::Result<void> establish();
  common::Result<void> openChannel(const std::string& url, std::shared_ptr<SecurityPolicy> policy);
  common::Result<void> createSession(const ConnectOptions& options, const SecurityPolicy& policy);
  common::Result<void> activateSession(const ConnectOptions& options, const SecurityPolicy& policy);
  Phase phase() const;
  void report(ConnectionState state, const common::Error* cause);

  // ---- the loop
  void onConnectionLost(uint64_t generation, const common::Error& err);
  void sessionUp(bool newSession);
  void dropConnection();

  const ClientSettings& settings_;
  common::concurrency::Loop& loop_;
  Link& link_;
  Requester& requests_;
  Subscriptions& subscriptions_;
  SubscriptionMaker& maker_;
  std::weak_ptr<const void> owner_;

  // The connector's thread: when to try reconnecting next, while reconnecting.
  std::optional<common::concurrency::Clock::time_point> retryAt_;
  // When to try again the subscriptions the server refused to make again, while connected.
  std::optional<common::concurrency::Clock::time_point> refusedAt_;
  uint64_t nextKey_ = 0;
  uint32_t nextClientHandle_;

  common::concurrency::BlockingQueue<Job> jobs_;
  // Last: it starts once everything it uses is built.
  common::concurrency::NamedThread thread_;
};

}  // namespace opcua
