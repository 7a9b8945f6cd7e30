#include "opcua/connector.hpp"

#include <future>
#include <stop_token>

#include "common/clock.hpp"
#include "common/concurrency/loop.hpp"
#include "opcua/endpoints.hpp"
#include "opcua/status_codes.hpp"

namespace opcua {

using common::Errorf;
using common::Result;
using common::Wrapf;
using common::concurrency::LifeSigns;
using common::concurrency::MutexLock;
using common::concurrency::PushResult;
using State = ChannelSession::State;

ChannelSettings ChannelSettingsFor(const ClientSettings& settings) {
  ChannelSettings cs;
  cs.limits = settings.limits;
  cs.requestTimeout = settings.timings.requestTimeout;
  cs.requestedLifetimeMs = settings.channelLifetimeMs;
  cs.minTokenLifetime = settings.timings.minChannelLifetime;
  cs.random = settings.random;
  return cs;
}

Result<std::vector<EndpointDescription>> FetchEndpoints(common::concurrency::Loop* loop,
                                                        const ClientSettings& settings,
                                                        Requester& requests, const std::string& url,
                                                        std::function<void(Channel*)> cut) {
  if (loop != nullptr && loop->RunningInThisThread()) {
    return Errorf("blocking OPC UA call on the network thread");
  }
  Channel temp(ChannelSettingsFor(settings), loop);
  if (cut) cut(&temp);
  Result<GetEndpointsResponse> resp = NotConnected();
  Result<void> opened = temp.Begin(true);
  if (opened) opened = temp.Open(url, MakeSecurityPolicyNone());
  if (opened) {
    GetEndpointsRequest req;
    req.endpointUrl = url;
    resp = requests.CallOn<GetEndpointsResponse>(temp, req);
  }
  if (cut) cut(nullptr);
  temp.Close();
  if (!opened) return opened.error();
  if (!resp) return resp.error();
  return std::move(resp.value().endpoints);
}

namespace {

std::shared_ptr<LifeSigns::Task> watched(const LifeSignSettings& life) {
  if (life.signs == nullptr) return nullptr;
  return life.signs->Add("opcua-reconn", LifeSigns::Kind::kOnEvents, life.connectorLimit);
}

}  // namespace

Connector::Connector(const ClientSettings& settings, common::concurrency::Loop* loop,
                     Channel& channel, Requester& requests, Subscriptions& subscriptions,
                     SubscriptionMaker& maker, Delivery& delivery)
    : settings_(settings),
      loop_(loop),
      channel_(channel),
      requests_(requests),
      subscriptions_(subscriptions),
      maker_(maker),
      delivery_(delivery),
      nextClientHandle_(settings.firstClientHandle),
      jobs_(common::concurrency::BlockingQueue<Job>::kUnbounded),
      life_(watched(settings.lifeSigns)),
      thread_("opcua-reconn", [this](std::stop_token stop) { run(stop); }) {}

Connector::~Connector() {
  thread_.RequestStop();
  channel_.Wake();
  if (thread_.Joinable()) thread_.Join();
  // Jobs never run fail their callers (none should be waiting by now).
  jobs_.Close();
  jobs_.Clear();
}

bool Connector::onLoopThread() const {
  return loop_ != nullptr && loop_->RunningInThisThread();
}

template <class R, class F>
R Connector::onConnector(F f) {
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
  auto outcome = task->get_future();
  // A job dropped unrun (the client is being destroyed) breaks its promise.
  if (jobs_.Push([task] { (*task)(); }) != PushResult::kPushed) {
    return Errorf("the OPC UA client is shut down");
  }
  channel_.Wake();
  try {
    return outcome.get();
  } catch (const std::future_error&) {
    return Errorf("the OPC UA client is shut down");
  }
}

LifeSigns::Unit Connector::step() {
  return life_ ? life_->Busy() : LifeSigns::Unit();
}

void Connector::run(std::stop_token stop) {
  // The step under way: each job, each attempt to reconnect and each try of the refused
  // subscriptions is one of its own; the wait for the socket, a job or a deadline is none.
  LifeSigns::Unit busy = step();
  const std::function<void(bool)> idle = [this, &busy](bool waiting) {
    busy = waiting ? LifeSigns::Unit() : step();
  };
  for (;;) {
    common::SteadyClock::time_point until = std::min(channelDue_, subscriptions_.NextDeadline());
    if (retryAt_) until = std::min(until, *retryAt_);
    if (refusedAt_) until = std::min(until, *refusedAt_);
    if (jobs_.Size() == 0) channel_.Watch(until, idle);
    if (stop.stop_requested()) return;
    settle();
    while (auto job = jobs_.TryPop()) {
      busy = step();
      (*job)();
      settle();
      if (stop.stop_requested()) return;
    }
    const auto now = common::SteadyClock::now();
    subscriptions_.Tick(now);
    if (retryAt_ && now >= *retryAt_) {
      busy = step();
      reconnect();
    }
    busy = step();
    retryRefused();
    settle();
  }
}

void Connector::settle() {
  channel_.RunCompleted();
  channelDue_ = channel_.Tick();
  if (auto loss = channel_.TakeLoss()) {
    (void)loss;
    onConnectionLost();
  }
  // Handlers of the answers may have posted more, or failed the channel.
  channel_.RunCompleted();
  report();
}

void Connector::report() {
  channel_.TakeReports(reports_);
  if (!settings_.onStateChange) return;
  for (const auto& r : reports_) settings_.onStateChange(r.state, r.cause ? &*r.cause : nullptr);
}

// Subscriptions the server refused to make again are tried at every reconnect interval while the
// session is in use; setting up a connection tries them anyway.
void Connector::retryRefused() {
  if (channel_.State() != State::kInUse || !maker_.AnyStale()) {
    refusedAt_.reset();
    return;
  }
  if (refusedAt_ && common::SteadyClock::now() < *refusedAt_) return;
  if (refusedAt_) (void)maker_.CreateStale(Gate::kSession);
  refusedAt_ = common::SteadyClock::now() + settings_.timings.reconnectInterval;
}

void Connector::RecreateStale() {
  // The connection's set-up makes them anyway; otherwise the session is in use.
  if (jobs_.TryPush([this] { (void)maker_.CreateStale(Gate::kSession); }) == PushResult::kPushed) {
    channel_.Wake();
  }
}

// ------------------------------------------------------------------ the public side

Result<void> Connector::Connect(const ConnectOptions& options) {
  if (onLoopThread()) return Errorf("blocking OPC UA call on the network thread");
  return onConnector<Result<void>>([this, &options] { return connect(options); });
}

void Connector::Close() {
  // The connector's thread itself cannot wait here.
  if (onLoopThread() || std::this_thread::get_id() == thread_.Id()) return;
  // Cut short a connection being set up; a session in use is closed properly.
  channel_.RequestClose();
  {
    MutexLock lock(cutMu_);
    if (discovering_ != nullptr) {
      discovering_->RequestClose();
    }
  }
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
  if (onLoopThread()) return Errorf("blocking OPC UA call on the network thread");
  return onConnector<Result<SubscriptionHandle>>(
      [&] { return subscribe(nodes, settings, std::move(handler)); });
}

Result<void> Connector::Unsubscribe(SubscriptionHandle handle) {
  if (onLoopThread()) return Errorf("blocking OPC UA call on the network thread");
  return onConnector<Result<void>>([&] { return unsubscribe(handle); });
}

// ------------------------------------------------------------------ the connector's thread

Result<void> Connector::connect(const ConnectOptions& options) {
  if (channel_.State() == State::kClosing) {
    auto err = Errorf("client is closing");
    return Wrapf(err, "connecting to {} failed: {}", options.endpointUrl, err);
  }
  GW_TRYV(channel_.Begin(true));
  options_ = options;
  session_.reset();
  report();
  auto r = establish(true);
  if (!r) {
    dropConnection();
    options_.reset();
    session_.reset();
    // A Close under way finishes the job and reports it.
    auto err = Wrapf(r.error(), "connecting to {} failed: {}", options.endpointUrl, r.error());
    channel_.ConnectFailed(err);
    report();
    return err;
  }
  // Lost again in the moment before it became usable: reconnecting takes over.
  if (channel_.State() == State::kLost) retryAt_ = common::SteadyClock::now();
  return common::Ok();
}

void Connector::close() {
  // Not closing: never connected, or another Close came first.
  if (channel_.State() != State::kClosing) return;
  retryAt_.reset();
  if (session_ && channel_.ChannelUp()) {
    CloseSessionRequest req;
    req.deleteSubscriptions = true;
    (void)requests_.Call<CloseSessionResponse>(req, Gate::kSetUp);
  }
  dropConnection();
  subscriptions_.ClearAcknowledgements();
  for (auto& rec : subscriptions_.TakeAll()) delivery_.Stop(*rec);
  session_.reset();
  options_.reset();
  channel_.SetSessionToken(std::nullopt);
  channel_.Closed();
  report();
}

Result<SubscriptionHandle> Connector::subscribe(const std::vector<NodeId>& nodes,
                                                const SubscriptionSettings& settings,
                                                DataChangeHandler handler) {
  std::vector<SubscriptionRecord::Item> items;
  for (const auto& n : nodes) items.push_back(SubscriptionRecord::Item{n, nextClientHandle_++});
  const uint64_t key = ++nextKey_;
  // Connected or reconnecting (jobs never run while a connection is being set up).
  const auto state = channel_.State();
  if (state != State::kInUse && state != State::kLost) return NotConnected();
  auto rec =
      std::make_shared<SubscriptionRecord>(key, settings, std::move(items), std::move(handler));
  subscriptions_.Add(rec);
  if (auto r = maker_.Create(*rec, Gate::kSession); !r) {
    maker_.Remove(*rec);
    return r.error();
  }
  return SubscriptionHandle{key};
}

Result<void> Connector::unsubscribe(SubscriptionHandle handle) {
  auto rec = subscriptions_.Find(handle.key);
  if (!rec) return Errorf("unknown subscription");
  maker_.Remove(*rec);
  return common::Ok();
}

void Connector::reconnect() {
  if (channel_.State() != State::kLost || !channel_.Begin(false)) {
    retryAt_.reset();
    return;
  }
  auto r = establish(false);
  if (r && channel_.State() == State::kInUse) {
    retryAt_.reset();
    return;
  }
  // Lost again in the moment before it became usable: as a failed attempt.
  if (r) r = channel_.Failure();
  dropConnection();
  retryAt_ = common::SteadyClock::now() + settings_.timings.reconnectInterval;
  channel_.Retry(r.error());
}

Result<void> Connector::establish(bool connecting) {
  if (!options_) return Errorf("client is closing");
  ConnectOptions opts = *options_;
  const bool reuse = session_.has_value();
  // The server's certificate is checked at connect and at every reconnection, before anything
  // is sent under it.
  GW_TRYV(refreshServerCertificate(opts, connecting));
  const PolicyCredentials credentials{opts.clientCertificate.certificate,
                                      opts.clientCertificate.privateKey, opts.serverCertificate};
  GW_TRY(policy, MakeSecurityPolicy(opts.securityPolicyUri, opts.securityMode, credentials));
  GW_TRYV(verifyServer(opts, *policy, connecting));
  GW_TRYV(channel_.Open(opts.endpointUrl, policy));
  if (reuse) {
    auto r = activateSession(opts, *policy);
    if (r) {
      // Subscriptions a broken-off attempt had not made again yet, or that the server refused.
      GW_TRYV(maker_.CreateStale(Gate::kSetUp));
      sessionUp(false);
      return common::Ok();
    }
    auto st = StatusOf(r.error());
    if (!st || !SessionGone(*st)) return r.error();
    // The server lost the session (it restarted, or the session timed out): start anew.
  }
  GW_TRYV(createSession(opts, *policy));
  GW_TRYV(activateSession(opts, *policy));
  GW_TRYV(maker_.RecreateAll());
  sessionUp(true);
  return common::Ok();
}

Result<void> Connector::refreshServerCertificate(ConnectOptions& opts, bool connecting) {
  if (!settings_.verifyServerCertificate || opts.securityMode == MessageSecurityMode::None ||
      connecting) {
    return common::Ok();
  }
  // A server replaced meanwhile, or one that renewed its certificate, is met with what it offers
  // now, and the verifier decides about that.
  GW_TRY(endpoints,
         FetchEndpoints(loop_, settings_, requests_, opts.endpointUrl, [this](Channel* channel) {
           MutexLock lock(cutMu_);
           discovering_ = channel;
         }));
  GW_TRY(endpoint, SelectEndpoint(endpoints, opts.securityPolicyUri, opts.securityMode));
  ApplyEndpointSecurity(opts, endpoint);
  if (options_) options_ = opts;
  return common::Ok();
}

Result<void> Connector::verifyServer(const ConnectOptions& opts, const SecurityPolicy& policy,
                                     bool connecting) {
  if (!settings_.verifyServerCertificate || opts.securityMode == MessageSecurityMode::None) {
    return common::Ok();
  }
  const ServerCertificateCheck check{policy.RemoteCertificate(), opts.endpointUrl,
                                     opts.serverApplicationUri, !connecting};
  return settings_.verifyServerCertificate(check);
}

Result<void> Connector::createSession(const ConnectOptions& opts, const SecurityPolicy& policy) {
  CreateSessionRequest req = MakeCreateSessionRequest(settings_, opts, policy);
  auto resp = requests_.Call<CreateSessionResponse>(req, Gate::kNoSession);
  GW_TRY(session, AcceptCreateSession(req, resp, opts, policy));
  session_ = std::move(session);
  channel_.SetSessionToken(session_->authenticationToken);
  return common::Ok();
}

Result<void> Connector::activateSession(const ConnectOptions& opts, const SecurityPolicy& policy) {
  if (!session_) return Errorf("client is closing");
  Session session = *session_;
  channel_.SetSessionToken(session.authenticationToken);
  GW_TRY(req, MakeActivateSessionRequest(session, opts, policy, settings_.locales));
  auto resp = requests_.Call<ActivateSessionResponse>(req, Gate::kSetUp);
  GW_TRYV(AcceptActivateSession(resp, opts, policy, session));
  if (session_) session_->serverNonce = std::move(session.serverNonce);
  return common::Ok();
}

void Connector::sessionUp(bool newSession) {
  const bool up = channel_.SessionActivated();
  report();
  subscriptions_.SessionUp(session_ ? session_->authenticationToken : NodeId{}, up, newSession);
}

void Connector::onConnectionLost() {
  subscriptions_.ConnectionDown();
  if (!retryAt_ && channel_.State() == State::kLost) retryAt_ = common::SteadyClock::now();
}

void Connector::dropConnection() {
  channel_.Close();
  subscriptions_.ConnectionDown();
}

}  // namespace opcua
