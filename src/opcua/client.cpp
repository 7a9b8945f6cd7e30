#include "opcua/client.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "opcua/connection.hpp"
#include "opcua/delivery.hpp"
#include "opcua/status_codes.hpp"

namespace opcua {

namespace asio = boost::asio;
using common::Errorf;
using common::Result;
using common::Wrapf;
using std::chrono::milliseconds;

std::string_view ToString(ConnectionState state) {
  switch (state) {
    case ConnectionState::Disconnected:
      return "disconnected";
    case ConnectionState::Connecting:
      return "connecting";
    case ConnectionState::Connected:
      return "connected";
    case ConnectionState::Reconnecting:
      return "reconnecting";
  }
  return "unknown";
}

namespace {

constexpr size_t kSessionNonceLength = 32;

// A blocking caller waits here for the network thread's answer.
struct SyncCall {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<common::Error> error;

  // Request side, read on the network thread.
  std::span<const uint8_t> request;
  milliseconds timeout{0};
  bool needsSession = true;
  std::shared_ptr<Connection> target;  // a connection of its own (endpoint discovery)
  Bytes* response = nullptr;           // receives the response body
  uint64_t generation = 0;             // of the connection that carried it

  void Complete(std::optional<common::Error> e) {
    // Notifying under the lock keeps the waiter (and this object) alive until we are done.
    std::lock_guard lock(mu);
    error = std::move(e);
    done = true;
    cv.notify_one();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done; });
  }
};

// What a request needs: nothing (discovery, CreateSession), the session's token during set-up of
// a connection, or an active session.
enum class Gate { NoSession, SetUp, Session };

bool SessionGone(StatusCode s) {
  return s == status::BadSessionIdInvalid || s == status::BadSessionClosed ||
         s == status::BadSessionNotActivated;
}

// Failures after which the session or channel, not the request, is at fault.
bool ConnectionLevel(StatusCode s) {
  return SessionGone(s) || s == status::BadServerNotConnected || s == status::BadConnectionClosed ||
         s == status::BadTimeout || s == status::BadSecureChannelClosed ||
         s == status::BadSecureChannelIdInvalid || s == status::BadCommunicationError;
}

common::Error NotConnected() {
  return StatusError(status::BadServerNotConnected, "not connected");
}

}  // namespace

struct SubscriptionRecord {
  struct Item {
    NodeId node;
    uint32_t clientHandle = 0;
    uint32_t monitoredItemId = 0;
  };

  uint64_t key = 0;
  SubscriptionSettings settings;
  DataChangeHandler handler;
  std::vector<Item> items;  // by increasing client handle; fixed after creation
  std::atomic<uint32_t> serverId{0};
  std::atomic<bool> stale{false};
  // Guarded by Impl::mu.
  double revisedIntervalMs = 0;
  uint32_t revisedKeepAlive = 0;
  std::unique_ptr<Delivery> delivery;

