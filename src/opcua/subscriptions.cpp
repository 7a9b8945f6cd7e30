/*
 * Turns the answers to Publish requests into ordered handler calls and tracks what the server
 * holds for each subscription. A message passes through onPublish, receive, expectUpTo and advance
 * to dispatch, which queues its value changes at Delivery for the opcua-pub thread. Numbers found
 * missing on the way become wanted; republishNext asks for them, and its answers join the same
 * path. SubscriptionMaker changes the server ids around its blocking calls: Registered, then Made
 * or Unregistered, with HandleAnswers before each so that answers already there meet the old ids.
 * The generation and epoch counters tell answers of an earlier connection or session from current
 * ones.
 */
#include "opcua/subscriptions.hpp"

#include <algorithm>

#include "common/clock.hpp"
#include "opcua/session.hpp"
#include "opcua/status_codes.hpp"

namespace opcua {

using common::Errorf;
using common::Result;
using common::Wrapf;
using common::concurrency::LifeSigns;
using common::concurrency::MutexLock;
using common::concurrency::UniqueLock;
using std::chrono::milliseconds;

namespace {
// Sequence numbers asked for again after one gap, at most; a longer gap loses the older ones.
constexpr uint32_t kMaxGap = 256;
}  // namespace

// ------------------------------------------------------------------ SubscriptionRecord

const SubscriptionRecord::Item* SubscriptionRecord::FindItem(uint32_t clientHandle) const {
  // The binary search needs items_ sorted by client handle, which the record's constructor does
  // not do itself. With handles 2, 5 and 9, a search for 6 stops at 9, and the equality test turns
  // that into null.
  auto it = std::lower_bound(items_.begin(), items_.end(), clientHandle,
                             [](const Item& i, uint32_t h) { return i.clientHandle < h; });
  return it != items_.end() && it->clientHandle == clientHandle ? &*it : nullptr;
}

// ------------------------------------------------------------------ Delivery

Delivery::Delivery(size_t capacity, const LifeSignSettings& life)
    : capacity_(capacity),
      life_(life.signs == nullptr
                ? nullptr
                : life.signs->Add("opcua-pub", LifeSigns::Kind::kOnEvents, life.deliveryLimit)),
      thread_("opcua-pub", [this](std::stop_token stop) { run(stop); }) {}

Delivery::~Delivery() {
  // The stop request ends the wait in run, which returns without draining queue_. A handler call
  // under way finishes first, so the join can last as long as that handler.
  thread_.RequestStop();
  if (thread_.Joinable()) thread_.Join();
}

bool Delivery::Deliver(std::shared_ptr<SubscriptionRecord> record, DataChange change) {
  {
    MutexLock lock(mu_);
    const uint64_t key = record->Key();
    // Keys stay in stopped_ for the life of this object, so a key must not be used again for a new
    // record.
    if (stopped_.count(key) != 0) return false;
    size_t& waiting = waiting_[key];
    // The item being handled no longer counts, because run lowers the number when it takes it.
    // With a capacity of 2, one running and two waiting, the next is refused.
    if (waiting >= capacity_) return false;
    ++waiting;
    queue_.push_back(Item{std::move(record), std::move(change)});
  }
  // Notified after the lock is released, so that the woken thread does not block on mu_ at once.
  queued_.notify_one();
  return true;
}

void Delivery::Stop(const SubscriptionRecord& record) {
  const uint64_t key = record.Key();
  UniqueLock lock(mu_);
  // Marked first: the wait below gives up mu_, and a Deliver that gets in then must already be
  // refused.
  stopped_.insert(key);
  waiting_.erase(key);
  std::erase_if(queue_, [&](const Item& item) { return item.record->Key() == key; });
  // On the delivering thread the wait would not end, since current_ changes only after the handler
  // has returned.
  if (std::this_thread::get_id() == thread_.Id()) return;
  // A current_ of 0 stands for no handler running, so keys have to be nonzero. A stopped key
  // cannot become current_ again, so once this holds it keeps holding.
  idle_.wait(lock, [&]() GW_REQUIRES(mu_) { return current_ != key; });
}

void Delivery::run(std::stop_token stop) {
  UniqueLock lock(mu_);
  for (;;) {
    queued_.wait(lock, stop, [&]() GW_REQUIRES(mu_) { return !queue_.empty(); });
    if (stop.stop_requested()) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    const uint64_t key = item.record->Key();
    // Entries that reach zero are removed, so the map holds no leftovers of idle subscriptions.
    if (auto it = waiting_.find(key); it != waiting_.end() && --it->second == 0) {
      waiting_.erase(it);
    }
    // Set under the same hold of mu_ as the removal from the queue, so Stop finds the item either
    // in queue_ or as current_, not in between.
    current_ = key;
    // The handler runs without mu_; otherwise a slow one would block the connector's thread in
    // Deliver.
    lock.unlock();
    {
      LifeSigns::Unit call;
      if (life_) call = life_->Busy();
      // The server id is read at the time of the call. A notification queued before the
      // subscription was made again is therefore passed with the id current now.
      item.record->Handler()(item.record->ServerId(), item.change);
      // Lets go of the record and the value before current_ is cleared. When Stop returns, this
      // thread holds no reference to the record, and whatever is destroyed here is destroyed
      // without mu_.
      item = Item{};
    }
    lock.lock();
    current_ = 0;
    lock.unlock();
    idle_.notify_all();
    lock.lock();
  }
}

// ------------------------------------------------------------------ Subscriptions

Subscriptions::Subscriptions(const ClientSettings& settings, Channel& channel, Delivery& delivery,
                             std::function<uint32_t()> nextHandle, std::function<void()> onStale)
    : settings_(settings),
      channel_(channel),
      delivery_(delivery),
      nextHandle_(std::move(nextHandle)),
      onStale_(std::move(onStale)),
      limit_(std::max<size_t>(1, settings.maxPublishRequests)) {}

// A new entry has server id 0 and is not stale, so CreateStale passes it over; its first creation
// is up to whoever calls SubscriptionMaker::Create.
void Subscriptions::Add(std::shared_ptr<SubscriptionRecord> record) {
  const uint64_t key = record->Key();
  entries_[key].record = std::move(record);
}

std::shared_ptr<SubscriptionRecord> Subscriptions::Find(uint64_t key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second.record;
}

uint32_t Subscriptions::Remove(uint64_t key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return 0;
  const uint32_t sid = it->second.serverId;
  // byServerId_ must not name a key that entries_ lacks, because pump and onPublish look it up
  // with at(), which throws.
  if (sid != 0) byServerId_.erase(sid);
  entries_.erase(it);
  return sid;
}

std::vector<std::shared_ptr<SubscriptionRecord>> Subscriptions::TakeAll() {
  std::vector<std::shared_ptr<SubscriptionRecord>> all;
  // The records keep their last ServerId, as setServerId is not called here, so the caller can
  // still tell what to delete at the server.
  for (auto& [key, entry] : entries_) all.push_back(std::move(entry.record));
  entries_.clear();
  byServerId_.clear();
  return all;
}

void Subscriptions::Registered(uint64_t key, uint32_t subscriptionId, double revisedIntervalMs,
                               uint32_t revisedKeepAlive) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  // An id left over from an earlier creation would count as a further subscription in pump.
  if (e.serverId != 0) byServerId_.erase(e.serverId);
  // Before setServerId, because messages still held are handed over here under the old id.
  restartSequence(e);
  setServerId(e, subscriptionId);
  e.revisedIntervalMs = revisedIntervalMs;
  e.revisedKeepAlive = revisedKeepAlive;
  byServerId_[subscriptionId] = key;
}

