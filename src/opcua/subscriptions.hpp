#pragma once
// The client's subscriptions. Subscriptions lives on the connector's thread: the client's own
// record of each subscription, what the server made of it (its id, revised timing, whether it
// must be made again), and the Publish loop, which keeps requests waiting at the server (posted on
// the channel, whose answers the connector's thread handles), acknowledges what arrives and hands
// each data change to the one delivering thread. Notification messages go out in the order of
// their sequence numbers, each once: one that arrives after a gap waits while the missing ones are
// asked for again (Republish, one request at a time), and so do those the server still keeps
// after a surviving session was re-activated. SubscriptionMaker is the blocking half, on the same
// thread: it makes and deletes subscriptions at the server. Delivery is the delivering thread
// ("opcua-pub"), one for all subscriptions: the notifications of every subscription in the order
// they came, so a slow handler of one subscription holds back the others' too.
// Thread-safety: Subscriptions and SubscriptionMaker on the connector's thread only. A
// SubscriptionRecord is fixed once made, so the delivering thread holds it too. Delivery from
// any thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "common/concurrency/cond_var.hpp"
#include "common/concurrency/life_signs.hpp"
#include "common/concurrency/mutex.hpp"
#include "common/concurrency/thread.hpp"
#include "common/result.hpp"
#include "opcua/channel.hpp"
#include "opcua/requests.hpp"
#include "opcua/settings.hpp"

namespace opcua {

class SubscriptionRecord {
 public:
  struct Item {
    NodeId node;
    uint32_t clientHandle = 0;
  };

  SubscriptionRecord(uint64_t key, SubscriptionSettings settings, std::vector<Item> items,
                     DataChangeHandler handler)
      : key_(key), settings_(settings), items_(std::move(items)), handler_(std::move(handler)) {}
  SubscriptionRecord(const SubscriptionRecord&) = delete;
  SubscriptionRecord& operator=(const SubscriptionRecord&) = delete;

  uint64_t Key() const { return key_; }
  const SubscriptionSettings& Settings() const { return settings_; }
  // By increasing client handle.
  const std::vector<Item>& Items() const { return items_; }
  const Item* FindItem(uint32_t clientHandle) const;
  const DataChangeHandler& Handler() const { return handler_; }

  // The server's current id of the subscription, which the handler is given; set by the
  // connector's thread, read by the delivering one.
  void SetServerId(uint32_t id) { serverId_.store(id); }
  uint32_t ServerId() const { return serverId_.load(); }

 private:
  const uint64_t key_;
  const SubscriptionSettings settings_;
  const std::vector<Item> items_;
  const DataChangeHandler handler_;
  std::atomic<uint32_t> serverId_{0};
};

// The one delivering thread ("opcua-pub"): calls the subscriptions' handlers, one notification
// after the other in the order they were queued, whichever subscription they belong to. Each
// subscription has at most `capacity` notifications waiting. With life signs, each call of a
// handler is a piece of work of the task "opcua-pub"; waiting for the next notification is none.
class Delivery {
 public:
  explicit Delivery(size_t capacity, const LifeSignSettings& life = {});
  // Drops what still waits and joins the thread.
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Queues a notification for `record`'s handler; false when `capacity` of its notifications wait
  // already (it is dropped), or its delivery ended.
  bool Deliver(std::shared_ptr<SubscriptionRecord> record, DataChange change) GW_EXCLUDES(mu_);
  // Ends delivery to `record`: what waits for it is dropped, and a call of its handler under way
  // has returned when this does. Not from a handler.
  void Stop(const SubscriptionRecord& record) GW_EXCLUDES(mu_);

 private:
  struct Item {
    std::shared_ptr<SubscriptionRecord> record;
    DataChange change;
  };
  void run(std::stop_token stop) GW_EXCLUDES(mu_);

