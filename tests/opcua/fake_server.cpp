/*
 * Runs an in-process OPC UA server on a loopback port for tests, with a single background thread
 * driving all its sockets. Incoming bytes go from readMore through onMessage, which strips the
 * plain or secured framing, to handleRequest, which picks the service; answers return through
 * respond and write. Sessions, subscriptions, values and counters belong to the server and not to
 * a connection, so they outlive a dropped socket. Publish requests are parked until a test
 * supplies data or ends the subscriptions. The test-facing setters and getters pass their work
 * through Run.
 */
#include "fake_server.hpp"

#include <boost/asio/write.hpp>
#include <cstring>

#include "opcua/status_codes.hpp"

namespace opcua::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// State of one TCP connection. Pending asio handlers hold it by shared_ptr, so it can outlive its
// entry in conns_; the open flag tells those handlers to stop.
struct FakeServer::Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  // 131072 bytes, which is also the largest message size readMore passes to NextMessageSize.
  Bytes rx = Bytes(1 << 17);
  size_t rxEnd = 0;
  // Null until the first OPN message; respond drops answers while it is null.
  std::unique_ptr<ChannelCodec> codec;
  std::shared_ptr<SecurityPolicy> policy;  // set on a secured channel
  // Raised on each OPN, so the first open gets token 1 and the first renewal token 2.
  uint32_t tokenId = 0;
  // The front element is the buffer being sent. It must stay in place until its write completes.
  std::deque<Bytes> tx;
  bool open = true;
};

namespace {
// Reads little-endian, so bytes 01 02 00 00 give 513. The caller must make sure that four bytes
// exist from at onwards.
uint32_t U32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
}  // namespace

// Port 0 lets the system pick a free port, so several servers can run side by side; EndpointUrl
// reads the chosen port back.
FakeServer::FakeServer(ClientCertificate certificate)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      certificate_(std::move(certificate)) {
  // The first accept is queued before the thread starts, because io_.run() returns at once when it
  // has no work.
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

FakeServer::~FakeServer() {
  // Sockets are closed before the loop is stopped, and the thread is joined before the members its
  // handlers use are destroyed.
  Run([this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& c : conns_) c->socket.close(ec);
    conns_.clear();
    heldPublishes_.clear();
  });
  io_.stop();
  thread_.join();
}

std::string FakeServer::EndpointUrl() const {
  return "opc.tcp://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/fake";
}

void FakeServer::accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket s) {
    // An error, such as the acceptor being closed, ends the accept loop because no new accept is
    // queued.
    if (ec) return;
    // A refused client still completes its TCP connect and then sees the socket close; the
    // listening port itself stays open.
    if (refuse_) {
      boost::system::error_code ignored;
      s.close(ignored);
    } else {
      auto c = std::make_shared<Conn>(std::move(s));
      conns_.push_back(c);
      ++stats_.connections;
      readMore(c);
    }
    accept();
  });
}

// Handles one complete message. HEL and CLO are dealt with here; the rest is reduced to a request
// id and a body for handleRequest.
void FakeServer::onMessage(const std::shared_ptr<Conn>& c, std::span<uint8_t> message) {
  auto h = PeekHeader(message);
  if (h.Is("HEL")) {
    write(c, EncodeAcknowledge(AcknowledgeMessage{0, 65536, 65536, 0, 0}));
    return;
  }
  if (h.Is("CLO")) {
    c->open = false;
    boost::system::error_code ignored;
    c->socket.close(ignored);
    return;
  }
  // Once a policy is set, every later message except HEL and CLO goes through the codec.
  // openSecured is tried only on an OPN that arrives before any codec exists; if it returns false,
  // the message is parsed as plain below.
  if (c->policy || (h.Is("OPN") && !c->codec && openSecured(c, message))) {
    auto r = c->codec->Decode(message);
    if (!r) {
      // A chunk that does not check out ends the channel.
      c->open = false;
      boost::system::error_code ignored;
      c->socket.close(ignored);
      return;
    }
    // A decode that yields no body leaves nothing to answer yet.
    if (!r.value() || !r.value()->body) return;
    const Bytes body = *r.value()->body;
    handleRequest(c, r.value()->requestId, body);
    return;
  }
  // The 8-byte message header and the 4-byte channel id come first. For MSG the token id moves at
  // to 16, so the request id sits at 20, after the sequence number, and the body starts at 24. OPN
  // has three length-prefixed fields in place of the token id, so its offset depends on their
  // lengths.
  size_t at = 12;
  if (h.Is("OPN")) {
    Decoder d(std::span<const uint8_t>(message).subspan(at));
    d.String();
    d.ByteString();
    d.ByteString();
    at += d.Position();
  } else {
    at += 4;  // token id
  }
  const uint32_t requestId = U32(message, at + 4);
  handleRequest(c, requestId, std::span<const uint8_t>(message).subspan(at + 8));
}

