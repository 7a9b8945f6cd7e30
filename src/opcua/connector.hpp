#pragma once
// The client's own thread ("opcua-reconn"): connecting, reconnecting and closing, every change
// of the subscriptions and their Publish loop, one at a time. Connect, Close, Subscribe and
// Unsubscribe hand it a job and wait for the outcome. Between jobs it is the channel's watcher: it
// waits for bytes that no caller reads (and reads them), for the answers to its Publish requests,
// for the channel's time-outs and renewal, for the next attempt to reconnect (every reconnect
// interval) and for the next attempt to make again the subscriptions the server refused. Its code
// runs in a straight line with blocking requests. It also calls the application's handlers of
// state changes and subscription errors, after each step, never under a lock. With life signs in
// the settings, each step is a piece of work of the task "opcua-reconn"; its waits are none.
//
// Setting up a connection: open a channel, then activate the session the server may still have
// (and make what subscriptions a broken-off attempt left undone), or else create and activate a
// new session and make every subscription again from the client's own record.
//
// Thread-safety: the public methods from any thread except the network loop's, this connector's
// own and the delivering thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/clock.hpp"
#include "common/concurrency/blocking_queue.hpp"
#include "common/concurrency/life_signs.hpp"
#include "common/concurrency/mutex.hpp"
#include "common/concurrency/thread.hpp"
#include "common/result.hpp"
#include "opcua/channel.hpp"
#include "opcua/requests.hpp"
#include "opcua/session.hpp"
#include "opcua/settings.hpp"
#include "opcua/subscriptions.hpp"

namespace common::concurrency {
class Loop;
}

namespace opcua {

// The settings of the client's channels.
ChannelSettings ChannelSettingsFor(const ClientSettings& settings);

// The endpoints of the server at `url`, asked over a short unsecured channel of its own, on the
// calling thread. `cut`, when given, holds the channel while it is in use, so that another thread
// can cut it short.
common::Result<std::vector<EndpointDescription>> FetchEndpoints(
    common::concurrency::Loop* loop, const ClientSettings& settings, Requester& requests,
    const std::string& url, std::function<void(Channel*)> cut = {});

class Connector {
 public:
  Connector(const ClientSettings& settings, common::concurrency::Loop* loop, Channel& channel,
            Requester& requests, Subscriptions& subscriptions, SubscriptionMaker& maker,
            Delivery& delivery);
  // Stops the connector's thread; Close() first.
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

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
  bool onLoopThread() const;
  void run(std::stop_token stop);
  // A step taken up (nothing without life signs).
  common::concurrency::LifeSigns::Unit step();
  // After each step: the answers to posted requests, the channel's time-outs, a loss of the
  // channel in use, the state reports.
  void settle();
  void report();

  // ---- the connector's thread
  common::Result<void> connect(const ConnectOptions& options);
  void close();
  common::Result<SubscriptionHandle> subscribe(const std::vector<NodeId>& nodes,
                                               const SubscriptionSettings& settings,
                                               DataChangeHandler handler);
  common::Result<void> unsubscribe(SubscriptionHandle handle);
  void reconnect();
  void retryRefused();
  // One attempt of Connect's (`connecting`) or a reconnection's, begun already.
  common::Result<void> establish(bool connecting);
  // With a verifier of the server's certificate, in secured mode: when reconnecting, takes the
  // certificate the server now offers (into `opts` and options_); then asks the verifier about
  // the one `policy` opens the channel with.
  common::Result<void> refreshServerCertificate(ConnectOptions& opts, bool connecting);
  common::Result<void> verifyServer(const ConnectOptions& opts, const SecurityPolicy& policy,
                                    bool connecting);
  common::Result<void> createSession(const ConnectOptions& options, const SecurityPolicy& policy);
  common::Result<void> activateSession(const ConnectOptions& options, const SecurityPolicy& policy);
  // The session is usable again.
  void sessionUp(bool newSession);
  void onConnectionLost();
  void dropConnection();

  const ClientSettings& settings_;
  common::concurrency::Loop* const loop_;
  Channel& channel_;
  Requester& requests_;
  Subscriptions& subscriptions_;
  SubscriptionMaker& maker_;
  Delivery& delivery_;

  // The connector's thread: from Connect until Close or a failed Connect.
  std::optional<ConnectOptions> options_;
  // The session the server created, while it may still know it.
  std::optional<Session> session_;
  // When to try reconnecting next, while reconnecting.
  std::optional<common::SteadyClock::time_point> retryAt_;
  // When to try again the subscriptions the server refused to make again, while connected.
  std::optional<common::SteadyClock::time_point> refusedAt_;
  common::SteadyClock::time_point channelDue_ = common::SteadyClock::time_point::max();
  uint64_t nextKey_ = 0;
  uint32_t nextClientHandle_;
  std::vector<StateReport> reports_;

  // A channel of its own (endpoint discovery when reconnecting), which Close cuts short.
  common::concurrency::Mutex cutMu_;
  Channel* discovering_ GW_GUARDED_BY(cutMu_) = nullptr;

  common::concurrency::BlockingQueue<Job> jobs_;
  // The life sign of the connector's thread; null when nobody watches.
  const std::shared_ptr<common::concurrency::LifeSigns::Task> life_;
  // Last: it starts once everything it uses is built.
  common::concurrency::NamedThread thread_;
};

}  // namespace opcua