  const Item* FindItem(uint32_t clientHandle) const {
    auto it = std::lower_bound(items.begin(), items.end(), clientHandle,
                               [](const Item& i, uint32_t h) { return i.clientHandle < h; });
    return it != items.end() && it->clientHandle == clientHandle ? &*it : nullptr;
  }
};

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl(asio::io_context* external, ClientSettings s)
      : settings(std::move(s)),
        ownIo(external ? nullptr : std::make_unique<asio::io_context>(1)),
        io(external ? *external : *ownIo),
        publishRetry(io),
        publishLimit(std::max<size_t>(1, settings.maxPublishRequests)),
        nextClientHandle(settings.firstClientHandle) {
    if (!settings.random) settings.random = SystemRandom();
    if (settings.sessionName.empty()) settings.sessionName = settings.applicationName;
    if (ownIo) {
      work.emplace(asio::make_work_guard(*ownIo));
      ioThread = std::jthread([this] { ownIo->run(); });
    }
  }

  // ---- declared first, destroyed last: the loop outlives everything bound to it
  ClientSettings settings;
  std::unique_ptr<asio::io_context> ownIo;
  asio::io_context& io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::jthread ioThread;

  // ---- network thread only
  std::shared_ptr<Connection> conn;
  uint64_t connGeneration = 0;
  bool sessionReady = false;
  asio::steady_timer publishRetry;
  size_t publishOutstanding = 0;
  size_t publishLimit;
  std::vector<SubscriptionAcknowledgement> acks;
  Bytes publishTx;

  // ---- guarded by mu
  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::optional<ConnectOptions> options;  // while connecting or connected
  bool active = false;                    // Connect succeeded and Close not yet called
  bool closing = false;
  bool lost = false;                // the connection needs re-establishing
  bool staleSubscriptions = false;  // some subscription needs re-creating
  bool haveSession = false;
  NodeId authToken;
  // The user-token policy of the session's identity, as the server listed it.
  std::string tokenPolicyId;
  std::string tokenSecurityPolicyUri;
  // The server's latest nonce and its certificate, which the client signs (and encrypts the
  // password with) when it activates the session.
  std::string sessionNonce;
  std::string sessionServerCertificate;
  std::map<uint64_t, std::shared_ptr<SubscriptionRecord>> subscriptions;
  std::unordered_map<uint32_t, std::shared_ptr<SubscriptionRecord>> byServerId;

  // One connection set-up or subscription change at a time.
  std::mutex setupMu;
  std::jthread supervisor;

  std::atomic<ConnectionState> state{ConnectionState::Disconnected};
  std::atomic<uint32_t> nextRequestHandle{0};
  std::atomic<uint32_t> nextClientHandle;
  std::atomic<uint64_t> nextSubscriptionKey{0};
  std::atomic<uint64_t> dropped{0};

  // Ends the client's own network thread; queued handlers are dropped with the loop.
  void stopLoop() {
    work.reset();
    if (ownIo) ownIo->stop();
    if (ioThread.joinable()) ioThread.join();
  }

  // ---------------------------------------------------------------- helpers

  bool onNetworkThread() const { return io.get_executor().running_in_this_thread(); }

  template <class F>
  void runOnIo(F&& f) {
    if (onNetworkThread()) {
      f();
      return;
    }
    SyncCall c;
    asio::post(io, [&] {
      f();
      c.Complete(std::nullopt);
    });
    c.Wait();
  }

  void setState(ConnectionState s, const common::Error* cause) {
    state.store(s);
    if (settings.onStateChange) settings.onStateChange(s, cause);
  }

  void reportSubscriptionError(uint32_t subscriptionId, const common::Error& err) {
    if (settings.onSubscriptionError) settings.onSubscriptionError(subscriptionId, err);
  }

  void startCall(SyncCall& c) {
    Connection* target = c.target ? c.target.get() : conn.get();
    if (target == nullptr || !target->IsOpen() || (!c.target && c.needsSession && !sessionReady)) {
      c.Complete(NotConnected());
      return;
    }
    c.generation = connGeneration;
    target->Send(c.request, c.timeout, [&c](Result<Bytes*> r) {
      if (r) {
        std::swap(*c.response, *r.value());
        c.Complete(std::nullopt);
      } else {
        c.Complete(r.error());
      }
    });
  }

  // Buffers of the blocking calls of one thread, kept for their capacity.
  static std::pair<Bytes, Bytes>& callBuffers() {
    thread_local std::pair<Bytes, Bytes> buffers;
    return buffers;
  }

  // Sends `req` and waits for its response.
  template <class Resp, class Req>
  Result<Resp> call(Req& req, Gate gate, std::shared_ptr<Connection> target = nullptr) {
    if (onNetworkThread()) return Errorf("blocking OPC UA call on the network thread");
    auto& [tx, rx] = callBuffers();
    const auto timeout = settings.timings.requestTimeout;
    req.header.timestamp = DateTime::Now();
    req.header.requestHandle = ++nextRequestHandle;
    req.header.timeoutHint = static_cast<uint32_t>(timeout.count());
    if (gate != Gate::NoSession) {
      std::lock_guard lock(mu);
      req.header.authenticationToken = authToken;
    }
    tx.clear();
    Encoder e(tx);
    EncodeMessage(e, req);
    SyncCall c;
    c.request = tx;
    c.timeout = timeout;
    c.needsSession = gate == Gate::Session;
    c.target = std::move(target);
    c.response = &rx;
    asio::post(io, [this, &c] { startCall(c); });
    c.Wait();
    if (c.error) return *c.error;
    auto resp = DecodeResponse<Resp>(rx);
    if (!resp && gate == Gate::Session) {
      // A session the server no longer knows (it timed out there, say) is rebuilt by reconnecting.
      if (auto st = StatusOf(resp.error()); st && SessionGone(*st)) {
        std::weak_ptr<Impl> weak = weak_from_this();
        asio::post(io, [weak, gen = c.generation, err = resp.error()] {
          auto self = weak.lock();
          if (self && self->conn && gen == self->connGeneration) self->conn->Abort(err);
        });
      }
    }
    return resp;
  }

  // ---------------------------------------------------------------- discovery

  Result<std::vector<EndpointDescription>> getEndpoints(const std::string& url) {
    if (onNetworkThread()) return Errorf("blocking OPC UA call on the network thread");
    std::shared_ptr<Connection> temp;
    SyncCall opened;
    asio::post(io, [&] {
      temp = Connection::Create(io, connectionSettings(url, MakeSecurityPolicyNone()), nullptr);
      temp->Open([&opened](Result<void> r) {
        opened.Complete(r ? std::nullopt : std::optional<common::Error>(r.error()));
      });
    });
    opened.Wait();
    Result<GetEndpointsResponse> resp = NotConnected();
    if (!opened.error) {
      GetEndpointsRequest req;
      req.endpointUrl = url;
      resp = call<GetEndpointsResponse>(req, Gate::NoSession, temp);
    }
    asio::post(io, [temp] { temp->Close(); });
    if (opened.error) return *opened.error;
    if (!resp) return resp.error();
    return std::move(resp.value().endpoints);
  }

  ConnectionSettings connectionSettings(const std::string& url,
                                        std::shared_ptr<SecurityPolicy> policy) const {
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

  // ---------------------------------------------------------------- connecting

  Result<void> connect(const ConnectOptions& opts) {
    std::lock_guard setup(setupMu);
    {
      std::lock_guard lock(mu);
      if (active) return Errorf("already connected");
      options = opts;
      closing = false;
      lost = false;
      haveSession = false;
    }
    setState(ConnectionState::Connecting, nullptr);
    auto r = establish();
    if (!r) {
      runOnIo([this] { dropConnection(); });
      {
        std::lock_guard lock(mu);
        options.reset();
        haveSession = false;
      }
      auto err = Wrapf(r.error(), "connecting to {} failed: {}", opts.endpointUrl, r.error());
      setState(ConnectionState::Disconnected, &err);
      return err;
    }
    bool ready = false;
    runOnIo([&] { ready = sessionReady; });
    {
      std::lock_guard lock(mu);
      active = true;
      // Lost again in the moment before it became active: the reconnecting task takes over.
      if (!ready) lost = true;
    }
    supervisor = std::jthread([this](std::stop_token st) { supervise(st); });
    return common::Ok();
  }

  // Opens a new channel and brings the session back: the old one when the server still has it,
  // else a new one with every subscription re-created. Called with setupMu held.
  Result<void> establish() {
    ConnectOptions opts;
    bool reuse;
    {
      std::lock_guard lock(mu);
      if (closing || !options) return Errorf("client is closing");
      opts = *options;
      reuse = haveSession;
    }
    const PolicyCredentials credentials{opts.clientCertificate.certificate,
                                        opts.clientCertificate.privateKey, opts.serverCertificate};
    GW_TRY(policy, MakeSecurityPolicy(opts.securityPolicyUri, opts.securityMode, credentials));
    GW_TRYV(openChannel(opts.endpointUrl, policy));
    if (reuse) {
      auto r = activateSession(opts, *policy);
      if (r) {
        // Subscriptions a broken-off attempt had not made again yet.
        GW_TRYV(createStale(Gate::SetUp));
        runOnIo([this] { sessionUp(false); });
        return common::Ok();
      }
      auto st = StatusOf(r.error());
      if (!st || !SessionGone(*st)) return r.error();
      // The server lost the session (it restarted, or the session timed out): start anew.
    }
    GW_TRYV(createSession(opts, *policy));
    GW_TRYV(activateSession(opts, *policy));
    GW_TRYV(recreateSubscriptions());
    runOnIo([this] { sessionUp(true); });
    return common::Ok();
  }

  Result<void> openChannel(const std::string& url, std::shared_ptr<SecurityPolicy> policy) {
    SyncCall c;
    std::weak_ptr<Impl> weak = weak_from_this();
    asio::post(io, [&] {
      dropConnection();
      const uint64_t gen = ++connGeneration;
      conn = Connection::Create(io, connectionSettings(url, policy),
                                [weak, gen](const common::Error& err) {
                                  if (auto self = weak.lock()) self->onConnectionLost(gen, err);
                                });
      conn->Open([&c](Result<void> r) {
        c.Complete(r ? std::nullopt : std::optional<common::Error>(r.error()));
      });
    });
    c.Wait();
    if (c.error) return *c.error;
    return common::Ok();
  }

  // Network thread: closes the current connection, if any.
  void dropConnection() {
    sessionReady = false;
    publishRetry.cancel();
    publishOutstanding = 0;
    if (conn) {
      ++connGeneration;
      conn->Close();
      conn.reset();
    }
  }

  Result<void> createSession(const ConnectOptions& opts, const SecurityPolicy& policy) {
    const bool secured = !policy.SignatureAlgorithm().empty();
    CreateSessionRequest req;
    req.clientDescription.applicationUri = settings.applicationUri;
    req.clientDescription.productUri = settings.productUri;
    req.clientDescription.applicationName.text = settings.applicationName;
    req.clientDescription.applicationType = ApplicationType::Client;
    req.endpointUrl = opts.endpointUrl;
    req.sessionName = settings.sessionName;
    req.clientNonce.data.assign(kSessionNonceLength, '\0');
    settings.random(std::span<uint8_t>(reinterpret_cast<uint8_t*>(req.clientNonce.data.data()),
                                       req.clientNonce.data.size()));
    if (secured) {
      req.clientCertificate.data = policy.LocalCertificate();
      // Servers check that the application URI is the one the certificate names.
      auto uri = CertificateApplicationUri(req.clientCertificate);
      if (uri && !uri.value().empty()) req.clientDescription.applicationUri = uri.value();
    }
    req.requestedSessionTimeout = static_cast<double>(settings.sessionTimeout.count());
    req.maxResponseMessageSize = settings.limits.maxMessageSize;
    auto resp = call<CreateSessionResponse>(req, Gate::NoSession);
    if (!resp) return Wrapf(resp.error(), "creating the session failed: {}", resp.error());
    auto& s = resp.value();
    if (secured) {
      if (auto ok = checkServerProof(policy, req, s); !ok) {
        return Wrapf(ok.error(), "creating the session failed: {}", ok.error());
      }
    }
    const auto type = std::holds_alternative<UserNameIdentity>(opts.identity)
                          ? UserTokenType::UserName
                          : UserTokenType::Anonymous;
    std::string policyId, policyUri;
    if (const auto* user = std::get_if<UserNameIdentity>(&opts.identity);
        user && !user->policyId.empty()) {
      policyId = user->policyId;
      policyUri = user->securityPolicyUri;
    } else if (const auto* token = findTokenPolicy(s.serverEndpoints, opts, type)) {
      policyId = token->policyId;
      policyUri = token->securityPolicyUri;
    } else if (type == UserTokenType::Anonymous && s.serverEndpoints.empty()) {
      policyId = "anonymous";
    } else {
      return Errorf("the server offers no {} identity",
                    type == UserTokenType::Anonymous ? "anonymous" : "user-name");
    }
    std::lock_guard lock(mu);
    authToken = s.authenticationToken;
    tokenPolicyId = std::move(policyId);
    tokenSecurityPolicyUri = std::move(policyUri);
    sessionNonce = s.serverNonce.data;
    sessionServerCertificate =
        s.serverCertificate.data.empty() ? opts.serverCertificate.data : s.serverCertificate.data;
    haveSession = true;
    return common::Ok();
  }

  // The server shows that it holds the key of the certificate the channel was opened with: it
  // signs our certificate and nonce with it.
  static Result<void> checkServerProof(const SecurityPolicy& policy,
                                       const CreateSessionRequest& req,
                                       const CreateSessionResponse& s) {
    if (s.serverNonce.data.size() < kSessionNonceLength) {
      return StatusError(
          status::BadNonceInvalid,
          fmt::format("server nonce of {} bytes is too short", s.serverNonce.data.size()));
    }
    if (!s.serverCertificate.data.empty()) {
      auto cert = Certificate::FromDer(s.serverCertificate.data);
      if (!cert || cert.value().Der() != policy.RemoteCertificate().Der()) {
        return StatusError(status::BadCertificateInvalid,
                           "the session's server certificate is not the channel's");
      }
    }
    std::string signedData = req.clientCertificate.data + req.clientNonce.data;
    return policy.VerifyRemote(AsBytes(signedData), s.serverSignature.algorithm,
                               s.serverSignature.signature.data);
  }

  // The first token policy of `type` on the server's endpoint with our policy and mode, else on
  // any endpoint.
  static const UserTokenPolicy* findTokenPolicy(const std::vector<EndpointDescription>& endpoints,
                                                const ConnectOptions& opts, UserTokenType type) {
    const UserTokenPolicy* any = nullptr;
    for (const auto& ep : endpoints) {
      const bool matches =
          ep.securityPolicyUri == opts.securityPolicyUri && ep.securityMode == opts.securityMode;
      for (const auto& token : ep.userIdentityTokens) {
        if (token.tokenType != type) continue;
        if (matches) return &token;
        if (any == nullptr) any = &token;
      }
    }
    return any;
  }

  Result<void> activateSession(const ConnectOptions& opts, const SecurityPolicy& policy) {
    ActivateSessionRequest req;
    std::string nonce, serverCertificate, policyId, policyUri;
    {
      std::lock_guard lock(mu);
      nonce = sessionNonce;
      serverCertificate = sessionServerCertificate;
      policyId = tokenPolicyId;
      policyUri = tokenSecurityPolicyUri;
    }
    const bool secured = !policy.SignatureAlgorithm().empty();
    if (secured) {
      // Proof that we hold the key of the certificate the session was created with.
      const std::string signedData = serverCertificate + nonce;
      GW_TRY(signature, policy.SignLocal(AsBytes(signedData)));
      req.clientSignature.algorithm = std::string(policy.SignatureAlgorithm());
      req.clientSignature.signature.data = std::move(signature);
    }
    if (const auto* user = std::get_if<UserNameIdentity>(&opts.identity)) {
      GW_TRY(token, userToken(opts, *user, policy, policyId, policyUri, serverCertificate, nonce));
      req.userIdentityToken = ToExtensionObject(token);
    } else {
      AnonymousIdentityToken token;
      token.policyId = policyId;
      if (const auto* a = std::get_if<AnonymousIdentity>(&opts.identity);
          a && !a->policyId.empty()) {
        token.policyId = a->policyId;
      }
      req.userIdentityToken = ToExtensionObject(token);
    }
    req.localeIds = settings.locales;
    auto resp = call<ActivateSessionResponse>(req, Gate::SetUp);
    if (!resp) {
      const auto* user = std::get_if<UserNameIdentity>(&opts.identity);
      const auto st = StatusOf(resp.error());
      if (user && st &&
          (*st == status::BadUserAccessDenied || *st == status::BadIdentityTokenRejected ||
           *st == status::BadIdentityTokenInvalid)) {
        return Wrapf(resp.error(),
                     "activating the session failed: the server refused user \"{}\": {}",
                     user->userName, resp.error());
      }
      return Wrapf(resp.error(), "activating the session failed: {}", resp.error());
    }
    const auto& next = resp.value().serverNonce.data;
    if (secured && next.size() < kSessionNonceLength) {
      return StatusError(status::BadNonceInvalid,
                         fmt::format("activating the session failed: server nonce of {} bytes "
                                     "is too short",
                                     next.size()));
    }
    if (!next.empty()) {
      std::lock_guard lock(mu);
      sessionNonce = next;
    }
    return common::Ok();
  }

  // The user-name token with the password protected as the token's policy says.
  static Result<UserNameIdentityToken> userToken(
      const ConnectOptions& opts, const UserNameIdentity& user, const SecurityPolicy& policy,
      const std::string& policyId, const std::string& policyUri,
      const std::string& serverCertificate, const std::string& nonce) {
    const std::string uri = policyUri.empty() ? opts.securityPolicyUri : policyUri;
    if (uri == kSecurityPolicyNoneUri && opts.securityMode != MessageSecurityMode::SignAndEncrypt) {
      // A password must not cross an unencrypted channel.
      return Errorf(
          "user-name identity needs an encrypting security policy for the channel or the "
          "user token; the server's user-token policy \"{}\" and the channel leave the password "
          "in clear",
          policyId);
    }
    Certificate server = policy.RemoteCertificate();
    if (!server && uri != kSecurityPolicyNoneUri) {
      auto parsed = Certificate::FromDer(serverCertificate);
      if (!parsed) return Wrapf(parsed.error(), "the server certificate: {}", parsed.error());
      server = std::move(parsed).value();
    }
    GW_TRY(secret, ProtectUserSecret(uri, server, user.password, nonce));
    UserNameIdentityToken token;
    token.policyId = policyId;
    token.userName = user.userName;
    token.password.data = std::move(secret.data);
    token.encryptionAlgorithm = std::move(secret.encryptionAlgorithm);
    return token;
  }

  // Network thread: the session is usable again. The state changes here, in order with the
  // loss of the connection, which is also reported on this thread.
  void sessionUp(bool newSession) {
    sessionReady = conn && conn->IsOpen();
    if (newSession) acks.clear();
    publishOutstanding = 0;
    publishLimit = std::max<size_t>(1, settings.maxPublishRequests);
    if (sessionReady) setState(ConnectionState::Connected, nullptr);
    pumpPublish();
  }

  // Network thread: the channel of generation `gen` failed.
  void onConnectionLost(uint64_t gen, const common::Error& err) {
    if (gen != connGeneration) return;
    sessionReady = false;
    publishOutstanding = 0;
    publishRetry.cancel();
    bool reconnect;
    {
      std::lock_guard lock(mu);
      reconnect = active && !closing;
      if (reconnect) lost = true;
    }
    if (!reconnect) return;
    cv.notify_all();
    setState(ConnectionState::Reconnecting, &err);
  }

  // The reconnecting task: re-establishes lost connections and re-creates lost subscriptions.
  void supervise(std::stop_token stop) {
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      if (!cv.wait(lock, stop, [this] { return closing || lost || staleSubscriptions; })) return;
      if (closing) return;
      if (lost) {
        lock.unlock();
        reconnect(stop);
        lock.lock();
        continue;
      }
      staleSubscriptions = false;
      lock.unlock();
      {
        std::lock_guard setup(setupMu);
        // A lost connection brings the reconnection, which tries again.
        (void)createStale(Gate::Session);
      }
      lock.lock();
    }
  }

  void reconnect(std::stop_token stop) {
    for (bool first = true;; first = false) {
      if (!first) {
        std::unique_lock lock(mu);
        // Woken early only to stop.
        cv.wait_for(lock, stop, settings.timings.reconnectInterval, [this] { return closing; });
        if (closing || stop.stop_requested()) return;
      }
      std::lock_guard setup(setupMu);
      {
        std::lock_guard lock(mu);
        if (closing || stop.stop_requested()) return;
        // A loss of the connection made below sets it again.
        lost = false;
      }
      auto r = establish();
      if (r) return;
      runOnIo([this] { dropConnection(); });
      setState(ConnectionState::Reconnecting, &r.error());
    }
  }

  // ---------------------------------------------------------------- subscriptions

  Result<void> createOnServer(SubscriptionRecord& rec, Gate gate) {
    CreateSubscriptionRequest sreq;
    sreq.requestedPublishingInterval = static_cast<double>(rec.settings.publishingInterval.count());
    sreq.requestedLifetimeCount = rec.settings.lifetimeCount;
    sreq.requestedMaxKeepAliveCount = rec.settings.maxKeepAliveCount;
    sreq.maxNotificationsPerPublish = rec.settings.maxNotificationsPerPublish;
    sreq.publishingEnabled = true;
    sreq.priority = rec.settings.priority;
    auto sresp = call<CreateSubscriptionResponse>(sreq, gate);
    if (!sresp) return Wrapf(sresp.error(), "creating a subscription failed: {}", sresp.error());
    const uint32_t sid = sresp.value().subscriptionId;
    {
      // Registered before its items exist, so that no notification finds it missing.
      std::lock_guard lock(mu);
      if (uint32_t old = rec.serverId.load(); old != 0) byServerId.erase(old);
      rec.serverId = sid;
      rec.revisedIntervalMs = sresp.value().revisedPublishingInterval;
      rec.revisedKeepAlive = sresp.value().revisedMaxKeepAliveCount;
      byServerId[sid] = subscriptions.at(rec.key);
    }
    CreateMonitoredItemsRequest mreq;
    mreq.subscriptionId = sid;
    mreq.timestampsToReturn = rec.settings.timestamps;
    for (const auto& item : rec.items) {
      MonitoredItemCreateRequest m;
      m.itemToMonitor.nodeId = item.node;
      m.itemToMonitor.attributeId = kAttributeValue;
      m.monitoringMode = MonitoringMode::Reporting;
      m.requestedParameters.clientHandle = item.clientHandle;
      m.requestedParameters.samplingInterval = rec.settings.samplingIntervalMs;
      m.requestedParameters.queueSize = rec.settings.queueSize;
      m.requestedParameters.discardOldest = rec.settings.discardOldest;
      mreq.itemsToCreate.push_back(std::move(m));
    }
    auto mresp = call<CreateMonitoredItemsResponse>(mreq, gate);
    if (!mresp) return Wrapf(mresp.error(), "creating monitored items failed: {}", mresp.error());
    std::optional<common::Error> failed;
    if (mresp.value().results.size() != rec.items.size()) {
      failed = StatusError(status::BadUnexpectedError, "monitored item results do not match");
    }
    for (size_t i = 0; !failed && i < rec.items.size(); ++i) {
      const auto& res = mresp.value().results[i];
      if (res.statusCode.IsBad()) {
        failed = StatusError(res.statusCode,
                             fmt::format("monitoring {} failed", rec.items[i].node.ToString()));
      } else {
        rec.items[i].monitoredItemId = res.monitoredItemId;
      }
    }
    if (failed) {
      // No half-made subscription stays behind at the server.
      {
        std::lock_guard lock(mu);
        byServerId.erase(sid);
        rec.serverId = 0;
      }
      DeleteSubscriptionsRequest dreq;
      dreq.subscriptionIds = {sid};
      (void)call<DeleteSubscriptionsResponse>(dreq, gate);
      return *failed;
    }
    rec.stale = false;
    std::weak_ptr<Impl> weak = weak_from_this();
    asio::post(io, [weak] {
      if (auto self = weak.lock()) self->pumpPublish();
    });
    return common::Ok();
  }

  std::vector<std::shared_ptr<SubscriptionRecord>> subscriptionSnapshot() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<SubscriptionRecord>> out;
    for (auto& [key, rec] : subscriptions) out.push_back(rec);
    return out;
  }

  // After a new session: every subscription again, from our own record of it.
  Result<void> recreateSubscriptions() {
    {
      std::lock_guard lock(mu);
      byServerId.clear();
      for (auto& [key, rec] : subscriptions) {
        rec->serverId = 0;
        rec->stale = true;
      }
    }
    return createStale(Gate::SetUp);
  }

  // Makes every subscription marked stale at the server. A failure of the connection ends it;
  // a refusal of one subscription is reported and the others still get their chance.
  Result<void> createStale(Gate gate) {
    for (auto& rec : subscriptionSnapshot()) {
      if (!rec->stale) continue;
      auto r = createOnServer(*rec, gate);
      if (r) continue;
      auto st = StatusOf(r.error());
      if (st && ConnectionLevel(*st)) return r.error();
      reportSubscriptionError(rec->serverId, r.error());
    }
    return common::Ok();
  }

  Result<SubscriptionHandle> subscribe(const std::vector<NodeId>& nodes,
                                       const SubscriptionSettings& s, DataChangeHandler handler) {
    if (nodes.empty()) return Errorf("a subscription needs at least one node");
    if (!handler) return Errorf("a subscription needs a handler");
    std::lock_guard setup(setupMu);
    auto rec = std::make_shared<SubscriptionRecord>();
    rec->key = ++nextSubscriptionKey;
    rec->settings = s;
    rec->handler = std::move(handler);
    for (const auto& n : nodes) {
      rec->items.push_back(SubscriptionRecord::Item{n, nextClientHandle.fetch_add(1), 0});
    }
    {
      std::lock_guard lock(mu);
      if (!active) return NotConnected();
      subscriptions[rec->key] = rec;
    }
    SubscriptionRecord* raw = rec.get();
    rec->delivery = std::make_unique<Delivery>(
        settings.notificationQueueCapacity,
        [raw](DataChange& change) { raw->handler(raw->serverId.load(), change); });
    auto r = createOnServer(*rec, Gate::Session);
    if (!r) {
      removeSubscription(*rec);
      return r.error();
    }
    return SubscriptionHandle{rec->key};
  }

  // Forgets a subscription and deletes it at the server, best effort. setupMu held.
  void removeSubscription(SubscriptionRecord& rec) {
    const uint32_t sid = rec.serverId.load();
    std::shared_ptr<SubscriptionRecord> keep;
    {
      std::lock_guard lock(mu);
      if (sid != 0) byServerId.erase(sid);
      auto it = subscriptions.find(rec.key);
      if (it != subscriptions.end()) {
        keep = it->second;
        subscriptions.erase(it);
      }
    }
    if (sid != 0) {
      DeleteSubscriptionsRequest req;
      req.subscriptionIds = {sid};
      (void)call<DeleteSubscriptionsResponse>(req, Gate::Session);
    }
    if (rec.delivery) rec.delivery->Stop();
  }

  Result<void> unsubscribe(SubscriptionHandle handle) {
    std::lock_guard setup(setupMu);
    std::shared_ptr<SubscriptionRecord> rec;
    {
      std::lock_guard lock(mu);
      auto it = subscriptions.find(handle.key);
      if (it == subscriptions.end()) return Errorf("unknown subscription");
      rec = it->second;
    }
    removeSubscription(*rec);
    return common::Ok();
  }

  // ---------------------------------------------------------------- publishing (network thread)

  void pumpPublish() {
    if (!sessionReady || !conn || !conn->IsOpen()) return;
    size_t count;
    double keepAliveMs = 0;
    {
      std::lock_guard lock(mu);
      count = byServerId.size();
      for (const auto& [sid, rec] : byServerId) {
        keepAliveMs = std::max(keepAliveMs, rec->revisedIntervalMs * rec->revisedKeepAlive);
      }
    }
    if (count == 0) return;
    const size_t target = std::min(publishLimit, count + 1);
    // A request waits at the server for at most one keep-alive per request queued before it.
    const auto timeout =
        settings.timings.requestTimeout +
        milliseconds(static_cast<int64_t>(keepAliveMs * static_cast<double>(target)));
    while (publishOutstanding < target) sendPublish(timeout);
  }

  void sendPublish(milliseconds timeout) {
    PublishRequest req;
    {
      std::lock_guard lock(mu);
      req.header.authenticationToken = authToken;
    }
    req.header.timestamp = DateTime::Now();
    req.header.requestHandle = ++nextRequestHandle;
    req.header.timeoutHint = static_cast<uint32_t>(timeout.count());
    req.subscriptionAcknowledgements.swap(acks);
    publishTx.clear();
    Encoder e(publishTx);
    EncodeMessage(e, req);
    ++publishOutstanding;
    std::weak_ptr<Impl> weak = weak_from_this();
    conn->Send(publishTx, timeout,
               [weak, gen = connGeneration,
                sent = std::move(req.subscriptionAcknowledgements)](Result<Bytes*> r) mutable {
                 if (auto self = weak.lock()) self->onPublish(gen, std::move(r), std::move(sent));
               });
  }

  void onPublish(uint64_t gen, Result<Bytes*> r, std::vector<SubscriptionAcknowledgement> sent) {
    if (gen != connGeneration) return;
    if (publishOutstanding > 0) --publishOutstanding;
    if (!r) {
      // Unanswered acknowledgements go with the next request.
      acks.insert(acks.end(), sent.begin(), sent.end());
      if (StatusOf(r.error()) == status::BadTimeout) pumpPublish();
      return;
    }
    auto resp = DecodeResponse<PublishResponse>(*r.value());
    if (!resp) {
      onPublishFailure(resp.error());
      return;
    }
    auto& p = resp.value();
    if (!p.notificationMessage.notificationData.empty()) {
      acks.push_back({p.subscriptionId, p.notificationMessage.sequenceNumber});
    }
    dispatch(p);
    pumpPublish();
  }

  void onPublishFailure(const common::Error& err) {
    const auto st = StatusOf(err).value_or(status::BadUnexpectedError);
    if (st == status::BadTimeout || st == status::BadRequestTimeout) {
      pumpPublish();
    } else if (st == status::BadTooManyPublishRequests) {
      publishLimit = std::max<size_t>(1, publishOutstanding);
    } else if (st == status::BadNoSubscription) {
      // The server has none of ours (they expired while we were away): re-create them.
      bool any = false;
      {
        std::lock_guard lock(mu);
        for (auto& [key, rec] : subscriptions) {
          rec->stale = true;
          any = true;
        }
        if (any) staleSubscriptions = true;
      }
      if (any) cv.notify_all();
    } else if (SessionGone(st)) {
      if (conn) conn->Abort(err);
    } else {
      reportSubscriptionError(0, Wrapf(err, "publishing failed: {}", err));
      publishRetry.expires_after(std::chrono::seconds(1));
      std::weak_ptr<Impl> weak = weak_from_this();
      publishRetry.async_wait([weak](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->pumpPublish();
      });
    }
  }

  void dispatch(PublishResponse& p) {
    std::shared_ptr<SubscriptionRecord> rec;
    {
      std::lock_guard lock(mu);
      auto it = byServerId.find(p.subscriptionId);
      if (it != byServerId.end()) rec = it->second;
    }
    if (!rec) return;
    for (const auto& data : p.notificationMessage.notificationData) {
      if (data.typeId == NodeId(0, ids::DataChangeNotification)) {
        auto dcn = FromExtensionObject<DataChangeNotification>(data);
        if (!dcn) {
          reportSubscriptionError(p.subscriptionId,
                                  StatusError(status::BadDecodingError, "undecodable data change"));
          continue;
        }
        for (auto& n : dcn->monitoredItems) deliver(*rec, p.subscriptionId, n);
      } else if (data.typeId == NodeId(0, ids::StatusChangeNotification)) {
        auto sc = FromExtensionObject<StatusChangeNotification>(data);
        if (!sc) continue;
        reportSubscriptionError(p.subscriptionId,
                                StatusError(sc->status, "subscription status changed"));
        if (sc->status == status::BadTimeout) {
          // The server ended the subscription; build it again.
          rec->stale = true;
          {
            std::lock_guard lock(mu);
            staleSubscriptions = true;
          }
          cv.notify_all();
        }
      }
    }
  }

  void deliver(SubscriptionRecord& rec, uint32_t subscriptionId, MonitoredItemNotification& n) {
    DataChange change;
    if (const auto* item = rec.FindItem(n.clientHandle)) {
      change.node = item->node;
      change.value = std::move(n.value);
    } else {
      change.error = Errorf("notification for unknown client handle {}", n.clientHandle);
    }
    if (rec.delivery->Push(std::move(change))) return;
    const uint64_t total = ++dropped;
    reportSubscriptionError(
        subscriptionId, Errorf("slow consumer: notification dropped ({} dropped in all)", total));
  }

  // ---------------------------------------------------------------- closing

  void close() {
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    cv.notify_all();
    // Cut short a reconnection attempt that is under way.
    runOnIo([this] {
      if (conn && !sessionReady) conn->Abort(StatusError(status::BadConnectionClosed, "closing"));
    });
    if (supervisor.joinable()) {
      supervisor.request_stop();
      supervisor.join();
    }
    std::lock_guard setup(setupMu);
    bool ready = false;
    runOnIo([&] { ready = sessionReady; });
    if (ready) {
      CloseSessionRequest req;
      req.deleteSubscriptions = true;
      (void)call<CloseSessionResponse>(req, Gate::Session);
    }
    runOnIo([this] {
      dropConnection();
      acks.clear();
    });
    std::map<uint64_t, std::shared_ptr<SubscriptionRecord>> subs;
    bool wasActive;
    {
      std::lock_guard lock(mu);
      subs.swap(subscriptions);
      byServerId.clear();
      wasActive = active;
      active = false;
      closing = false;
      lost = false;
      staleSubscriptions = false;
      haveSession = false;
      options.reset();
    }
    for (auto& [key, rec] : subs) rec->delivery->Stop();
    if (wasActive) setState(ConnectionState::Disconnected, nullptr);
  }
};

