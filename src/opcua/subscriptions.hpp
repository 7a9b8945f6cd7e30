#pragma once
// The client's subscriptions. Subscriptions lives on the network loop: the client's own record of
// each subscription, what the server made of it (its id, revised timing, whether it must be made
// again), and the Publish loop, which keeps requests waiting at the server, acknowledges what
// arrives and hands each data change to its subscription's delivering thread. Notification
// messages go out in the order of their sequence numbers, each once: one that arrives after a gap
// waits while the missing ones are asked for again (Republish, one request at a time), and so do
// those the server still keeps after a surviving session was re-activated. SubscriptionMaker is
// the blocking half, on the connector's thread: it makes and deletes subscriptions at the server
// and tells the loop.
// Thread-safety: Subscriptions on the loop's thread only. A SubscriptionRecord is fixed once made
// (its delivery is thread-safe), so the connector's thread may hold it too. SubscriptionMaker on
// the connector's thread.

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "common/concurrency/blocking_queue.hpp"
#include "common/concurrency/loop.hpp"
#include "common/concurrency/thread.hpp"
#include "common/result.hpp"
#include "opcua/client.hpp"
#include "opcua/connection.hpp"
#include "opcua/link.hpp"
#include "opcua/requests.hpp"

namespace opcua {

class SubscriptionRecord {
 public:
  struct Item {
    NodeId node;
    uint32_t clientHandle = 0;
  };

  // Starts the delivering thread ("opcua-pub"), which calls `handler` for each notification in
  // turn; at most `capacity` wait for it.
  SubscriptionRecord(uint64_t key, SubscriptionSettings settings, std::vector<Item> items,
                     DataChangeHandler handler, size_t capacity);
  // Stops delivering.
  ~SubscriptionRecord();
  SubscriptionRecord(const SubscriptionRecord&) = delete;
  SubscriptionRecord& operator=(const SubscriptionRecord&) = delete;

  uint64_t Key() const { return key_; }
  const SubscriptionSettings& Settings() const { return settings_; }
  // By increasing client handle.
  const std::vector<Item>& Items() const { return items_; }
  const Item* FindItem(uint32_t clientHandle) const;

  // The server's current id of the subscription, which the handler is given; set on the loop.
  void SetServerId(uint32_t id) { serverId_.store(id); }
  // Queues a notification for the handler; false when the queue is full and it was dropped.
  bool Deliver(DataChange change);
  // Ends delivery; notifications still queued are dropped. Not from the handler.
  void StopDelivery();

 private:
  const uint64_t key_;
  const SubscriptionSettings settings_;
  const std::vector<Item> items_;
  const DataChangeHandler handler_;
  std::atomic<uint32_t> serverId_{0};
  common::concurrency::BlockingQueue<DataChange> queue_;
  // Last: it starts once everything it uses is built.
  common::concurrency::NamedThread delivery_;
};

class Subscriptions {
 public:
  // `onStale` asks for the subscriptions marked stale to be made again at the server; it must
  // not block. `nextHandle` numbers requests.
  Subscriptions(boost::asio::io_context& io, const ClientSettings& settings,
                std::function<uint32_t()> nextHandle, std::function<void()> onStale);
  // The owner whose life the loop's handlers extend while they run.
  void SetOwner(std::weak_ptr<const void> owner) { owner_ = std::move(owner); }

  // ---- the records
  void Add(std::shared_ptr<SubscriptionRecord> record);
  std::shared_ptr<SubscriptionRecord> Find(uint64_t key) const;
  // Forgets a subscription; its server id (0: none).
  uint32_t Remove(uint64_t key);
  // Forgets every subscription and hands them over.
  std::vector<std::shared_ptr<SubscriptionRecord>> TakeAll();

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
  // The session is usable (`ready`) over `connection` with `token`. A new session starts without
  // acknowledgements owed. After re-activating a surviving session, the messages the server still
  // keeps after the last one handed over are asked for again (Republish).
  void SessionUp(std::shared_ptr<Connection> connection, NodeId token, bool ready, bool newSession);
  // The connection was lost or dropped: no publishing until the next SessionUp.
  void ConnectionDown();
  void ClearAcknowledgements() { acks_.clear(); }

  // Notifications dropped because a delivering thread fell behind; from any thread.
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
  void deliver(SubscriptionRecord& record, uint32_t subscriptionId, MonitoredItemNotification& n);
  void setServerId(Entry& entry, uint32_t id);
  void reportError(uint32_t subscriptionId, const common::Error& err) const;
  void markAllStale();

  const ClientSettings& settings_;
  std::function<uint32_t()> nextHandle_;
  std::function<void()> onStale_;
  std::weak_ptr<const void> owner_;

  std::map<uint64_t, Entry> entries_;
  std::unordered_map<uint32_t, uint64_t> byServerId_;

  // Publishing over the current session.
  std::shared_ptr<Connection> connection_;
  NodeId token_;
  bool ready_ = false;
  uint64_t generation_ = 0;  // of the session in use; a response of an older one is ignored
  uint64_t epoch_ = 0;       // of the session: counts new sessions, not re-activations
  size_t outstanding_ = 0;
  std::optional<Asked> asked_;
  size_t limit_;
  std::vector<SubscriptionAcknowledgement> acks_;
  Bytes tx_;
  boost::asio::steady_timer retry_;
  std::atomic<uint64_t> dropped_{0};
};

// The blocking half: makes and deletes subscriptions at the server.
class SubscriptionMaker {
 public:
  SubscriptionMaker(common::concurrency::Loop& loop, Requester& requests,
                    Subscriptions& subscriptions, SubscriptionErrorHandler onError,
                    SubscriptionNoticeHandler onNotice = {})
      : loop_(loop),
        requests_(requests),
        subscriptions_(subscriptions),
        onError_(std::move(onError)),
        onNotice_(std::move(onNotice)) {}

  // Makes `record` at the server, or leaves nothing of it behind there.
  common::Result<void> Create(SubscriptionRecord& record, Gate gate);
  // Makes every stale subscription. A failure of the connection ends it; a refusal of one
  // subscription is reported (once, until it takes; then that is told) and the others still get
  // their chance. Those refused stay stale.
  common::Result<void> CreateStale(Gate gate);
  bool AnyStale() {
    return OnLoop([&] { return subscriptions_.AnyStale(); });
  }
  // After a new session: every subscription again, from the client's own record of it.
  common::Result<void> RecreateAll();
  // Forgets `record` and deletes it at the server, best effort; stops its delivery.
  void Remove(SubscriptionRecord& record);

  // Runs `f` on the loop; on a loop that has stopped (nothing else runs there any more), here.
  template <class F>
  auto OnLoop(F&& f) -> decltype(f()) {
    auto r = common::concurrency::RunOnLoop(loop_, f);
    if constexpr (std::is_void_v<decltype(f())>) {
      if (!r) f();
    } else {
      if (!r) return f();
      return std::move(r).value();
    }
  }

 private:
  common::concurrency::Loop& loop_;
  Requester& requests_;
  Subscriptions& subscriptions_;
  SubscriptionErrorHandler onError_;
  SubscriptionNoticeHandler onNotice_;
};

}  // namespace opcua