  const size_t capacity_;
  common::concurrency::Mutex mu_;
  std::condition_variable_any queued_;
  common::concurrency::CondVar idle_;
  std::deque<Item> queue_ GW_GUARDED_BY(mu_);
  // The notifications waiting per subscription (by key), and those whose delivery ended.
  std::unordered_map<uint64_t, size_t> waiting_ GW_GUARDED_BY(mu_);
  std::set<uint64_t> stopped_ GW_GUARDED_BY(mu_);
  // The subscription whose handler runs now.
  uint64_t current_ GW_GUARDED_BY(mu_) = 0;
  // The life sign of the delivering thread; null when nobody watches.
  const std::shared_ptr<common::concurrency::LifeSigns::Task> life_;
  // Last: it starts once everything it uses is built.
  common::concurrency::NamedThread thread_;
};

class Subscriptions {
 public:
  // Publishes over `channel` and delivers through `delivery`. `onStale` asks for the
  // subscriptions marked stale to be made again at the server; it must not block. `nextHandle`
  // numbers requests.
  Subscriptions(const ClientSettings& settings, Channel& channel, Delivery& delivery,
                std::function<uint32_t()> nextHandle, std::function<void()> onStale);

  // ---- the records
  void Add(std::shared_ptr<SubscriptionRecord> record);
  std::shared_ptr<SubscriptionRecord> Find(uint64_t key) const;
  // Forgets a subscription; its server id (0: none).
  uint32_t Remove(uint64_t key);
  // Forgets every subscription and hands them over.
  std::vector<std::shared_ptr<SubscriptionRecord>> TakeAll();

  // Handles the answers to Publish and Republish requests that have come: before a change of
  // what the server has made, so that answers sent before it are taken in that order.
  void HandleAnswers();

  // ---- their state at the server
  // Made at the server as `subscriptionId`; registered before its items exist, so that no
  // notification finds it missing.
  void Registered(uint64_t key, uint32_t subscriptionId, double revisedIntervalMs,
                  uint32_t revisedKeepAlive);
  // Its items could not be made: the subscription is being deleted at the server.
  void Unregistered(uint64_t key);
  // Complete at the server: publishing for it starts.
  void Made(uint64_t key, std::vector<uint32_t> monitoredItemIds);
  uint32_t ServerIdOf(uint64_t key) const;
  // Those that must be made (again) at the server.
  std::vector<std::shared_ptr<SubscriptionRecord>> Stale() const;
  bool AnyStale() const;
  // The server refused to make it again; true the first time since it was last made.
  bool Refused(uint64_t key);
  // Made again; true when the server had refused it before.
  bool Accepted(uint64_t key);
  // A new session: the server has none of them any more.
  void ForgetServer();

  // ---- the session
  // The session is usable (`ready`) over the channel with `token`. A new session starts without
  // acknowledgements owed. After re-activating a surviving session, the messages the server still
  // keeps after the last one handed over are asked for again (Republish).
  void SessionUp(NodeId token, bool ready, bool newSession);
  // The connection was lost or dropped: no publishing until the next SessionUp.
  void ConnectionDown();
  void ClearAcknowledgements() { acks_.clear(); }

  // A failed Publish is tried again a second later: when, and the trying.
  common::SteadyClock::time_point NextDeadline() const {
    return retryAt_.value_or(common::SteadyClock::time_point::max());
  }
  void Tick(common::SteadyClock::time_point now);

  // Notifications dropped because the delivering thread fell behind; from any thread.
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  // The sequence numbers of one subscription at the server. Every number from `next` up to the
  // highest one seen is held (arrived, waiting for those before it), wanted (to ask for again) or
  // lost (the server no longer has it); below `next`, each is handed over or given up.
  struct Sequence {
    uint32_t next = 1;
    std::map<uint32_t, NotificationMessage> held;
    std::set<uint32_t> wanted;
    std::set<uint32_t> lost;
    // After re-activation: ask for the messages after the highest seen until the server has none.
    bool probe = false;
    uint32_t Highest() const {
      uint32_t h = next - 1;
      if (!held.empty()) h = std::max(h, held.rbegin()->first);
      if (!wanted.empty()) h = std::max(h, *wanted.rbegin());
      if (!lost.empty()) h = std::max(h, *lost.rbegin());
      return h;
    }
  };