// -------------------------------------------------------------------- Client

Client::Client(ClientSettings settings)
    : impl_(std::make_shared<Impl>(nullptr, std::move(settings))) {}

Client::Client(asio::io_context& io, ClientSettings settings)
    : impl_(std::make_shared<Impl>(&io, std::move(settings))) {}

Client::~Client() {
  Close();
  // Before the last reference goes, so that the network thread never ends up destroying (and
  // joining) itself.
  impl_->stopLoop();
}

Result<std::vector<EndpointDescription>> Client::GetEndpoints(const std::string& url) {
  auto r = impl_->getEndpoints(url);
  if (!r) return Wrapf(r.error(), "getting the endpoints of {} failed: {}", url, r.error());
  return r;
}

Result<void> Client::Connect(const ConnectOptions& options) {
  return impl_->connect(options);
}

Result<DataValue> Client::Read(const NodeId& node) {
  ReadRequest req;
  req.maxAge = 0;
  req.timestampsToReturn = TimestampsToReturn::Both;
  req.nodesToRead.push_back(ReadValueId{node, kAttributeValue, {}, {}});
  GW_TRY(resp, impl_->call<ReadResponse>(req, Gate::Session));
  if (resp.results.empty()) {
    return StatusError(status::BadUnexpectedError,
                       fmt::format("the server returned no value for {}", node.ToString()));
  }
  return std::move(resp.results.front());
}

Result<StatusCode> Client::Write(const NodeId& node, const Variant& value) {
  WriteRequest req;
  WriteValue wv;
  wv.nodeId = node;
  wv.attributeId = kAttributeValue;
  wv.value.value = value;
  req.nodesToWrite.push_back(std::move(wv));
  GW_TRY(resp, impl_->call<WriteResponse>(req, Gate::Session));
  if (resp.results.empty()) {
    return StatusError(status::BadUnexpectedError,
                       fmt::format("the server returned no status for {}", node.ToString()));
  }
  return resp.results.front();
}

Result<SubscriptionHandle> Client::Subscribe(const std::vector<NodeId>& nodes,
                                             const SubscriptionSettings& settings,
                                             DataChangeHandler handler) {
  return impl_->subscribe(nodes, settings, std::move(handler));
}

Result<void> Client::Unsubscribe(SubscriptionHandle handle) {
  return impl_->unsubscribe(handle);
}

void Client::Close() {
  impl_->close();
}

ConnectionState Client::State() const {
  return impl_->state.load();
}

uint64_t Client::DroppedNotifications() const {
  return impl_->dropped.load();
}

}  // namespace opcua