void Subscriptions::Unregistered(uint64_t key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  if (it->second.serverId != 0) byServerId_.erase(it->second.serverId);
  setServerId(it->second, 0);
}

void Subscriptions::setServerId(Entry& entry, uint32_t id) {
  // Two copies change together: the entry's is for the connector's thread, the record's atomic one
  // for the delivering thread.
  entry.serverId = id;
  entry.record->SetServerId(id);
}

void Subscriptions::Made(uint64_t key, std::vector<uint32_t> monitoredItemIds) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  // Cleared only now, so a subscription whose items failed stays stale if it was, and the next
  // CreateStale takes it up again.
  it->second.stale = false;
  it->second.monitoredItemIds = std::move(monitoredItemIds);
  pump();
}

uint32_t Subscriptions::ServerIdOf(uint64_t key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second.serverId;
}

std::vector<std::shared_ptr<SubscriptionRecord>> Subscriptions::Stale() const {
  // A snapshot of shared pointers in key order, so CreateStale can change the entries while it
  // walks the result.
  std::vector<std::shared_ptr<SubscriptionRecord>> stale;
  for (const auto& [key, entry] : entries_) {
    if (entry.stale) stale.push_back(entry.record);
  }
  return stale;
}

bool Subscriptions::AnyStale() const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [](const auto& kv) { return kv.second.stale; });
}