template <class T>
void FakeServer::respond(const std::shared_ptr<Conn>& c, uint32_t requestId, const T& response) {
  // Answers for a closed connection are dropped silently, so callers need not check first.
  if (!c->open || !c->codec) return;
  Bytes body, out;
  Encoder e(body);
  EncodeMessage(e, response);
  // The open response has to travel in an OPN message, all other responses in MSG.
  auto type =
      T::kTypeId == ids::OpenSecureChannelResponse ? MessageType::Open : MessageType::Message;
  if (!c->codec->Encode(type, requestId, body, out)) return;
  write(c, std::move(out));
}

// The request id alone ties the fault to its request; the header's requestHandle is not copied.
void FakeServer::respondFault(const std::shared_ptr<Conn>& c, uint32_t requestId, StatusCode code) {
  ServiceFault f;
  f.header.serviceResult = code;
  respond(c, requestId, f);
}

void FakeServer::write(const std::shared_ptr<Conn>& c, Bytes bytes) {
  // While a batch is being collected, bytes are appended to it instead of being sent, so several
  // answers can leave in one write.
  if (batch_ != nullptr) {
    batch_->insert(batch_->end(), bytes.begin(), bytes.end());
    return;
  }
  // Must be read before the push. asio allows only one async_write on a socket at a time, so a
  // write is started only if none is running; otherwise the running one picks up the new bytes
  // when it completes.
  const bool idle = c->tx.empty();
  c->tx.push_back(std::move(bytes));
  if (idle) writeMore(c);
}

void FakeServer::writeMore(const std::shared_ptr<Conn>& c) {
  asio::async_write(c->socket, asio::buffer(c->tx.front()),
                    [this, c](const boost::system::error_code& ec, size_t) {
                      c->tx.pop_front();
                      if (ec) {
                        // After a failed write the remaining queue is useless, and clearing it
                        // ends the chain of writes.
                        c->tx.clear();
                        return;
                      }
                      if (!c->tx.empty()) writeMore(c);
                    });
}

void FakeServer::readMore(const std::shared_ptr<Conn>& c) {
  c->socket.async_read_some(asio::buffer(c->rx.data() + c->rxEnd, c->rx.size() - c->rxEnd),
                            [this, c](const boost::system::error_code& e, size_t n) {
                              if (e || !c->open) {
                                c->open = false;
                                return;
                              }
                              c->rxEnd += n;
                              size_t at = 0;
                              // One read may bring several messages or part of one. With 100 bytes
                              // holding a 60-byte message and the first 40 bytes of the next, the
                              // loop handles the first and stops at 60; the other 40 move to the
                              // front and the next read appends after them.
                              while (c->open) {
                                auto size = NextMessageSize(
                                    std::span<const uint8_t>(c->rx.data() + at, c->rxEnd - at),
                                    c->rx.size());
                                if (!size || !size.value()) break;
                                onMessage(c, std::span<uint8_t>(c->rx.data() + at, *size.value()));
                                at += *size.value();
                              }
                              // memmove, since the source and destination ranges may overlap.
                              std::memmove(c->rx.data(), c->rx.data() + at, c->rxEnd - at);
                              c->rxEnd -= at;
                              if (c->open) readMore(c);
                            });
}

