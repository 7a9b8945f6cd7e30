/*
 * Drives a client's connection, session and subscription changes as jobs on one thread, with the
 * network loop reporting losses back to it. Public calls queue a lambda through onConnector and
 * block on its future; the lower-case methods do the work there. Phase, connection, session and
 * generation live in link_, which both threads touch under link_.mu, while retryAt_ and refusedAt_
 * belong to the connector's thread and need no lock. establish sets up channel, session and
 * subscriptions in that order, and sessionUp then makes the result usable on the loop. The
 * generation number tells a current connection's loss report from a late one.
 */
#include "opcua/connector.hpp"

#include "opcua/status_codes.hpp"

namespace opcua {

using common::Errorf;
using common::Result;
using common::Wrapf;
using common::concurrency::Clock;
using common::concurrency::Completion;
using common::concurrency::MutexLock;
using common::concurrency::PushResult;

ConnectionSettings ChannelSettings(const ClientSettings& settings, const std::string& url,
                                   std::shared_ptr<SecurityPolicy> policy) {
  ConnectionSettings cs;
  cs.endpointUrl = url;
  cs.policy = std::move(policy);
  cs.limits = settings.limits;
  cs.requestTimeout = settings.timings.requestTimeout;
  cs.requestedLifetimeMs = settings.channelLifetimeMs;
  cs.minTokenLifetime = settings.timings.minChannelLifetime;
  cs.random = settings.random;
  return cs;
}

// The settings, loop, link and helpers are held by reference, so they have to outlive this object.
Connector::Connector(const ClientSettings& settings, common::concurrency::Loop& loop, Link& link,
                     Requester& requests, Subscriptions& subscriptions, SubscriptionMaker& maker)
    : settings_(settings),
      loop_(loop),
      link_(link),
      requests_(requests),
      subscriptions_(subscriptions),
      maker_(maker),
      nextClientHandle_(settings.firstClientHandle),
      jobs_(common::concurrency::BlockingQueue<Job>::kUnbounded),
      thread_("opcua-reconn", [this](std::stop_token stop) { run(stop); }) {}

// The thread is joined before the queue is closed and cleared, so nothing pops jobs while they are
// being thrown away.
Connector::~Connector() {
  thread_.RequestStop();
  if (thread_.Joinable()) thread_.Join();
  // Jobs never run fail their callers (none should be waiting by now).
  jobs_.Close();
  jobs_.Clear();
}

template <class R, class F>
R Connector::onConnector(F f) {
  // A job is a std::function, which needs a copyable callable. A packaged_task can only be moved,
  // so the job holds it through a shared pointer.
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
  auto outcome = task->get_future();
  // A job dropped unrun (the client is being destroyed) breaks its promise.
  if (jobs_.Push([task] { (*task)(); }) != PushResult::kPushed) {
    return Errorf("the OPC UA client is shut down");
  }
  try {
    return outcome.get();
  } catch (const std::future_error&) {
    return Errorf("the OPC UA client is shut down");
  }
}

void Connector::run(std::stop_token stop) {
  for (;;) {
    // Sleep until a job comes or the nearer of the two retry times passes. With retryAt_ 10 s away
    // and refusedAt_ 4 s away, wake is the one at 4 s; with neither set, only a job or the stop
    // ends the wait.
    std::optional<Clock::time_point> wake = retryAt_;
    if (refusedAt_ && (!wake || *refusedAt_ < *wake)) wake = refusedAt_;
    auto job = wake ? jobs_.PopUntil(*wake, stop) : jobs_.Pop(stop);
    if (stop.stop_requested()) return;
    if (job) (*job)();
    // The job just run may have set, cleared or overrun retryAt_, so it is compared with the clock
    // afresh.
    if (retryAt_ && Clock::now() >= *retryAt_) reconnect();
    retryRefused();
  }
}

// Subscriptions the server refused to make again are tried at every reconnect interval while the
// session is in use; setting up a connection tries them anyway.
void Connector::retryRefused() {
  // The first pass that finds stale subscriptions only arms the timer; a later pass tries them.
  // With an interval of 5 s, noticing them at 0 s sets 5 s, a job at 3 s changes nothing, and the
  // pass at 5 s calls CreateStale and arms the timer again.
  if (phase() != Phase::kConnected || !maker_.AnyStale()) {
    refusedAt_.reset();
    return;
  }
  if (refusedAt_ && Clock::now() < *refusedAt_) return;
  if (refusedAt_) (void)maker_.CreateStale(Gate::kSession);
  // Counted from the end of the attempt, so a slow one is still followed by a whole interval of
  // waiting.
  refusedAt_ = Clock::now() + settings_.timings.reconnectInterval;
}

// A snapshot: the loop or a Close may change the phase once the lock is released. Code that must
// test and change it in one step takes link_.mu itself.
Phase Connector::phase() const {
  MutexLock lock(link_.mu);
  return link_.phase;
}

// Called with link_.mu released, so a handler that ends up needing that lock does not deadlock. It
// runs on the connector's thread or on the loop, depending on the caller, and cause points to an
// error the caller holds, valid during the call only.
void Connector::report(ConnectionState state, const common::Error* cause) {
  if (settings_.onStateChange) settings_.onStateChange(state, cause);
}

void Connector::RecreateStale() {
  // The connection's set-up makes them anyway; otherwise the session is in use.
  (void)jobs_.TryPush([this] { (void)maker_.CreateStale(Gate::kSession); });
}

// ------------------------------------------------------------------ the public side

Result<void> Connector::Connect(const ConnectOptions& options) {
  // The job itself waits for work done on the loop, so blocking the loop's thread here would leave
  // the two waiting for each other.
  if (loop_.RunningInThisThread()) {
    return Errorf("blocking OPC UA call on the network thread");
  }
  return onConnector<Result<void>>([this, &options] { return connect(options); });
}

void Connector::Close() {
  // The connector's thread itself, or the loop it needs, cannot wait here.
  if (loop_.RunningInThisThread() || std::this_thread::get_id() == thread_.Id()) return;
  std::shared_ptr<Connection> setUp;
  {
    MutexLock lock(link_.mu);
    // Cut short a connection being set up; a session in use is closed properly.
    if (link_.phase == Phase::kConnecting || link_.phase == Phase::kReconnecting) {
      setUp = link_.connection;
    }
    // Set here and not in the job, because the job may queue behind a connect or reconnect still
    // running. Those read the phase under the lock and give up when they find kClosing.
    if (link_.phase != Phase::kIdle) link_.phase = Phase::kClosing;
  }
  // Done after the lock is released, since onConnectionLost takes link_.mu and could be reached
  // from the abort.
  if (setUp) setUp->Abort(StatusError(status::BadConnectionClosed, "closing"));
  (void)onConnector<Result<void>>([this] {
    close();
    return common::Ok();
  });
}

Result<SubscriptionHandle> Connector::Subscribe(const std::vector<NodeId>& nodes,
                                                const SubscriptionSettings& settings,
                                                DataChangeHandler handler) {
  if (nodes.empty()) return Errorf("a subscription needs at least one node");
  if (!handler) return Errorf("a subscription needs a handler");
  if (loop_.RunningInThisThread()) return Errorf("blocking OPC UA call on the network thread");
  return onConnector<Result<SubscriptionHandle>>(
      [&] { return subscribe(nodes, settings, std::move(handler)); });
}

Result<void> Connector::Unsubscribe(SubscriptionHandle handle) {
  if (loop_.RunningInThisThread()) return Errorf("blocking OPC UA call on the network thread");
  return onConnector<Result<void>>([&] { return unsubscribe(handle); });
}

// ------------------------------------------------------------------ the connector's thread

Result<void> Connector::connect(const ConnectOptions& options) {
  {
    MutexLock lock(link_.mu);
    if (link_.phase == Phase::kClosing) {
      auto err = Errorf("client is closing");
      return Wrapf(err, "connecting to {} failed: {}", options.endpointUrl, err);
    }
    if (link_.phase != Phase::kIdle) return Errorf("already connected");
    link_.phase = Phase::kConnecting;
    link_.reported = ConnectionState::Connecting;
    link_.options = options;
    // Without a stored session, establish creates a new one instead of trying to activate the old
    // one.
    link_.session.reset();
  }
  report(ConnectionState::Connecting, nullptr);
  auto r = establish();
  if (!r) {
    dropConnection();
    bool idle = false;
    {
      MutexLock lock(link_.mu);
      link_.options.reset();
      link_.session.reset();
      // A Close under way finishes the job and reports it.
      if (link_.phase == Phase::kConnecting) {
        link_.phase = Phase::kIdle;
        link_.reported = ConnectionState::Disconnected;
        idle = true;
      }
    }
    auto err = Wrapf(r.error(), "connecting to {} failed: {}", options.endpointUrl, r.error());
    // If a Close came in between, reported is still Connecting, and close() makes the Disconnected
    // report instead. Either way it is made once.
    if (idle) report(ConnectionState::Disconnected, &err);
    return err;
  }
  // Lost again in the moment before it became usable: reconnecting takes over.
  if (phase() == Phase::kReconnecting) retryAt_ = Clock::now();
  // This counts as success even after such a loss: run() finds retryAt_ already due and reconnects
  // right after this job.
  return common::Ok();
}

void Connector::close() {
  std::shared_ptr<Connection> connection;
  {
    MutexLock lock(link_.mu);
    // Idle: never connected, or another Close came first.
    if (link_.phase != Phase::kClosing) return;
    // Without a session there is nothing to close on the server, and dropConnection alone is
    // enough.
    if (link_.session) connection = link_.connection;
  }
  retryAt_.reset();
  if (connection && connection->IsOpen()) {
    // Lets the server free the session and its subscriptions now instead of at their timeouts. The
    // outcome is ignored because the connection is dropped next in any case.
    CloseSessionRequest req;
    req.deleteSubscriptions = true;
    (void)requests_.Call<CloseSessionResponse>(req, Gate::kSetUp);
  }
  dropConnection();
  auto records = maker_.OnLoop([this] {
    subscriptions_.ClearAcknowledgements();
    return subscriptions_.TakeAll();
  });
  for (auto& rec : records) rec->StopDelivery();
  bool wasReported = false;
  {
    MutexLock lock(link_.mu);
    wasReported = link_.reported != ConnectionState::Disconnected;
    link_.phase = Phase::kIdle;
    link_.reported = ConnectionState::Disconnected;
    link_.session.reset();
    link_.options.reset();
  }
  if (wasReported) report(ConnectionState::Disconnected, nullptr);
}

Result<SubscriptionHandle> Connector::subscribe(const std::vector<NodeId>& nodes,
                                                const SubscriptionSettings& settings,
                                                DataChangeHandler handler) {
  std::vector<SubscriptionRecord::Item> items;
  // Numbers are used up even when the subscription then fails, so they are not handed out twice.
  // With nextClientHandle_ at 5, three nodes get 5, 6 and 7, and the next subscription starts at
  // 8.
  for (const auto& n : nodes) items.push_back(SubscriptionRecord::Item{n, nextClientHandle_++});
  const uint64_t key = ++nextKey_;
  {
    MutexLock lock(link_.mu);
    // kReconnecting passes as well, which leaves the decision to Create; if that fails, the record
    // is taken out again below.
    if (link_.phase != Phase::kConnected && link_.phase != Phase::kReconnecting) {
      return NotConnected();
    }
  }
  auto rec = std::make_shared<SubscriptionRecord>(
      key, settings, std::move(items), std::move(handler), settings_.notificationQueueCapacity);
  // The record is added before the request goes out, so it is already in place when the first
  // notifications arrive.
  maker_.OnLoop([&] { subscriptions_.Add(rec); });
  if (auto r = maker_.Create(*rec, Gate::kSession); !r) {
    maker_.Remove(*rec);
    return r.error();
  }
  return SubscriptionHandle{key};
}

Result<void> Connector::unsubscribe(SubscriptionHandle handle) {
  auto rec = maker_.OnLoop([&] { return subscriptions_.Find(handle.key); });
  if (!rec) return Errorf("unknown subscription");
  maker_.Remove(*rec);
  return common::Ok();
}

void Connector::reconnect() {
  // The phase may have moved on since the timer was set, for example through Close. Clearing the
  // timer keeps run() from waking for it again and again.
  if (phase() != Phase::kReconnecting) {
    retryAt_.reset();
    return;
  }
  auto r = establish();
  if (r) {
    // If the new connection was lost before sessionUp ran, the job queued by onConnectionLost
    // comes after this line and sets the timer again.
    retryAt_.reset();
    return;
  }
  dropConnection();
  retryAt_ = Clock::now() + settings_.timings.reconnectInterval;
  if (phase() == Phase::kReconnecting) report(ConnectionState::Reconnecting, &r.error());
}

Result<void> Connector::establish() {
  ConnectOptions opts;
  bool reuse = false;
  {
    MutexLock lock(link_.mu);
    if (link_.phase == Phase::kClosing || !link_.options) return Errorf("client is closing");
    // Copied, so that the lock is not held through the blocking steps that follow.
    opts = *link_.options;
    reuse = link_.session.has_value();
  }
  // The place to check the server's certificate against the trust store, at connect and at
  // every reconnection, before anything is sent under it.
  const PolicyCredentials credentials{opts.clientCertificate.certificate,
                                      opts.clientCertificate.privateKey, opts.serverCertificate};
  GW_TRY(policy, MakeSecurityPolicy(opts.securityPolicyUri, opts.securityMode, credentials));
  GW_TRYV(openChannel(opts.endpointUrl, policy));
  if (reuse) {
    auto r = activateSession(opts, *policy);
    if (r) {
      // Subscriptions a broken-off attempt had not made again yet, or that the server refused.
      GW_TRYV(maker_.CreateStale(Gate::kSetUp));
      GW_TRYV(common::concurrency::RunOnLoop(loop_, [this] { sessionUp(false); }));
      return common::Ok();
    }
    auto st = StatusOf(r.error());
    // Only a status that says the session is gone leads to a new one. After any other error
    // link_.session is kept, so the next attempt tries to activate the same session again.
    if (!st || !SessionGone(*st)) return r.error();
    // The server lost the session (it restarted, or the session timed out): start anew.
  }
  GW_TRYV(createSession(opts, *policy));
  GW_TRYV(activateSession(opts, *policy));
  // A new session starts without subscriptions. If this step breaks off, the session is already
  // stored, and the next attempt takes the reuse branch and makes only what is still stale.
  GW_TRYV(maker_.RecreateAll());
  GW_TRYV(common::concurrency::RunOnLoop(loop_, [this] { sessionUp(true); }));
  return common::Ok();
}

Result<void> Connector::openChannel(const std::string& url,
                                    std::shared_ptr<SecurityPolicy> policy) {
  const ConnectionSettings cs = ChannelSettings(settings_, url, std::move(policy));
  return common::concurrency::AwaitOnLoop<void>(loop_, [&](Completion<void> done) {
    dropConnection();
    std::shared_ptr<Connection> connection;
    {
      MutexLock lock(link_.mu);
      // Tested under the same lock that publishes the connection. A concurrent Close is therefore
      // either seen here or finds link_.connection and aborts it.
      if (link_.phase == Phase::kClosing) {
        done(Errorf("client is closing"));
        return;
      }
      const uint64_t generation = ++link_.generation;
      connection = Connection::Create(loop_.Context(), cs,
                                      [this, owner = owner_, generation](const common::Error& err) {
                                        // An owner_ that was never set locks to null too and
                                        // losses would go unheard, so SetOwner has to come before
                                        // Connect.
                                        if (auto alive = owner.lock())
                                          onConnectionLost(generation, err);
                                      });
      link_.connection = connection;
    }
    connection->Open([done](Result<void> r) { done(std::move(r)); });
  });
}

Result<void> Connector::createSession(const ConnectOptions& opts, const SecurityPolicy& policy) {
  CreateSessionRequest req = MakeCreateSessionRequest(settings_, opts, policy);
  auto resp = requests_.Call<CreateSessionResponse>(req, Gate::kNoSession);
  GW_TRY(session, AcceptCreateSession(req, resp, opts, policy));
  MutexLock lock(link_.mu);
  link_.session = std::move(session);
  return common::Ok();
}

Result<void> Connector::activateSession(const ConnectOptions& opts, const SecurityPolicy& policy) {
  Session session;
  {
    MutexLock lock(link_.mu);
    if (!link_.session) return Errorf("client is closing");
    // Work on a copy, as the lock cannot be held while the request blocks.
    session = *link_.session;
  }
  GW_TRY(req, MakeActivateSessionRequest(session, opts, policy, settings_.locales));
  auto resp = requests_.Call<ActivateSessionResponse>(req, Gate::kSetUp);
  GW_TRYV(AcceptActivateSession(resp, opts, policy, session));
  MutexLock lock(link_.mu);
  // The server sends a fresh nonce with each activation, and the next activation's signature has
  // to cover the latest one. The session may have been reset meanwhile, hence the test.
  if (link_.session) link_.session->serverNonce = std::move(session.serverNonce);
  return common::Ok();
}

// ------------------------------------------------------------------ the loop

// The session is usable again. The state changes here, in order with the loss of the
// connection, which is also reported on the loop.
void Connector::sessionUp(bool newSession) {
  std::shared_ptr<Connection> connection;
  NodeId token;
  bool up = false;
  {
    MutexLock lock(link_.mu);
    connection = link_.connection;
    const bool setUp = link_.phase == Phase::kConnecting || link_.phase == Phase::kReconnecting;
    if (setUp && connection && connection->IsOpen() && link_.session) {
      link_.phase = Phase::kConnected;
      link_.reported = ConnectionState::Connected;
      token = link_.session->authenticationToken;
      up = true;
    } else if (link_.phase == Phase::kConnecting) {
      // The connection was lost while connecting, a phase that onConnectionLost leaves alone.
      // connect() sees the change and starts the retries.
      link_.phase = Phase::kReconnecting;
    }
  }
  if (up) report(ConnectionState::Connected, nullptr);
  subscriptions_.SessionUp(std::move(connection), std::move(token), up, newSession);
}

void Connector::onConnectionLost(uint64_t generation, const common::Error& err) {
  bool reconnecting = false;
  {
    MutexLock lock(link_.mu);
    if (generation != link_.generation) return;
    if (link_.phase == Phase::kConnected || link_.phase == Phase::kReconnecting) {
      link_.phase = Phase::kReconnecting;
      link_.reported = ConnectionState::Reconnecting;
      reconnecting = true;
    }
  }
  // Done in every phase, so that subscriptions stop using the lost connection even during set-up
  // or closing.
  subscriptions_.ConnectionDown();
  if (!reconnecting) return;
  (void)jobs_.TryPush([this] {
    // A time already set stands, so a loss during a failing attempt does not cut the interval
    // short.
    if (!retryAt_ && phase() == Phase::kReconnecting) retryAt_ = Clock::now();
  });
  report(ConnectionState::Reconnecting, &err);
}

void Connector::dropConnection() {
  maker_.OnLoop([this] {
    std::shared_ptr<Connection> connection;
    {
      MutexLock lock(link_.mu);
      connection = std::move(link_.connection);
      link_.connection.reset();
      // The dropped connection's callback no longer matches, so closing it on purpose is not
      // reported as a loss.
      ++link_.generation;
    }
    subscriptions_.ConnectionDown();
    if (connection) connection->Close();
  });
}

}  // namespace opcua