bool Subscriptions::Refused(uint64_t key) {
  auto it = entries_.find(key);
  // True only on the change from not refused to refused, which is how CreateStale reports a
  // lasting refusal once. Accepted is the reverse step.
  if (it == entries_.end() || it->second.refused) return false;
  it->second.refused = true;
  return true;
}

bool Subscriptions::Accepted(uint64_t key) {
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.refused) return false;
  it->second.refused = false;
  return true;
}

void Subscriptions::ForgetServer() {
  byServerId_.clear();
  // Epochs are compared for equality only. After this, acknowledgements that come back unsent from
  // the old session are not put into acks_ again.
  ++epoch_;
  for (auto& [key, entry] : entries_) {
    restartSequence(entry);
    setServerId(entry, 0);
    entry.stale = true;
  }
}

void Subscriptions::SessionUp(NodeId token, bool ready, bool newSession) {
  // Makes onPublish and onRepublish ignore answers to requests posted earlier. That is why
  // outstanding_ and asked_ can simply be reset below.
  ++generation_;
  // Kept for Abort, so that a failure is tied to the channel it came from.
  channelEpoch_ = channel_.Epoch();
  token_ = std::move(token);
  ready_ = ready;
  if (newSession) {
    acks_.clear();
    ++epoch_;
  }
  outstanding_ = 0;
  asked_.reset();
  // Undoes any lowering by BadTooManyPublishRequests during the time before.
  limit_ = std::max<size_t>(1, settings_.maxPublishRequests);
  if (!newSession) {
    // Messages sent over the channel that died never arrived; the server keeps them until they
    // are acknowledged.
    for (auto& [key, entry] : entries_) {
      if (entry.serverId != 0 && !entry.stale) entry.sequence.probe = true;
    }
  }
  pump();
  republishNext();
}

void Subscriptions::ConnectionDown() {
  // The acknowledgements, server ids and sequences stay as they are, since the session may survive
  // and be activated again. The epoch stays too, so acknowledgements lost with the connection can
  // still return.
  ++generation_;
  ready_ = false;
  outstanding_ = 0;
  asked_.reset();
  retryAt_.reset();
}

void Subscriptions::Tick(common::SteadyClock::time_point now) {
  if (!retryAt_ || now < *retryAt_) return;
  // Cleared before pump, so one failure leads to one retry; a further failure sets a new time.
  retryAt_.reset();
  pump();
}

void Subscriptions::HandleAnswers() {
  channel_.RunCompleted();
}

bool Subscriptions::publishing() const {
  return ready_ && channel_.Admit(Gate::kSession, nullptr).has_value();
}

void Subscriptions::reportError(uint32_t subscriptionId, const common::Error& err) const {
  if (settings_.onSubscriptionError) settings_.onSubscriptionError(subscriptionId, err);
}