// Prepares the secured channel from the unencrypted start of an OPN message. It only peeks:
// onMessage afterwards hands the same full message to the new codec. False for a server without a
// certificate or for a different policy URI sends the message down the plain path.
bool FakeServer::openSecured(const std::shared_ptr<Conn>& c, std::span<uint8_t> message) {
  if (certificate_.Empty()) return false;
  Decoder d(std::span<const uint8_t>(message).subspan(12));
  const std::string uri = d.String();
  const std::string sender = d.ByteString();
  if (!d.Ok() || uri != kSecurityPolicyBasic256Sha256Uri) return false;
  // The client's policy seen from here: our key, its certificate.
  auto policy = MakeSecurityPolicyBasic256Sha256(
      {certificate_.certificate, certificate_.privateKey, ByteString{sender}});
  if (!policy) return false;
  c->policy = policy.value();
  c->codec = std::make_unique<ChannelCodec>(c->policy, ChunkLimits{});
  return static_cast<bool>(c->codec->Init());
}

// The callers take the length from faults_, so a test can choose how long each kind of nonce is.
std::string FakeServer::nonce(size_t n) const {
  std::string out(n, '\0');
  SystemRandom()(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  return out;
}

// Used by both GetEndpoints and CreateSession, so the two answers describe the secured endpoint
// identically.
EndpointDescription FakeServer::securedEndpoint() const {
  EndpointDescription ep;
  ep.endpointUrl = EndpointUrl();
  ep.securityMode = MessageSecurityMode::SignAndEncrypt;
  ep.securityPolicyUri = std::string(kSecurityPolicyBasic256Sha256Uri);
  ep.serverCertificate = certificate_.certificate;
  ep.securityLevel = 3;
  ep.userIdentityTokens = {
      UserTokenPolicy{"secure-user-policy", UserTokenType::UserName, {}, {}, {}},
      UserTokenPolicy{"anon-policy", UserTokenType::Anonymous, {}, {}, {}}};
  return ep;
}

// Checks the client's signature and then its user token. On failure it sets fault and leaves the
// session nonce as it was. The caller must have passed validSession, which guarantees that the
// token holds a uint32_t.
void FakeServer::activateSecured(const ActivateSessionRequest& req, ActivateSessionResponse& resp,
                                 StatusCode& fault) {
  // A reference, because the nonce assigned at the end is the one the next activation must sign.
  auto& keys = sessionKeys_[std::get<uint32_t>(req.header.authenticationToken.id)];
  // The client signs our certificate and the nonce we sent last.
  auto client = Certificate::FromDer(keys.clientCertificate);
  const std::string data = certificate_.certificate.data + keys.nonce;
  if (!client || req.clientSignature.algorithm != kRsaSha256SignatureUri ||
      !RsaSha256Verify(client.value().PublicKey(), AsBytes(data),
                       AsBytes(req.clientSignature.signature.data))) {
    ++stats_.invalidClientSignatures;
    fault = status::BadApplicationSignatureInvalid;
    return;
  }
  ++stats_.validClientSignatures;
  if (auto user = FromExtensionObject<UserNameIdentityToken>(req.userIdentityToken)) {
    stats_.lastUserPolicyId = user->policyId;
    stats_.lastUserName = user->userName;
    stats_.lastPasswordAlgorithm = user->encryptionAlgorithm;
    // Holds the bytes as received. They are replaced by the clear password only after a successful
    // decryption below.
    stats_.lastPassword = user->password.data;
    if (!user->encryptionAlgorithm.empty()) {
      // Length of password and nonce, the password, the nonce.
      std::string plain;
      // The size test comes before the comparison so that plain.size() - keys.nonce.size() cannot
      // wrap.
      if (!RsaOaepDecrypt(certificate_.privateKey.Native(), AsBytes(user->password.data), plain) ||
          plain.size() < 4 + keys.nonce.size() ||
          plain.compare(plain.size() - keys.nonce.size(), keys.nonce.size(), keys.nonce) != 0) {
        fault = status::BadIdentityTokenInvalid;
        return;
      }
      Decoder d(AsBytes(plain));
      const uint32_t length = d.U32();
      // The length prefix counts everything after itself. A 6-byte password with a 32-byte nonce
      // gives 42 bytes in all and a length of 38, from which substr takes 38 - 32 = 6 bytes.
      if (length != plain.size() - 4) {
        fault = status::BadIdentityTokenInvalid;
        return;
      }
      stats_.lastPassword = plain.substr(4, length - keys.nonce.size());
    }
  }
  keys.nonce = nonce(faults_.sessionNonceLength);
  resp.serverNonce.data = keys.nonce;
}

// Takes effect at the next channel open, session creation or activation; nonces and tokens already
// issued keep their values.
void FakeServer::SetSecureFaults(const SecureFaults& faults) {
  Run([this, faults] { faults_ = faults; });
}

// Tokens are issued as numeric ids in namespace 1. The type is tested before std::get, which would
// throw on any other kind of id.
bool FakeServer::validSession(const RequestHeader& h) const {
  return h.authenticationToken.ns == 1 && h.authenticationToken.Type() == IdType::Numeric &&
         sessions_.count(std::get<uint32_t>(h.authenticationToken.id)) != 0;
}

// Works in two stages. The first switch serves requests that are allowed without a session;
// anything else must name a known session before the second switch runs.
void FakeServer::handleRequest(const std::shared_ptr<Conn>& c, uint32_t requestId,
                               std::span<const uint8_t> body) {
  auto type = PeekMessageType(body);
  if (!type) return;
  switch (type.value()) {
    case ids::OpenSecureChannelRequest: {
      auto req = DecodeRequest<OpenSecureChannelRequest>(body).value();
      ++stats_.opens;
      auto policy = c->policy ? c->policy : MakeSecurityPolicyNone();
      // A renewal finds the codec already there and reuses it, so the channel id stays the same
      // and only the token changes.
      if (!c->codec) {
        c->codec = std::make_unique<ChannelCodec>(policy, ChunkLimits{});
        (void)c->codec->Init();
      }
      if (c->codec->ChannelId() == 0) c->codec->SetChannelId(nextChannel_++);
      OpenSecureChannelResponse resp;
      resp.header.requestHandle = req.header.requestHandle;
      resp.securityToken.channelId = c->codec->ChannelId();
      resp.securityToken.tokenId = ++c->tokenId;
      // Zero means no override: the client gets the lifetime it asked for.
      resp.securityToken.revisedLifetime =
          faults_.tokenLifetimeMs != 0 ? faults_.tokenLifetimeMs : req.requestedLifetime;
      resp.serverNonce.data =
          nonce(c->policy ? faults_.channelNonceLength : faults_.noneChannelNonceLength);
      // The server's keys are the client's receiving keys: the nonces swap their roles.
      auto keys = policy->SymmetricKeys(resp.serverNonce.data, req.clientNonce.data);
      // The answer is encoded before the new token is installed, so the new keys play no part in
      // the message that announces them.
      respond(c, requestId, resp);
      if (keys) c->codec->InstallToken(c->tokenId, std::move(keys).value());
      return;
    }
    case ids::CreateSessionRequest: {
      auto req = DecodeRequest<CreateSessionRequest>(body).value();
      ++stats_.createSession;
      const uint32_t token = nextToken_++;
      sessions_.insert(token);
      CreateSessionResponse resp;
      resp.header.requestHandle = req.header.requestHandle;
      // The offset keeps the public session id apart from the authentication token: token 5 goes
      // with session id 100005.
      resp.sessionId = NodeId(1, token + 100000);
      resp.authenticationToken = NodeId(1, token);
      resp.revisedSessionTimeout = req.requestedSessionTimeout;
      EndpointDescription ep;
      ep.endpointUrl = EndpointUrl();
      ep.securityMode = MessageSecurityMode::None;
      ep.securityPolicyUri = std::string(kSecurityPolicyNoneUri);
      ep.userIdentityTokens = {
          UserTokenPolicy{"user-policy", UserTokenType::UserName, {}, {}, {}},
          UserTokenPolicy{"anon-policy", UserTokenType::Anonymous, {}, {}, {}}};
      resp.serverEndpoints = {ep};
      if (c->policy) {
        resp.serverEndpoints.push_back(securedEndpoint());
        stats_.lastApplicationUri = req.clientDescription.applicationUri;
        resp.serverNonce.data = nonce(faults_.sessionNonceLength);
        resp.serverCertificate = certificate_.certificate;
        // The server proves that it holds its key by signing the client's certificate followed by
        // the client's nonce.
        const std::string data = req.clientCertificate.data + req.clientNonce.data;
        auto sig = RsaSha256Sign(certificate_.privateKey.Native(), AsBytes(data)).value();
        // Flipping a single bit is enough to make the client's verification fail while the length
        // stays right.
        if (faults_.breakSessionSignature) sig[10] ^= 1;
        resp.serverSignature = {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
                                ByteString{sig}};
        // activateSecured needs the certificate to verify the client's signature and the nonce as
        // part of the signed data.
        sessionKeys_[token] = {req.clientCertificate.data, resp.serverNonce.data};
      }
      respond(c, requestId, resp);
      return;
    }
    case ids::ActivateSessionRequest: {
      auto req = DecodeRequest<ActivateSessionRequest>(body).value();
      if (!validSession(req.header)) {
        ++stats_.activateFailed;
        respondFault(c, requestId, status::BadSessionIdInvalid);
        return;
      }
      // Counts every activation of a known session, including those that activateSecured then
      // rejects.
      ++stats_.activateSession;
      if (auto anon = FromExtensionObject<AnonymousIdentityToken>(req.userIdentityToken)) {
        stats_.lastAnonymousPolicyId = anon->policyId;
      }
      ActivateSessionResponse resp;
      resp.header.requestHandle = req.header.requestHandle;
      // On a plain channel no signature is checked, and user name tokens are neither checked nor
      // recorded.
      if (c->policy) {
        StatusCode fault;
        activateSecured(req, resp, fault);
        if (fault.IsBad()) {
          respondFault(c, requestId, fault);
          return;
        }
      }
      respond(c, requestId, resp);
      return;
    }
    case ids::GetEndpointsRequest: {
      GetEndpointsResponse resp;
      EndpointDescription ep;
      ep.endpointUrl = EndpointUrl();
      ep.securityMode = MessageSecurityMode::None;
      ep.securityPolicyUri = std::string(kSecurityPolicyNoneUri);
      resp.endpoints = {ep};
      // Offered under the same condition openSecured needs, namely that a certificate is present.
      if (!certificate_.Empty()) resp.endpoints.push_back(securedEndpoint());
      respond(c, requestId, resp);
      return;
    }
    default:
      break;
  }

  // Everything else needs a session.
  Decoder d(body);
  // The type id and request header lead every request body, so the session can be checked before
  // the request type matters. Each case then decodes the whole body again from its start.
  NodeId typeId;
  Decode(d, typeId);
  RequestHeader header;
  Decode(d, header);
  if (!validSession(header)) {
    respondFault(c, requestId, status::BadSessionIdInvalid);
    return;
  }
  switch (type.value()) {
    case ids::ReadRequest: {
      // Silence covers only Read and Write, and only after the session check; other services keep
      // answering.
      if (silent_) {
        ++stats_.unanswered;
        return;
      }
      auto req = DecodeRequest<ReadRequest>(body).value();
      ++stats_.reads;
      ReadResponse resp;
      resp.header.requestHandle = req.header.requestHandle;
      for (const auto& n : req.nodesToRead) {
        DataValue dv;
        auto it = values_.find(n.nodeId.ToString());
        if (it == values_.end()) {
          // An unknown node gives a bad status in its own result and does not fail the request, so
          // results stay in the order of nodesToRead.
          dv.status = status::BadNodeIdUnknown;
        } else {
          dv.value = it->second;
        }
        resp.results.push_back(dv);
      }
      // Puts the pending data change and the read answer into one buffer, with the notification
      // first, so the client can receive both in a single read. The request is cleared before use,
      // so it fires once; without a parked publish request only the read answer is sent.
      if (withNextRead_) {
        Bytes both;
        batch_ = &both;
        auto [sid, items] = std::move(*withNextRead_);
        withNextRead_.reset();
        (void)answerPublish(sid, std::move(items));
        respond(c, requestId, resp);
        // batch_ must be cleared before the write below, which would otherwise append the buffer
        // to itself instead of sending it.
        batch_ = nullptr;
        write(c, std::move(both));
        return;
      }
      respond(c, requestId, resp);
      return;
    }
    case ids::WriteRequest: {
      if (silent_) {
        ++stats_.unanswered;
        return;
      }
      auto req = DecodeRequest<WriteRequest>(body).value();
      WriteResponse resp;
      resp.header.requestHandle = req.header.requestHandle;
      for (const auto& w : req.nodesToWrite) {
        // Stored under the node id's text, the same key that Read and SetValue use.
        if (w.value.value) values_[w.nodeId.ToString()] = *w.value.value;
        resp.results.push_back(StatusCode{});
      }
      respond(c, requestId, resp);
      return;
    }
    case ids::CloseSessionRequest: {
      ++stats_.closeSession;
      // validSession has already confirmed that the id is numeric, so std::get cannot throw here.
      sessions_.erase(std::get<uint32_t>(header.authenticationToken.id));
      CloseSessionResponse resp;
      respond(c, requestId, resp);
      return;
    }
    case ids::CreateSubscriptionRequest: {
      auto req = DecodeRequest<CreateSubscriptionRequest>(body).value();
      ++stats_.createSubscription;
      const uint32_t sid = nextSubscription_++;
      // The empty entry already counts as a subscription, so publish requests are parked even
      // before any item is added.
      subscriptions_[sid] = {};
      CreateSubscriptionResponse resp;
      resp.subscriptionId = sid;
      resp.revisedPublishingInterval = req.requestedPublishingInterval;
      resp.revisedLifetimeCount = req.requestedLifetimeCount;
      resp.revisedMaxKeepAliveCount = req.requestedMaxKeepAliveCount;
      respond(c, requestId, resp);
      return;
    }
    case ids::CreateMonitoredItemsRequest: {
      auto req = DecodeRequest<CreateMonitoredItemsRequest>(body).value();
      ++stats_.createMonitoredItems;
      CreateMonitoredItemsResponse resp;
      uint32_t itemId = 1;
      for (const auto& item : req.itemsToCreate) {
        stats_.clientHandles.push_back(item.requestedParameters.clientHandle);
        subscriptions_[req.subscriptionId].push_back(item.requestedParameters.clientHandle);
        MonitoredItemCreateResult r;
        r.monitoredItemId = itemId++;
        // Only the items in the configured namespace fail; the rest of the request succeeds. Their
        // handles are recorded either way.
        if (item.itemToMonitor.nodeId.ns == missingNamespace_) {
          r.statusCode = status::BadNodeIdUnknown;
        }
        resp.results.push_back(r);
      }
      respond(c, requestId, resp);
      return;
    }
    case ids::DeleteSubscriptionsRequest: {
      auto req = DecodeRequest<DeleteSubscriptionsRequest>(body).value();
      DeleteSubscriptionsResponse resp;
      for (uint32_t sid : req.subscriptionIds) {
        resp.results.push_back(subscriptions_.erase(sid) ? StatusCode{}
                                                         : status::BadSubscriptionIdInvalid);
      }
      respond(c, requestId, resp);
      return;
    }
    case ids::PublishRequest: {
      auto req = DecodeRequest<PublishRequest>(body).value();
      // An acknowledged message leaves kept_ and can no longer be republished. This happens before
      // the subscription check, so it takes effect even when the request ends in a fault.
      for (const auto& a : req.subscriptionAcknowledgements) {
        stats_.acks.push_back(a);
        if (auto it = kept_.find(a.subscriptionId); it != kept_.end()) {
          it->second.erase(a.sequenceNumber);
        }
      }
      if (subscriptions_.empty()) {
        respondFault(c, requestId, status::BadNoSubscription);
        return;
      }
      // No answer is sent now. All requests share the one queue under key 0, so the oldest can
      // carry data for any subscription. The queue holds connections weakly and does not keep them
      // alive.
      heldPublishes_[0].push_back({c, requestId});
      return;
    }
    case ids::RepublishRequest: {
      auto req = DecodeRequest<RepublishRequest>(body).value();
      stats_.republished.push_back(req.retransmitSequenceNumber);
      auto sub = kept_.find(req.subscriptionId);
      // The subscription is checked first, so a client can tell a lost subscription from a message
      // that is merely no longer kept.
      if (subscriptions_.count(req.subscriptionId) == 0) {
        respondFault(c, requestId, status::BadSubscriptionIdInvalid);
        return;
      }
      if (sub == kept_.end() || sub->second.count(req.retransmitSequenceNumber) == 0) {
        respondFault(c, requestId, status::BadMessageNotAvailable);
        return;
      }
      RepublishResponse resp;
      resp.header.requestHandle = req.header.requestHandle;
      // Copied and not removed: the message stays available until it is acknowledged or discarded.
      resp.notificationMessage = sub->second.at(req.retransmitSequenceNumber);
      respond(c, requestId, resp);
      return;
    }
    default:
      respondFault(c, requestId, status::BadServiceUnsupported);
  }
}

FakeServer::Stats FakeServer::GetStats() {
  return Run([this] {
    Stats s = stats_;
    // Counted afresh on each call, because parked requests whose connection has closed stay queued
    // until answerPublish skips them or the queue is cleared.
    s.heldPublishes = 0;
    for (auto& [key, q] : heldPublishes_) {
      for (auto& [weak, id] : q) {
        auto c = weak.lock();
        if (c && c->open) ++s.heldPublishes;
      }
    }
    return s;
  });
}

void FakeServer::SetSilent(bool silent) {
  Run([this, silent] { silent_ = silent; });
}

// Error messages are written directly, without the channel codec, so they reach clients that have
// not opened a channel yet.
void FakeServer::SendError(StatusCode code, const std::string& reason) {
  Run([this, code, reason] {
    for (auto& c : conns_) {
      if (!c->open) continue;
      write(c, EncodeError(ErrorMessage{code, reason}));
    }
  });
}

// Only connections and parked publishes are lost. Sessions, subscriptions and kept messages
// survive, so a client can reconnect and ask for what it missed. refuse_ is set before the sockets
// close, so an immediate reconnect already meets it.
void FakeServer::DropConnections(bool refuse) {
  Run([this, refuse] {
    refuse_ = refuse;
    boost::system::error_code ec;
    for (auto& c : conns_) {
      c->open = false;
      c->socket.shutdown(tcp::socket::shutdown_both, ec);
      c->socket.close(ec);
    }
    conns_.clear();
    heldPublishes_.clear();
  });
}

void FakeServer::Refuse(bool refuse) {
  Run([this, refuse] { refuse_ = refuse; });
}

// Acts like a server restart for the client: tokens, subscriptions and kept messages all become
// unknown. Parked publishes vanish without an answer, unlike in ExpireSubscriptions.
void FakeServer::ForgetSessions() {
  Run([this] {
    sessions_.clear();
    subscriptions_.clear();
    kept_.clear();
    heldPublishes_.clear();
  });
}

// Subscriptions and kept messages remain, so a client that creates a new session can still use
// them.
void FakeServer::ExpireSessions() {
  Run([this] { sessions_.clear(); });
}

void FakeServer::ExpireSubscriptions() {
  Run([this] {
    subscriptions_.clear();
    kept_.clear();
    // Taken out before the map is cleared, so that each waiting client can still be told that its
    // subscription is gone.
    auto held = std::move(heldPublishes_[0]);
    heldPublishes_.clear();
    for (auto& [weak, requestId] : held) {
      if (auto c = weak.lock(); c && c->open) respondFault(c, requestId, status::BadNoSubscription);
    }
  });
}

// Builds the next notification and keeps a copy for Republish, whether or not it is ever sent.
// Each call uses up one of the subscription's sequence numbers.
NotificationMessage FakeServer::dataChangeMessage(
    uint32_t sid, std::vector<std::pair<uint32_t, DataValue>> items) {
  DataChangeNotification dcn;
  for (auto& [handle, value] : items) dcn.monitoredItems.push_back({handle, value});
  NotificationMessage m;
  m.sequenceNumber = ++sequence_[sid];
  m.notificationData = {ToExtensionObject(dcn)};
  kept_[sid][m.sequenceNumber] = m;
  return m;
}

bool FakeServer::PublishDataChange(uint32_t sid,
                                   std::vector<std::pair<uint32_t, DataValue>> items) {
  return Run([&] { return answerPublish(sid, std::move(items)); });
}

void FakeServer::PublishWithNextRead(uint32_t sid,
                                     std::vector<std::pair<uint32_t, DataValue>> items) {
  Run([&] { withNextRead_.emplace(sid, std::move(items)); });
}

// Answers the oldest parked request whose connection is still open, discarding dead ones on the
// way. If none is left it returns false without building a message, so no sequence number is
// spent.
bool FakeServer::answerPublish(uint32_t sid, std::vector<std::pair<uint32_t, DataValue>> items) {
  auto& q = heldPublishes_[0];
  while (!q.empty()) {
    auto [weak, requestId] = q.front();
    q.pop_front();
    auto c = weak.lock();
    if (!c || !c->open) continue;
    PublishResponse resp;
    resp.subscriptionId = sid;
    resp.notificationMessage = dataChangeMessage(sid, std::move(items));
    // The list includes the message being sent, since dataChangeMessage has already kept it.
    for (const auto& [n, m] : kept_[sid]) resp.availableSequenceNumbers.push_back(n);
    respond(c, requestId, resp);
    return true;
  }
  return false;
}

// Creates a gap: after message 1, losing 2 and publishing 3 lets the client see 1 and 3, and 2 can
// still be fetched by Republish.
void FakeServer::LoseDataChange(uint32_t sid, std::vector<std::pair<uint32_t, DataValue>> items) {
  Run([&] { (void)dataChangeMessage(sid, std::move(items)); });
}

// Later republish requests get BadMessageNotAvailable while the subscription itself lives on.
void FakeServer::DiscardKept() {
  Run([this] { kept_.clear(); });
}

size_t FakeServer::SubscriptionCount() {
  return Run([this] { return subscriptions_.size(); });
}

// Ids only grow and the map is ordered, so the last key is the newest subscription still alive; 0
// means there is none.
uint32_t FakeServer::LastSubscriptionId() {
  return Run(
      [this]() -> uint32_t { return subscriptions_.empty() ? 0 : subscriptions_.rbegin()->first; });
}

void FakeServer::SetValue(const NodeId& node, Variant v) {
  Run([this, node, v] { values_[node.ToString()] = v; });
}

// Affects later monitored item requests only; reads and existing items are untouched.
void FakeServer::SetMissingNamespace(uint16_t ns) {
  Run([this, ns] { missingNamespace_ = ns; });
}

}  // namespace opcua::testing