  struct Entry {
    std::shared_ptr<SubscriptionRecord> record;
    uint32_t serverId = 0;
    bool stale = false;
    bool refused = false;  // its re-creation was refused and has not taken since
    double revisedIntervalMs = 0;
    uint32_t revisedKeepAlive = 0;
    std::vector<uint32_t> monitoredItemIds;  // in the order of the record's items
    Sequence sequence;
  };

  // The Republish request under way.
  struct Asked {
    uint64_t key;
    uint32_t subscriptionId;
    uint32_t sequenceNumber;
    bool probe;
  };

  // Whether Publish requests may go out now.
  bool publishing() const;
  void pump();
  void sendPublish(std::chrono::milliseconds timeout);
  void onPublish(uint64_t generation, uint64_t epoch, common::Result<Bytes*> r,
                 std::vector<SubscriptionAcknowledgement> sent);
  void onPublishFailure(const common::Error& err);
  // ---- the order of notification messages
  void receive(Entry& entry, NotificationMessage& message);
  void expectUpTo(Entry& entry, uint32_t last);
  void advance(Entry& entry);
  // Hands over whatever is held, in order, and starts counting anew (the server made it again).
  void restartSequence(Entry& entry);
  void republishNext();
  void onRepublish(uint64_t generation, Asked asked, common::Result<Bytes*> r);
  void dispatch(uint32_t subscriptionId, Entry& entry, NotificationMessage& message);
  void deliver(std::shared_ptr<SubscriptionRecord> record, uint32_t subscriptionId,
               MonitoredItemNotification& n);
  void setServerId(Entry& entry, uint32_t id);
  void reportError(uint32_t subscriptionId, const common::Error& err) const;
  void markAllStale();

  const ClientSettings& settings_;
  Channel& channel_;
  Delivery& delivery_;
  std::function<uint32_t()> nextHandle_;
  std::function<void()> onStale_;

  std::map<uint64_t, Entry> entries_;
  std::unordered_map<uint32_t, uint64_t> byServerId_;

  // Publishing over the current session, on the channel numbered channelEpoch_.
  NodeId token_;
  uint64_t channelEpoch_ = 0;
  bool ready_ = false;
  uint64_t generation_ = 0;  // of the session in use; a response of an older one is ignored
  uint64_t epoch_ = 0;       // of the session: counts new sessions, not re-activations
  size_t outstanding_ = 0;
  std::optional<Asked> asked_;
  size_t limit_;
  std::vector<SubscriptionAcknowledgement> acks_;
  Bytes tx_;
  std::optional<common::SteadyClock::time_point> retryAt_;
  std::atomic<uint64_t> dropped_{0};
};

// The blocking half: makes and deletes subscriptions at the server.
class SubscriptionMaker {
 public:
  SubscriptionMaker(Requester& requests, Subscriptions& subscriptions, Delivery& delivery,
                    SubscriptionErrorHandler onError, SubscriptionNoticeHandler onNotice = {})
      : requests_(requests),
        subscriptions_(subscriptions),
        delivery_(delivery),
        onError_(std::move(onError)),
        onNotice_(std::move(onNotice)) {}

  // Makes `record` at the server, or leaves nothing of it behind there.
  common::Result<void> Create(SubscriptionRecord& record, Gate gate);
  // Makes every stale subscription. A failure of the connection ends it; a refusal of one
  // subscription is reported (once, until it takes; then that is told) and the others still get
  // their chance. Those refused stay stale.
  common::Result<void> CreateStale(Gate gate);
  bool AnyStale() const { return subscriptions_.AnyStale(); }
  // After a new session: every subscription again, from the client's own record of it.
  common::Result<void> RecreateAll();
  // Forgets `record` and deletes it at the server, best effort; stops its delivery.
  void Remove(SubscriptionRecord& record);

 private:
  Requester& requests_;
  Subscriptions& subscriptions_;
  Delivery& delivery_;
  SubscriptionErrorHandler onError_;
  SubscriptionNoticeHandler onNotice_;
};

}  // namespace opcua