void Subscriptions::markAllStale() {
  bool any = false;
  for (auto& [key, entry] : entries_) {
    entry.stale = true;
    any = true;
  }
  // Asked for once, however many entries were marked, and not at all without entries.
  if (any) onStale_();
}

void Subscriptions::pump() {
  if (!publishing()) return;
  const size_t count = byServerId_.size();
  if (count == 0) return;
  double keepAliveMs = 0;
  for (const auto& [sid, key] : byServerId_) {
    // The longest keep-alive counts, since any subscription may be the one that answers a request.
    const Entry& e = entries_.at(key);
    keepAliveMs = std::max(keepAliveMs, e.revisedIntervalMs * e.revisedKeepAlive);
  }
  // One request more than there are subscriptions, within limit_. With 2 subscriptions and a limit
  // of 10 the target is 3; at 500 ms and a keep-alive count of 10, the timeout is then 15000 ms
  // above the request timeout.
  const size_t target = std::min(limit_, count + 1);
  // A request waits at the server for at most one keep-alive per request queued before it.
  const auto timeout =
      settings_.timings.requestTimeout +
      milliseconds(static_cast<int64_t>(keepAliveMs * static_cast<double>(target)));
  while (outstanding_ < target) sendPublish(timeout);
}

void Subscriptions::sendPublish(milliseconds timeout) {
  PublishRequest req;
  req.header.authenticationToken = token_;
  req.header.timestamp = DateTime::Now();
  req.header.requestHandle = nextHandle_();
  req.header.timeoutHint = static_cast<uint32_t>(timeout.count());
  // Takes every acknowledgement owed and leaves acks_ empty, so none goes out in two waiting
  // requests. The callback keeps them, to give back if no answer comes.
  req.subscriptionAcknowledgements.swap(acks_);
  // The buffer is shared with republishNext, so the previous message has to go first.
  tx_.clear();
  Encoder e(tx_);
  EncodeMessage(e, req);
  // pump's loop ends on this count; onPublish lowers it again.
  ++outstanding_;
  channel_.Post(
      tx_, timeout,
      [this, gen = generation_, epoch = epoch_, sent = std::move(req.subscriptionAcknowledgements)](
          Result<Bytes*> r) mutable { onPublish(gen, epoch, std::move(r), std::move(sent)); });
}

void Subscriptions::onPublish(uint64_t generation, uint64_t epoch, Result<Bytes*> r,
                              std::vector<SubscriptionAcknowledgement> sent) {
  // An answer that did arrive for an older generation is dropped unread and not acknowledged. If
  // the session survived, the probe set in SessionUp can ask for its message again.
  if (generation != generation_) {
    // Acknowledgements lost with their connection are owed still while the session lives on.
    if (!r && epoch == epoch_) acks_.insert(acks_.end(), sent.begin(), sent.end());
    return;
  }
  if (outstanding_ > 0) --outstanding_;
  if (!r) {
    // Unanswered acknowledgements go with the next request.
    acks_.insert(acks_.end(), sent.begin(), sent.end());
    // Only a timeout leads straight to new requests; after other errors they wait for a later
    // event, such as SessionUp.
    if (StatusOf(r.error()) == status::BadTimeout) pump();
    return;
  }
  auto resp = DecodeResponse<PublishResponse>(*r.value());
  if (!resp) {
    onPublishFailure(resp.error());
    return;
  }
  auto& p = resp.value();
  NotificationMessage& m = p.notificationMessage;
  const bool keepAlive = m.notificationData.empty();
  // Comes before the lookup, so messages for an unknown subscription are acknowledged as well. A
  // keep-alive uses up no number and has nothing to acknowledge.
  if (!keepAlive) acks_.push_back({p.subscriptionId, m.sequenceNumber});
  if (auto found = byServerId_.find(p.subscriptionId); found != byServerId_.end()) {
    Entry& entry = entries_.at(found->second);
    // With next at 5 and nothing else seen, a keep-alive numbered 8 makes 5 to 7 wanted. Number 1
    // means nothing was sent yet, and for 0 the subtraction would wrap, so both are passed over.
    if (!keepAlive) {
      receive(entry, m);
    } else if (m.sequenceNumber > 1) {
      // A keep-alive carries the number of the next message: the one before it was sent.
      expectUpTo(entry, m.sequenceNumber - 1);
    }
    // What the server keeps beyond what arrived was sent and lost.
    for (uint32_t n : p.availableSequenceNumbers) expectUpTo(entry, n);
    advance(entry);
  }
  republishNext();
  pump();
}

void Subscriptions::onPublishFailure(const common::Error& err) {
  // An error without a status falls through to the retry at the end.
  const auto st = StatusOf(err).value_or(status::BadUnexpectedError);
  if (st == status::BadTimeout || st == status::BadRequestTimeout) {
    pump();
  } else if (st == status::BadTooManyPublishRequests) {
    // The refused request has already been taken off outstanding_: with 4 sent and one refused,
    // the limit becomes 3. It holds until the next SessionUp.
    limit_ = std::max<size_t>(1, outstanding_);
  } else if (st == status::BadNoSubscription) {
    // The server has none of ours (they expired while we were away): make them again.
    markAllStale();
  } else if (SessionGone(st)) {
    channel_.Abort(channelEpoch_, err);
  } else {
    // Id 0, because the failure belongs to no single subscription. The pause before the retry
    // keeps a lasting error from causing a tight loop.
    reportError(0, Wrapf(err, "publishing failed: {}", err));
    retryAt_ = common::SteadyClock::now() + std::chrono::seconds(1);
  }
}

// ---- the order of notification messages

void Subscriptions::receive(Entry& entry, NotificationMessage& message) {
  Sequence& q = entry.sequence;
  const uint32_t n = message.sequenceNumber;
  // Handed over or given up already, or here twice (asked for again while it was on its way).
  if (n < q.next || q.held.count(n) != 0) return;
  // Marks n itself as wanted along with the gap, and the next line takes n out again. With next at
  // 5 and n at 8, the numbers 5 to 7 stay wanted and 8 is held. This has to come before the
  // emplace, since a long gap restarts the sequence and empties held.
  expectUpTo(entry, n);
  q.wanted.erase(n);
  q.lost.erase(n);
  q.held.emplace(n, std::move(message));
}

// Every number up to `last` was sent: those not seen are wanted.
void Subscriptions::expectUpTo(Entry& entry, uint32_t last) {
  Sequence& q = entry.sequence;
  const uint32_t highest = q.Highest();
  if (last <= highest) return;
  if (last - highest > kMaxGap) {
    // Too many to ask for: hand over what arrived, give up the older ones.
    const uint32_t from = last - kMaxGap + 1;
    // With highest at 10 and last at 300 the gap is 290: from is 45, gone is 34 (11 to 44), and
    // the 256 numbers 45 to 300 become wanted.
    const uint32_t gone = from - (highest + 1);
    restartSequence(entry);
    // Set after the restart, which puts next back to 1.
    q.next = from;
    reportError(
        entry.serverId,
        StatusError(status::BadMessageNotAvailable,
                    fmt::format("{} notification messages before {} were lost", gone, from)));
    for (uint32_t n = from; n <= last; ++n) q.wanted.insert(n);
    return;
  }
  for (uint32_t n = highest + 1; n <= last; ++n) q.wanted.insert(n);
}

void Subscriptions::advance(Entry& entry) {
  Sequence& q = entry.sequence;
  for (;;) {
    // Lost numbers are stepped over, held ones handed over, and the first number still wanted
    // stops the loop. With next at 5, 5 lost, 6 and 7 held and 8 wanted, it hands over 6 and 7 and
    // leaves next at 8.
    if (q.lost.erase(q.next) != 0) {
      ++q.next;
      continue;
    }
    auto it = q.held.find(q.next);
    if (it == q.held.end()) return;
    NotificationMessage m = std::move(it->second);
    q.held.erase(it);
    ++q.next;
    dispatch(entry.serverId, entry, m);
  }
}

void Subscriptions::restartSequence(Entry& entry) {
  Sequence& q = entry.sequence;
  // Moved out before the reset, so the sequence is already fresh while the messages go out. The
  // map yields them by increasing number, and gaps between them are not waited for.
  auto held = std::move(q.held);
  q = Sequence{};
  for (auto& [n, m] : held) dispatch(entry.serverId, entry, m);
}

void Subscriptions::republishNext() {
  if (asked_ || !publishing()) return;
  for (auto& [key, entry] : entries_) {
    Sequence& q = entry.sequence;
    if (entry.serverId == 0 || entry.stale || (q.wanted.empty() && !q.probe)) continue;
    // Numbers known to be missing come first, the lowest of them because it is what blocks
    // advance. A probe asks for the number after the highest seen, once nothing is wanted.
    const bool probe = q.wanted.empty();
    asked_ = Asked{key, entry.serverId, probe ? q.Highest() + 1 : *q.wanted.begin(), probe};
    RepublishRequest req;
    req.header.authenticationToken = token_;
    req.header.timestamp = DateTime::Now();
    req.header.requestHandle = nextHandle_();
    req.header.timeoutHint = static_cast<uint32_t>(settings_.timings.requestTimeout.count());
    req.subscriptionId = asked_->subscriptionId;
    req.retransmitSequenceNumber = asked_->sequenceNumber;
    tx_.clear();
    Encoder e(tx_);
    EncodeMessage(e, req);
    channel_.Post(tx_, settings_.timings.requestTimeout,
                  [this, gen = generation_, asked = *asked_](Result<Bytes*> r) {
                    onRepublish(gen, asked, std::move(r));
                  });
    return;
  }
}

void Subscriptions::onRepublish(uint64_t generation, Asked asked, Result<Bytes*> r) {
  // A lost connection ends the request; the next session picks up what is still wanted.
  if (generation != generation_) return;
  // Cleared first, or the calls of republishNext below would do nothing.
  asked_.reset();
  Result<RepublishResponse> resp =
      r ? DecodeResponse<RepublishResponse>(*r.value()) : Result<RepublishResponse>(r.error());
  auto it = entries_.find(asked.key);
  // The key alone is not enough: the same record may have been registered under a new id while the
  // request was out.
  if (it == entries_.end() || it->second.serverId != asked.subscriptionId) {
    // Removed or made anew meanwhile: nothing of it is wanted any more.
    republishNext();
    return;
  }
  Entry& entry = it->second;
  Sequence& q = entry.sequence;
  if (resp && resp.value().notificationMessage.sequenceNumber == asked.sequenceNumber) {
    // The server keeps it until acknowledged, as any other.
    acks_.push_back({asked.subscriptionId, asked.sequenceNumber});
    // After a successful probe q.probe stays set, so republishNext asks for the following number
    // until a request fails.
    receive(entry, resp.value().notificationMessage);
  } else {
    const common::Error err =
        resp ? StatusError(status::BadMessageNotAvailable, "another message came back")
             : resp.error();
    const auto st = StatusOf(err).value_or(status::BadUnexpectedError);
    if (asked.probe) {
      // The end of what the server keeps (or it cannot say): nothing was known to be missing.
      q.probe = false;
    } else if (q.wanted.erase(asked.sequenceNumber) != 0) {
      // Given up, once; the watchers' own reads of their nodes cover what it held.
      q.lost.insert(asked.sequenceNumber);
      // Not reached when the message came by Publish in the meantime, since receive has then taken
      // its number out of wanted.
      reportError(asked.subscriptionId,
                  Wrapf(err, "notification message {} is lost: {}", asked.sequenceNumber, err));
    }
    if (st == status::BadSubscriptionIdInvalid) {
      // The server does not know this id, so asking for the other wanted numbers would fail as
      // well; the restart drops them and hands over what is held.
      restartSequence(entry);
    } else if (SessionGone(st)) {
      channel_.Abort(channelEpoch_, err);
      return;
    }
  }
  // Steps over a number just marked lost, which frees the messages waiting behind it.
  advance(entry);
  republishNext();
}

void Subscriptions::dispatch(uint32_t subscriptionId, Entry& entry, NotificationMessage& message) {
  // The record stays alive while its notifications are handed over.
  std::shared_ptr<SubscriptionRecord> record = entry.record;
  for (const auto& data : message.notificationData) {
    if (data.typeId == NodeId(0, ids::DataChangeNotification)) {
      auto dcn = FromExtensionObject<DataChangeNotification>(data);
      if (!dcn) {
        reportError(subscriptionId,
                    StatusError(status::BadDecodingError, "undecodable data change"));
        // Only this part is skipped; the remaining parts of the message are still handled.
        continue;
      }
      for (auto& n : dcn->monitoredItems) deliver(record, subscriptionId, n);
    } else if (data.typeId == NodeId(0, ids::StatusChangeNotification)) {
      auto sc = FromExtensionObject<StatusChangeNotification>(data);
      if (!sc) continue;
      reportError(subscriptionId, StatusError(sc->status, "subscription status changed"));
      if (sc->status == status::BadTimeout) {
        // The server ended the subscription; make it again.
        entry.stale = true;
        // Can run while ForgetServer walks entries_ or advance uses this entry, so the callback
        // must only request the work and not remove entries itself.
        onStale_();
      }
    }
  }
}

void Subscriptions::deliver(std::shared_ptr<SubscriptionRecord> record, uint32_t subscriptionId,
                            MonitoredItemNotification& n) {
  DataChange change;
  if (const auto* item = record->FindItem(n.clientHandle)) {
    change.node = item->node;
    change.value = std::move(n.value);
  } else {
    // The handler still gets a call, with an error in place of a node and value.
    change.error = Errorf("notification for unknown client handle {}", n.clientHandle);
  }
  if (delivery_.Deliver(std::move(record), std::move(change))) return;
  // Counts over all subscriptions, not just this one.
  const uint64_t total = ++dropped_;
  reportError(subscriptionId,
              Errorf("slow consumer: notification dropped ({} dropped in all)", total));
}

// ------------------------------------------------------------------ SubscriptionMaker (blocking)

Result<void> SubscriptionMaker::Create(SubscriptionRecord& rec, Gate gate) {
  const auto& s = rec.Settings();
  CreateSubscriptionRequest sreq;
  sreq.requestedPublishingInterval = static_cast<double>(s.publishingInterval.count());
  sreq.requestedLifetimeCount = s.lifetimeCount;
  sreq.requestedMaxKeepAliveCount = s.maxKeepAliveCount;
  sreq.maxNotificationsPerPublish = s.maxNotificationsPerPublish;
  sreq.publishingEnabled = true;
  sreq.priority = s.priority;
  auto sresp = requests_.Call<CreateSubscriptionResponse>(sreq, gate);
  if (!sresp) return Wrapf(sresp.error(), "creating a subscription failed: {}", sresp.error());
  const uint32_t sid = sresp.value().subscriptionId;
  // Answers that came in during the call are handled before Registered replaces the old id.
  subscriptions_.HandleAnswers();
  subscriptions_.Registered(rec.Key(), sid, sresp.value().revisedPublishingInterval,
                            sresp.value().revisedMaxKeepAliveCount);
  CreateMonitoredItemsRequest mreq;
  mreq.subscriptionId = sid;
  mreq.timestampsToReturn = s.timestamps;
  // The server's results are matched to the items by position, so the requests must keep the order
  // of rec.Items().
  for (const auto& item : rec.Items()) {
    MonitoredItemCreateRequest m;
    m.itemToMonitor.nodeId = item.node;
    m.itemToMonitor.attributeId = kAttributeValue;
    m.monitoringMode = MonitoringMode::Reporting;
    m.requestedParameters.clientHandle = item.clientHandle;
    m.requestedParameters.samplingInterval = s.samplingIntervalMs;
    m.requestedParameters.queueSize = s.queueSize;
    m.requestedParameters.discardOldest = s.discardOldest;
    mreq.itemsToCreate.push_back(std::move(m));
  }
  auto mresp = requests_.Call<CreateMonitoredItemsResponse>(mreq, gate);
  if (!mresp) return Wrapf(mresp.error(), "creating monitored items failed: {}", mresp.error());
  std::optional<common::Error> failed;
  std::vector<uint32_t> itemIds;
  const auto& items = rec.Items();
  // Checked before the loop indexes results by the items' positions.
  if (mresp.value().results.size() != items.size()) {
    failed = StatusError(status::BadUnexpectedError, "monitored item results do not match");
  }
  for (size_t i = 0; !failed && i < items.size(); ++i) {
    const auto& res = mresp.value().results[i];
    if (res.statusCode.IsBad()) {
      failed = StatusError(res.statusCode,
                           fmt::format("monitoring {} failed", items[i].node.ToString()));
    } else {
      itemIds.push_back(res.monitoredItemId);
    }
  }
  if (failed) {
    // No half-made subscription stays behind at the server.
    subscriptions_.HandleAnswers();
    // Before the deletion, so that pump no longer counts this subscription and late messages for
    // it find no entry.
    subscriptions_.Unregistered(rec.Key());
    DeleteSubscriptionsRequest dreq;
    dreq.subscriptionIds = {sid};
    (void)requests_.Call<DeleteSubscriptionsResponse>(dreq, gate);
    // The first failure is what the caller gets; the result of the deletion is ignored.
    return *failed;
  }
  subscriptions_.HandleAnswers();
  subscriptions_.Made(rec.Key(), std::move(itemIds));
  return common::Ok();
}

Result<void> SubscriptionMaker::CreateStale(Gate gate) {
  for (auto& rec : subscriptions_.Stale()) {
    auto r = Create(*rec, gate);
    if (r) {
      const uint32_t sid = subscriptions_.ServerIdOf(rec->Key());
      const bool again = subscriptions_.Accepted(rec->Key());
      // The notice only follows an earlier refusal; an ordinary re-creation passes in silence.
      if (again && onNotice_) {
        std::string nodes;
        for (const auto& item : rec->Items()) {
          nodes += (nodes.empty() ? "" : ", ") + item.node.ToString();
        }
        onNotice_(sid, fmt::format("subscription made again: monitoring {}", nodes));
      }
      continue;
    }
    auto st = StatusOf(r.error());
    // The others would fail the same way over this connection. They stay stale for the next
    // attempt.
    if (st && ConnectionLevel(*st)) return r.error();
    // This is 0 when the items were refused, since Create has then unregistered the subscription.
    const uint32_t sid = subscriptions_.ServerIdOf(rec->Key());
    const bool first = subscriptions_.Refused(rec->Key());
    if (first && onError_) onError_(sid, r.error());
  }
  // Success here does not mean that all were made; refused ones still show in AnyStale.
  return common::Ok();
}

Result<void> SubscriptionMaker::RecreateAll() {
  // Before ForgetServer clears the ids, without which these answers could not be matched to their
  // entries.
  subscriptions_.HandleAnswers();
  subscriptions_.ForgetServer();
  return CreateStale(Gate::kSetUp);
}

void SubscriptionMaker::Remove(SubscriptionRecord& rec) {
  subscriptions_.HandleAnswers();
  // Forgotten before the blocking call, so messages arriving during it are not dispatched. An id
  // of 0 means there is nothing to delete at the server.
  const uint32_t sid = subscriptions_.Remove(rec.Key());
  if (sid != 0) {
    DeleteSubscriptionsRequest req;
    req.subscriptionIds = {sid};
    (void)requests_.Call<DeleteSubscriptionsResponse>(req, Gate::kSession);
  }
  // Notifications queued earlier may still reach the handler until this point. It waits for a call
  // under way, so after Remove the handler is not called again, unless Remove itself runs inside
  // it.
  delivery_.Stop(rec);
}

}  // namespace opcua
