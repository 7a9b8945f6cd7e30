/*
 * Serves OPC UA binary requests over TCP from one event loop. Bytes read from a socket are cut
 * into chunks, decoded by the connection's codec, sent by message type to one service method and
 * answered through respond() and send(). The order is strict: Hello, then an open channel, then
 * services, and those that take a session also need it activated on the channel the request came
 * by. Sessions own their subscriptions and refer to connections weakly, so either can end first.
 * Publish requests wait in their session until a timer tick, a late message or a scripted call
 * uses one. The handlers share the server's members without locks; the public switches go through
 * Run.
 */
#include "peers/uaserver/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <type_traits>

#include "opcua/security_policy.hpp"
#include "opcua/status_codes.hpp"
#include "opcua/transport.hpp"

namespace uaserver {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace opcua;
namespace status = opcua::status;

namespace {

// Also the size of each connection's receive buffer, so a chunk within the agreed limit fits in it
// whole.
constexpr uint32_t kBufferSize = 65536;         // largest chunk either way
constexpr uint32_t kMaxMessageSize = 4u << 20;  // largest request we reassemble
constexpr size_t kMaxQueuedBytes = 16u << 20;   // unsent responses of one connection
constexpr size_t kSessionNonceLength = 32;      // the least a client's may have
constexpr size_t kMaxSessions = 100;
constexpr size_t kMaxSubscriptions = 100;  // per session
constexpr size_t kMaxHeldPublishes = 16;   // per session
constexpr size_t kMaxKeptMessages = 64;    // per subscription, for Republish
constexpr double kMinPublishingIntervalMs = 5;
constexpr uint32_t kMinTokenLifetimeMs = 1000;
constexpr uint32_t kMaxTokenLifetimeMs = 3600000;
constexpr double kMinSessionTimeoutMs = 10000;
constexpr double kMaxSessionTimeoutMs = 3600000;
constexpr std::string_view kTransportProfile =
    "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

// For log lines and error texts. The results must stay string literals: handle() prints them
// through data(), which needs a terminating zero that a string_view does not promise.
std::string_view serviceName(uint32_t type) {
  switch (type) {
    case ids::OpenSecureChannelRequest:
      return "OpenSecureChannel";
    case ids::GetEndpointsRequest:
      return "GetEndpoints";
    case ids::CreateSessionRequest:
      return "CreateSession";
    case ids::ActivateSessionRequest:
      return "ActivateSession";
    case ids::CloseSessionRequest:
      return "CloseSession";
    case ids::ReadRequest:
      return "Read";
    case ids::WriteRequest:
      return "Write";
    case ids::CreateSubscriptionRequest:
      return "CreateSubscription";
    case ids::CreateMonitoredItemsRequest:
      return "CreateMonitoredItems";
    case ids::DeleteSubscriptionsRequest:
      return "DeleteSubscriptions";
    case ids::PublishRequest:
      return "Publish";
    case ids::RepublishRequest:
      return "Republish";
    default:
      return "unsupported service";
  }
}

// Keeps the status an error carries; `fallback` serves only for errors that have none.
StatusCode statusOr(const common::Error& err, StatusCode fallback) {
  return StatusOf(err).value_or(fallback);
}

}  // namespace

// Shared between the server's list and the handlers of pending socket operations, so its buffers
// outlive close(). A handler may therefore run on a closed connection and has to look at `closed`
// first.
struct Server::Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  Bytes rx = Bytes(kBufferSize);
  // The bytes of rx before this index are received and not yet used up; the next read writes from
  // here on.
  size_t rxEnd = 0;
  bool helloDone = false;
  bool closed = false;
  // Filled in by hello() and handed to the codec when the channel opens, which is why Hello has to
  // come first.
  ChunkLimits limits;
  // Null until the first OpenSecureChannel chunk. Services use it unchecked, because onMessage()
  // lets nothing through to them without a codec and the two are set together.
  std::shared_ptr<SecurityPolicy> policy;
  std::unique_ptr<ChannelCodec> codec;
  // The token issued last. It is raised before use, so the first open gets 1 and the first renewal
  // 2.
  uint32_t tokenId = 0;
  // The response being encoded, reused from one to the next.
  Bytes body, out;
  // Bytes of an asynchronous write under way, and bytes that wait for it.
  Bytes sending, queued;
  // True from the start of an asynchronous write until both `sending` and `queued` are used up.
  // `sending` must not be changed while a write runs, as the socket operation refers to its
  // memory.
  bool writing = false;
  bool corked = false;  // while set, what is sent waits in `queued`
};

// Held by unique_ptr in the session's map, so its address stays the same when the map changes.
// Destroying it cancels the timer.
struct Server::Subscription {
  struct Item {
    uint32_t id = 0;
    uint32_t clientHandle = 0;
    // An index into nodes_ and not a pointer, because setValue() may append a node and so move the
    // elements.
    std::optional<size_t> node;  // none: a scripted item of a node that is not there
    // At least 1, or dataChanged() would look for a value to drop in a queue that has none.
    uint32_t queueSize = 1;
    bool discardOldest = true;
    // False for any monitoring mode other than Reporting; such an item gets an id but queues no
    // values.
    bool reporting = true;
  };
  explicit Subscription(asio::io_context& io) : timer(io) {}
  uint32_t id = 0;
  double intervalMs = 0;
  uint32_t keepAliveCount = 1;
  // Raised by data messages only. A keep-alive shows this number without using it up.
  uint32_t nextSequence = 1;
  // Ticks in a row with nothing to report; back to 0 whenever a message goes out.
  uint32_t idleTicks = 0;
  bool late = false;  // a message was due while no Publish request was held
  std::vector<Item> items;
  // Values of all the items in the order they arose, told apart by client handle. The next message
  // takes the whole list.
  std::vector<MonitoredItemNotification> pending;
  // Sent and not yet acknowledged, by sequence number.
  std::map<uint32_t, NotificationMessage> kept;
  asio::steady_timer timer;
};

// A Publish request that has no answer yet. The results of its acknowledgements are worked out on
// arrival and travel with the answer, however late that is. The weak pointer keeps a waiting
// request from holding a dropped connection in memory.
struct Server::HeldPublish {
  std::weak_ptr<Connection> conn;
  uint32_t requestId = 0;
  uint32_t requestHandle = 0;
  std::vector<StatusCode> ackResults;
};

struct Server::Session {
  // The raw random bytes inside the token, which are also the session's key in sessions_.
  std::string key;
  NodeId sessionId;
  NodeId token;
  std::weak_ptr<Connection> channel;  // the channel it was last activated on
  bool activated = false;
  std::string clientCertificate;  // DER, on secured channels
  std::string nonce;              // the last server nonce sent
  std::chrono::milliseconds timeout{0};
  // Set on creation, on activation and by each request that serve() passes to a session service;
  // dropExpiredSessions() measures the timeout from it.
  std::chrono::steady_clock::time_point lastUse;
  std::map<uint32_t, std::unique_ptr<Subscription>> subscriptions;
  // Oldest first. Entries whose connection has closed may linger here until takeHeld() skips them.
  std::deque<HeldPublish> held;
};

// Throws if the host is not a numeric address or the port cannot be bound. The acceptor reads
// options_ because the parameter has been moved from by then.
Server::Server(asio::io_context& io, ServerOptions options)
    : io_(io),
      options_(std::move(options)),
      acceptor_(io, tcp::endpoint(asio::ip::make_address(options_.host), options_.port)) {
  // With port 0 the system picks one, so the real port is read back from the socket.
  port_ = acceptor_.local_endpoint().port();
  // If the certificate does not parse, certificate_ stays empty, and the server then offers and
  // accepts only the policy without security.
  if (!options_.certificate.Empty()) {
    auto cert = Certificate::FromDer(options_.certificate.certificate.data);
    if (cert) certificate_ = std::move(cert).value();
  }
  const DateTime now = DateTime::Now();
  for (auto& v : options_.nodes) nodes_.push_back(Node{v, now});
  // Variables every server has: its namespaces, its clock and its state (running).
  auto namespaces = Variant::Array(
      BuiltinType::String,
      {Scalar(std::string("http://opcfoundation.org/UA/")), Scalar(options_.applicationUri)});
  // The first flag bars clients from writing these nodes. The second, set for the clock alone,
  // makes valueOf() give the current time in place of the stored value.
  nodes_.push_back(Node{{NodeId(0, 2255), namespaces.value()}, now, false});
  nodes_.push_back(Node{{NodeId(0, ids::ServerStatusCurrentTime), Variant(now)}, now, false, true});
  nodes_.push_back(Node{{NodeId(0, 2259), Variant(int32_t{0})}, now, false});
  accept();
}

// Defined here because the nested types are complete only in this file, and destroying the
// pointers to them needs their full definitions.
Server::~Server() = default;

// Uses the bound port, since the one in the options may be 0.
std::string Server::EndpointUrl() const {
  return fmt::format("opc.tcp://{}:{}{}", options_.host, port_, options_.path);
}

void Server::Stop() {
  // Set first, so that accept and timer handlers already on their way return without starting
  // anything new.
  stopped_ = true;
  withNextRead_.reset();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  while (!connections_.empty()) {
    // A copy of the pointer, not a reference into the list: the element is removed while close()
    // is still using it.
    const ConnPtr c = connections_.back();  // close() removes it from the list
    close(c);
  }
  sessions_.clear();  // their timers go with them
}

// ---- connections and chunks

void Server::accept() {
  // One accept is pending at a time. The handler starts the next, after an error as well, and the
  // chain ends once the server is stopped.
  acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    if (stopped_) return;
    // The listening socket stays open while refusing, so the client does get a connection, but one
    // that ends at once.
    if (!ec && refuse_) {
      boost::system::error_code ignored;
      socket.close(ignored);
    } else if (!ec) {
      boost::system::error_code ignored;
      // Without this a small response could be held back until the client has acknowledged earlier
      // data.
      socket.set_option(tcp::no_delay(true), ignored);
      // Responses are written at once from the handler; only a full socket buffer makes a
      // write wait for the loop.
      socket.non_blocking(true, ignored);
      auto c = std::make_shared<Connection>(std::move(socket));
      connections_.push_back(c);
      ++stats_.connections;
      readMore(c);
    }
    accept();
  });
}

// Reads what the socket has and handles each complete chunk. If 300 bytes arrive that hold a chunk
// of 200 and the first 100 of another, the first is handled, the 100 are moved to the front, rxEnd
// becomes 100 and the next read appends after them.
void Server::readMore(const ConnPtr& c) {
  c->socket.async_read_some(
      asio::buffer(c->rx.data() + c->rxEnd, c->rx.size() - c->rxEnd),
      [this, c](const boost::system::error_code& ec, size_t n) {
        // close() makes the pending read end with an error; there is nothing left to do then.
        if (c->closed) return;
        if (ec) {
          close(c);
          return;
        }
        c->rxEnd += n;
        size_t at = 0;
        // Checked on every round, because handling a chunk may close the connection while more
        // chunks wait in the buffer.
        while (!c->closed) {
          // The buffer's size is the limit, so a chunk that could never be complete in it is an
          // error and not an endless wait.
          auto size = NextMessageSize(std::span<const uint8_t>(c->rx.data() + at, c->rxEnd - at),
                                      c->rx.size());
          if (!size) {
            fail(c, statusOr(size.error(), status::BadTcpMessageTooLarge), size.error().Text());
            return;
          }
          if (!size.value()) break;
          // The chunk is passed as a writable view into rx, so the buffer must not be moved before
          // the loop is done with it.
          onMessage(c, std::span<uint8_t>(c->rx.data() + at, *size.value()));
          at += *size.value();
        }
        if (c->closed) return;
        std::memmove(c->rx.data(), c->rx.data() + at, c->rxEnd - at);
        c->rxEnd -= at;
        readMore(c);
      });
}

// Takes a chunk through the stages of a connection: Hello first, then the opening of the channel,
// then requests. A chunk that comes at the wrong stage ends the connection.
void Server::onMessage(const ConnPtr& c, std::span<uint8_t> message) {
  const MessageHeader h = PeekHeader(message);
  // Remembered for read(), which records it as the size of the request it answers.
  requestBytes_ = message.size();
  if (!c->helloDone) {
    hello(c, message);
    return;
  }
  if (h.Is("CLO")) {  // CloseSecureChannel: nothing to answer
    close(c);
    return;
  }
  // Only the first such chunk creates the codec; a renewal goes straight to the one in use. Either
  // way the chunk itself is still decoded below, as it also carries the request.
  if (h.Is("OPN") && !c->codec && !openChannel(c, message)) return;
  if (!c->codec) {
    fail(c, status::BadTcpSecureChannelUnknown, "no secure channel is open");
    return;
  }
  auto r = c->codec->Decode(message);
  if (!r) {
    fail(c, statusOr(r.error(), status::BadSecurityChecksFailed), r.error().Text());
    return;
  }
  // Nothing yet (more chunks to come), or a request the client gave up.
  if (!r.value() || !r.value()->body) return;
  handle(c, r.value()->requestId, r.value()->type == MessageType::Open, *r.value()->body);
}

// Agrees on buffer sizes and notes the client's limits for the codec. A first message of any other
// type closes the connection.
void Server::hello(const ConnPtr& c, std::span<const uint8_t> message) {
  if (!PeekHeader(message).Is("HEL")) {
    fail(c, status::BadTcpMessageTypeInvalid, "expected Hello");
    return;
  }
  auto hello = DecodeHello(message);
  if (!hello) {
    fail(c, status::BadTcpMessageTypeInvalid, hello.error().Text());
    return;
  }
  const HelloMessage& m = hello.value();
  if (m.receiveBufferSize < kMinBufferSize || m.sendBufferSize < kMinBufferSize) {
    fail(c, status::BadTcpInternalError, "buffer sizes below the minimum");
    return;
  }
  AcknowledgeMessage ack;
  // Each side's receiving is the other's sending, so the sizes cross over. A client that sends up
  // to 8192 bytes and receives up to 100000 leaves us receiving 8192 and sending 65536.
  ack.receiveBufferSize = std::min(kBufferSize, m.sendBufferSize);
  ack.sendBufferSize = std::min(kBufferSize, m.receiveBufferSize);
  ack.maxMessageSize = kMaxMessageSize;
  // Zero means no limit on the number of chunks; the message size bounds a request instead.
  ack.maxChunkCount = 0;
  c->limits.sendChunkSize = ack.sendBufferSize;
  c->limits.maxSendChunkCount = m.maxChunkCount;
  c->limits.maxSendMessageSize = m.maxMessageSize;
  c->limits.receiveChunkSize = ack.receiveBufferSize;
  c->limits.maxReceiveChunkCount = 0;
  c->limits.maxReceiveMessageSize = kMaxMessageSize;
  c->helloDone = true;
  send(c, EncodeAcknowledge(ack));
}

// Sets up the policy and the codec for a connection's first channel. On false the connection has
// been closed and the caller must drop the chunk.
bool Server::openChannel(const ConnPtr& c, std::span<const uint8_t> message) {
  // The asymmetric security header names the policy and the client's certificate.
  Decoder d(message.subspan(12));
  // Reading starts behind the 8 bytes of message header and the 4 of the channel id.
  const std::string uri = d.String();
  const std::string sender = d.ByteString();
  if (!d.Ok()) {
    fail(c, status::BadDecodingError, "invalid asymmetric security header");
    return false;
  }
  std::shared_ptr<SecurityPolicy> policy;
  if (uri == kSecurityPolicyNoneUri) {
    policy = MakeSecurityPolicyNone();
  } else if (uri == kSecurityPolicyBasic256Sha256Uri && certificate_) {
    // The client's policy seen from here: our key, its certificate.
    auto p = MakeSecurityPolicyBasic256Sha256(
        {options_.certificate.certificate, options_.certificate.privateKey, ByteString{sender}});
    if (!p) {
      fail(c, statusOr(p.error(), status::BadCertificateInvalid), p.error().Text());
      return false;
    }
    policy = std::move(p).value();
  } else {
    fail(c, status::BadSecurityPolicyRejected, fmt::format("security policy \"{}\"", uri));
    return false;
  }
  c->policy = policy;
  c->codec = std::make_unique<ChannelCodec>(policy, c->limits);
  // If this fails the connection closes, so a codec that is not ready never gets to decode.
  if (auto ok = c->codec->Init(); !ok) {
    fail(c, statusOr(ok.error(), status::BadSecurityChecksFailed), ok.error().Text());
    return false;
  }
  return true;
}

// Checks that the request suits its chunk, then picks the service by type. An unknown type gets a
// fault and the connection stays; an unreadable type closes it.
void Server::handle(const ConnPtr& c, uint32_t requestId, bool open, Body body) {
  auto type = PeekMessageType(body);
  if (!type) {
    fail(c, status::BadDecodingError, type.error().Text());
    return;
  }
  // An OpenSecureChannel request must come in an open chunk, and nothing else may. A Read in an
  // open chunk, or an open request in an ordinary one, ends the connection here.
  if (open != (type.value() == ids::OpenSecureChannelRequest)) {
    fail(c, status::BadTcpMessageTypeInvalid,
         fmt::format("{} in the wrong kind of chunk", serviceName(type.value())));
    return;
  }
  if (options_.verbose) std::fprintf(stderr, "uaserver: %s\n", serviceName(type.value()).data());
  switch (type.value()) {
    case ids::OpenSecureChannelRequest:
      return serve<OpenSecureChannelRequest>(c, requestId, body, &Server::openSecureChannel);
    case ids::GetEndpointsRequest:
      return serve<GetEndpointsRequest>(c, requestId, body, &Server::getEndpoints);
    case ids::CreateSessionRequest:
      return serve<CreateSessionRequest>(c, requestId, body, &Server::createSession);
    case ids::ActivateSessionRequest:
      return serve<ActivateSessionRequest>(c, requestId, body, &Server::activateSession);
    case ids::CloseSessionRequest:
      return serve<CloseSessionRequest>(c, requestId, body, &Server::closeSession);
    case ids::ReadRequest:
      return serve<ReadRequest>(c, requestId, body, &Server::read);
    case ids::WriteRequest:
      return serve<WriteRequest>(c, requestId, body, &Server::write);
    case ids::CreateSubscriptionRequest:
      return serve<CreateSubscriptionRequest>(c, requestId, body, &Server::createSubscription);
    case ids::CreateMonitoredItemsRequest:
      return serve<CreateMonitoredItemsRequest>(c, requestId, body, &Server::createMonitoredItems);
    case ids::DeleteSubscriptionsRequest:
      return serve<DeleteSubscriptionsRequest>(c, requestId, body, &Server::deleteSubscriptions);
    case ids::PublishRequest:
      return serve<PublishRequest>(c, requestId, body, &Server::publish);
    case ids::RepublishRequest:
      return serve<RepublishRequest>(c, requestId, body, &Server::republish);
    default: {
      // Answer with the request's handle when the header decodes.
      Decoder d(body);
      NodeId typeId;
      RequestHeader header;
      Decode(d, typeId);
      Decode(d, header);
      respondFault(c, requestId, header.requestHandle, status::BadServiceUnsupported);
    }
  }
}

// Decodes the request and calls the service. The service's signature decides at compile time
// whether a session is needed: a method that takes a Session& gets one that is looked up and
// checked, so it need not check again.
template <class Req, class Fn>
void Server::serve(const ConnPtr& c, uint32_t requestId, Body body, Fn service) {
  auto req = DecodeRequest<Req>(body);
  if (!req) {
    // The request's handle is unknown when decoding fails, hence 0.
    respondFault(c, requestId, 0, status::BadDecodingError);
    return;
  }
  Req& r = req.value();
  // ActivateSession and CloseSession take no Session& and look theirs up themselves, because they
  // must also work on a session that is not activated.
  if constexpr (std::is_invocable_v<Fn, Server*, const ConnPtr&, uint32_t, Session&, Req&>) {
    Session* s = findSession(r.header.authenticationToken);
    if (s == nullptr) {
      respondFault(c, requestId, r.header.requestHandle, status::BadSessionIdInvalid);
      return;
    }
    // A session whose channel is gone yields a null pointer here, which never equals c. A client
    // that reconnects has to activate the session again before it can use it.
    if (!s->activated || s->channel.lock() != c) {
      respondFault(c, requestId, r.header.requestHandle, status::BadSessionNotActivated);
      return;
    }
    s->lastUse = std::chrono::steady_clock::now();
    std::invoke(service, this, c, requestId, *s, r);
  } else {
    std::invoke(service, this, c, requestId, r);
  }
}

// Completes the header, encodes and sends. The caller sets the service result beforehand if it is
// not good. The connection's two buffers are reused, so each response has to be passed to send()
// before the next is encoded.
template <class T>
void Server::respond(const ConnPtr& c, uint32_t requestId, T& response, uint32_t requestHandle) {
  // Answers to held requests may come after the connection has closed; they are dropped.
  if (c->closed || !c->codec) return;
  response.header.timestamp = DateTime::Now();
  response.header.requestHandle = requestHandle;
  c->body.clear();
  Encoder e(c->body);
  EncodeMessage(e, response);
  c->out.clear();
  const MessageType type =
      T::kTypeId == ids::OpenSecureChannelResponse ? MessageType::Open : MessageType::Message;
  if (auto ok = c->codec->Encode(type, requestId, c->body, c->out); !ok) {
    fail(c, statusOr(ok.error(), status::BadEncodingLimitsExceeded), ok.error().Text());
    return;
  }
  // The size after encoding by the codec, which read() records as that of its answer.
  responseBytes_ = c->out.size();
  send(c, c->out);
}

// Refuses one request and leaves the connection open, unlike fail().
void Server::respondFault(const ConnPtr& c, uint32_t requestId, uint32_t requestHandle,
                          StatusCode code) {
  if (options_.verbose) std::fprintf(stderr, "uaserver: fault %s\n", code.ToString().c_str());
  ServiceFault f;
  f.header.serviceResult = code;
  respond(c, requestId, f, requestHandle);
}

// Ends the connection after an error message. Only what the socket takes at once gets out, since
// close() does not wait for queued bytes.
void Server::fail(const ConnPtr& c, StatusCode code, const std::string& reason) {
  if (options_.verbose) {
    std::fprintf(stderr, "uaserver: closing a connection: %s: %s\n", code.ToString().c_str(),
                 reason.c_str());
  }
  send(c, EncodeError(ErrorMessage{code, reason}));
  close(c);
}

// May be called again for the same connection, as after a send() that has already closed it. Pass
// a pointer of your own and not the list's element, which is erased here.
void Server::close(const ConnPtr& c) {
  if (c->closed) return;
  c->closed = true;
  boost::system::error_code ignored;
  c->socket.close(ignored);
  connections_.erase(std::remove(connections_.begin(), connections_.end(), c), connections_.end());
}

// Writes directly where it can and falls back to the loop for the rest. If the socket takes 6000
// of 10000 bytes, the last 4000 are copied to `sending` and an asynchronous write takes over.
void Server::send(const ConnPtr& c, std::span<const uint8_t> bytes) {
  if (c->closed) return;
  // New bytes may not overtake those already waiting, or the client would get chunks out of order
  // or mixed.
  if (c->writing || c->corked) {
    if (c->queued.size() + bytes.size() > kMaxQueuedBytes) {
      close(c);  // the client does not read its answers
      return;
    }
    c->queued.insert(c->queued.end(), bytes.begin(), bytes.end());
    return;
  }
  boost::system::error_code ec;
  size_t n = c->socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  // A full socket buffer is no failure: nothing was written, so all the bytes go to the
  // asynchronous write.
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    n = 0;
    ec = {};
  }
  if (ec) {
    close(c);
    return;
  }
  if (n == bytes.size()) return;
  // Copied because `bytes` usually refers to a buffer that the next response overwrites.
  c->sending.assign(bytes.begin() + static_cast<ptrdiff_t>(n), bytes.end());
  c->writing = true;
  writeMore(c);
}

// Sends `sending`, then whatever gathered in `queued` meanwhile, until both are empty. `writing`
// stays set throughout, so send() keeps queueing.
void Server::writeMore(const ConnPtr& c) {
  asio::async_write(c->socket, asio::buffer(c->sending),
                    [this, c](const boost::system::error_code& ec, size_t) {
                      if (c->closed) return;
                      if (ec) {
                        close(c);
                        return;
                      }
                      c->sending.clear();
                      if (c->queued.empty()) {
                        c->writing = false;
                        return;
                      }
                      // All that waited goes out in one write, and `queued` gets the emptied
                      // buffer back.
                      c->sending.swap(c->queued);
                      writeMore(c);
                    });
}

// ---- secure channel, discovery, sessions

void Server::openSecureChannel(const ConnPtr& c, uint32_t id, OpenSecureChannelRequest& req) {
  SecurityPolicy& policy = *c->policy;
  if (req.securityMode != policy.Mode()) {
    fail(c, status::BadSecurityModeRejected,
         fmt::format("security mode {} with policy {}", ToString(req.securityMode),
                     PolicyName(policy.Uri())));
    return;
  }
  ++stats_.opens;
  const size_t nonceLength = policy.NonceLength();
  // A nonce length of 0 means the policy uses no nonces, so whatever the client sent is let
  // through.
  if (nonceLength != 0 && req.clientNonce.data.size() != nonceLength) {
    fail(c, status::BadNonceInvalid, "client nonce of the wrong length");
    return;
  }
  // Only the first open finds the id 0 and takes a new one.
  if (c->codec->ChannelId() == 0) c->codec->SetChannelId(nextChannelId_++);
  OpenSecureChannelResponse resp;
  resp.securityToken.channelId = c->codec->ChannelId();
  resp.securityToken.tokenId = ++c->tokenId;
  resp.securityToken.createdAt = DateTime::Now();
  // A set fault wins; a scripted server grants what was asked; otherwise the wish is kept between
  // one second and one hour, so 500 becomes 1000 and 7200000 becomes 3600000.
  resp.securityToken.revisedLifetime =
      faults_.tokenLifetimeMs != 0 ? faults_.tokenLifetimeMs
      : options_.scripted
          ? req.requestedLifetime
          : std::clamp(req.requestedLifetime, kMinTokenLifetimeMs, kMaxTokenLifetimeMs);
  // The tests choose the length of the server's nonce, and may choose a wrong one.
  const size_t serverNonceLength =
      nonceLength != 0 ? faults_.channelNonceLength : faults_.noneChannelNonceLength;
  resp.serverNonce.data = randomBytes(serverNonceLength);
  // Our sending keys are the client's receiving keys: the nonces swap their roles.
  auto keys = policy.SymmetricKeys(resp.serverNonce.data, req.clientNonce.data);
  // Failing to make keys counts as an error only if our nonce had the right length; with a wrong
  // one it is expected, and the response still goes out.
  if (!keys && serverNonceLength == nonceLength) {
    fail(c, statusOr(keys.error(), status::BadSecurityChecksFailed), keys.error().Text());
    return;
  }
  respond(c, id, resp, req.header.requestHandle);
  // A nonce of the wrong length makes no keys: the client is to refuse it.
  if (keys) c->codec->InstallToken(c->tokenId, std::move(keys).value());
}

// Lists the unsecured endpoint first and, given a certificate, the secured one second; the indexes
// 0 and 1 below rely on that order. Used for discovery and again in the answer to CreateSession.
std::vector<EndpointDescription> Server::endpoints() const {
  ApplicationDescription app;
  app.applicationUri = options_.applicationUri;
  app.productUri = "urn:velto:uaserver";
  app.applicationName.text = "Velto test OPC UA server";
  app.applicationType = ApplicationType::Server;
  app.discoveryUrls = {EndpointUrl()};

  const auto endpoint = [&](std::string_view policyUri, MessageSecurityMode mode, uint8_t level) {
    EndpointDescription ep;
    ep.endpointUrl = EndpointUrl();
    ep.server = app;
    ep.serverCertificate = options_.certificate.certificate;
    ep.securityMode = mode;
    ep.securityPolicyUri = std::string(policyUri);
    ep.transportProfileUri = std::string(kTransportProfile);
    ep.securityLevel = level;
    if (options_.anonymous) {
      ep.userIdentityTokens.push_back({"anon-policy", UserTokenType::Anonymous, {}, {}, {}});
    }
    return ep;
  };
  std::vector<EndpointDescription> out{
      endpoint(kSecurityPolicyNoneUri, MessageSecurityMode::None, 0)};
  // Over an unsecured channel the password is encrypted for the server's key all the same; a
  // server without a key offers it in clear, which a client is to refuse.
  out[0].userIdentityTokens.push_back(
      {"user-policy",
       UserTokenType::UserName,
       {},
       {},
       certificate_ ? std::string(kSecurityPolicyBasic256Sha256Uri) : std::string()});
  if (certificate_) {
    out.push_back(
        endpoint(kSecurityPolicyBasic256Sha256Uri, MessageSecurityMode::SignAndEncrypt, 3));
    // No policy of its own is named, so the channel's applies: the password may come in clear
    // because the channel encrypts it, which checkIdentity() accepts.
    out[1].userIdentityTokens.push_back(
        {"secure-user-policy", UserTokenType::UserName, {}, {}, {}});
  }
  return out;
}

void Server::getEndpoints(const ConnPtr& c, uint32_t id, GetEndpointsRequest& req) {
  GetEndpointsResponse resp;
  resp.endpoints = endpoints();
  respond(c, id, resp, req.header.requestHandle);
}

// Called only when a session is created, so that is when a passed timeout takes effect.
void Server::dropExpiredSessions() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second->lastUse > it->second->timeout) {
      // Before the erase, because the requests to be answered are stored in the session.
      endSubscriptions(*it->second, status::BadSessionIdInvalid);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

// Creates a session that is not yet activated. It is stored only once the response is complete, so
// a failure on the way leaves nothing behind.
void Server::createSession(const ConnPtr& c, uint32_t id, CreateSessionRequest& req) {
  const uint32_t handle = req.header.requestHandle;
  ++stats_.createSession;
  stats_.lastApplicationUri = req.clientDescription.applicationUri;
  // Done before the count, so that expired sessions do not use up the limit.
  dropExpiredSessions();
  if (sessions_.size() >= kMaxSessions) {
    respondFault(c, id, handle, status::BadTooManySessions);
    return;
  }
  const bool secured = c->policy->Mode() != MessageSecurityMode::None;
  // On a secured channel the certificate named in the request must be the one the channel was
  // opened with, and the nonce must have at least 32 bytes.
  if (secured && (req.clientCertificate.data != c->policy->RemoteCertificate().Der() ||
                  req.clientNonce.data.size() < kSessionNonceLength)) {
    respondFault(c, id, handle,
                 req.clientNonce.data.size() < kSessionNonceLength ? status::BadNonceInvalid
                                                                   : status::BadCertificateInvalid);
    return;
  }
  auto s = std::make_unique<Session>();
  s->key = randomBytes(16);
  s->token = NodeId(1, ByteString{s->key});
  s->sessionId = NodeId(1, nextSessionId_++);
  // Recorded before activation, so the client can also close the session unactivated on this
  // channel.
  s->channel = c;
  s->clientCertificate = req.clientCertificate.data;
  s->nonce = randomBytes(faults_.sessionNonceLength);
  // Ten seconds to one hour: a request for 0 gets 10000 ms.
  const double timeout =
      std::clamp(req.requestedSessionTimeout, kMinSessionTimeoutMs, kMaxSessionTimeoutMs);
  s->timeout = std::chrono::milliseconds(static_cast<int64_t>(timeout));
  s->lastUse = std::chrono::steady_clock::now();

  CreateSessionResponse resp;
  resp.sessionId = s->sessionId;
  resp.authenticationToken = s->token;
  resp.revisedSessionTimeout = timeout;
  resp.serverNonce.data = s->nonce;
  resp.serverCertificate = options_.certificate.certificate;
  resp.serverEndpoints = endpoints();
  if (secured) {
    // Proof that we hold our certificate's key: its signature of the client's certificate and
    // nonce.
    auto sig = c->policy->SignLocal(AsBytes(req.clientCertificate.data + req.clientNonce.data));
    if (!sig) {
      respondFault(c, id, handle, status::BadSecurityChecksFailed);
      return;
    }
    // One flipped bit is enough to make the signature invalid, to see whether the client checks
    // it.
    if (faults_.breakSessionSignature) sig.value()[10] ^= 1;
    resp.serverSignature.algorithm = std::string(c->policy->SignatureAlgorithm());
    resp.serverSignature.signature.data = std::move(sig).value();
  }
  // Copied first, because the call below both needs the key and moves the session that holds it.
  const std::string key = s->key;
  sessions_.emplace(key, std::move(s));
  respond(c, id, resp, handle);
}

// Decides whether the identity may use the session, and notes what was presented, also when it is
// refused. A good status means accepted.
StatusCode Server::checkIdentity(const ConnPtr& c, const Session& s,
                                 const ActivateSessionRequest& req) {
  const ExtensionObject& token = req.userIdentityToken;
  // A request with no token at all counts as anonymous.
  if (token.typeId == NodeId(0, ids::AnonymousIdentityToken) ||
      (token.encoding == ExtensionObject::Encoding::None && token.typeId.IsNull())) {
    if (auto anon = FromExtensionObject<AnonymousIdentityToken>(token)) {
      stats_.lastAnonymousPolicyId = anon->policyId;
    }
    return options_.anonymous ? StatusCode{} : status::BadIdentityTokenRejected;
  }
  auto user = FromExtensionObject<UserNameIdentityToken>(token);
  if (!user) return status::BadIdentityTokenInvalid;
  stats_.lastUserPolicyId = user->policyId;
  stats_.lastUserName = user->userName;
  stats_.lastPasswordAlgorithm = user->encryptionAlgorithm;
  // As received; the decrypted password replaces it further down if there is one.
  stats_.lastPassword = user->password.data;
  std::string password;
  if (user->encryptionAlgorithm.empty()) {
    // A password in clear only inside an encrypted channel.
    if (c->policy->Mode() != MessageSecurityMode::SignAndEncrypt) {
      return status::BadIdentityTokenInvalid;
    }
    password = user->password.data;
  } else {
    // Length of password and nonce, the password, the nonce we sent last.
    std::string plain;
    // The order counts: `plain` has content only after decryption, and its size must be checked
    // before the subtraction that finds the nonce at its end.
    if (user->encryptionAlgorithm != kRsaOaepEncryptionUri ||
        !RsaOaepDecrypt(options_.certificate.privateKey.Native(), AsBytes(user->password.data),
                        plain) ||
        plain.size() < 4 + s.nonce.size() ||
        plain.compare(plain.size() - s.nonce.size(), s.nonce.size(), s.nonce) != 0) {
      return status::BadIdentityTokenInvalid;
    }
    Decoder d(AsBytes(plain));
    // The length field covers password and nonce but not itself. A password of 6 bytes with a
    // nonce of 32 gives 42 bytes in all, a field of 38, and the password as the 6 bytes from
    // offset 4.
    if (d.U32() != plain.size() - 4) return status::BadIdentityTokenInvalid;
    password = plain.substr(4, plain.size() - 4 - s.nonce.size());
    stats_.lastPassword = password;
  }
  // A scripted server takes any name and password once the token itself has proved well formed.
  if (options_.scripted) return StatusCode{};
  // With no user configured, every name is refused.
  if (options_.user.empty() || user->userName != options_.user || password != options_.password) {
    return status::BadUserAccessDenied;
  }
  return StatusCode{};
}

// Ties the session to the channel of this request, which may differ from the one it was created
// on; that is how a client carries on after a reconnect. If a check fails the session stays as it
// was, with its old nonce.
void Server::activateSession(const ConnPtr& c, uint32_t id, ActivateSessionRequest& req) {
  const uint32_t handle = req.header.requestHandle;
  Session* s = findSession(req.header.authenticationToken);
  if (s == nullptr) {
    ++stats_.activateFailed;
    respondFault(c, id, handle, status::BadSessionIdInvalid);
    return;
  }
  ++stats_.activateSession;
  if (c->policy->Mode() != MessageSecurityMode::None) {
    // The client signs our certificate and the nonce we sent last, with the key of the
    // certificate it created the session with.
    const Certificate& client = c->policy->RemoteCertificate();
    if (client.Der() != s->clientCertificate ||
        req.clientSignature.algorithm != kRsaSha256SignatureUri ||
        !RsaSha256Verify(client.PublicKey(),
                         AsBytes(options_.certificate.certificate.data + s->nonce),
                         AsBytes(req.clientSignature.signature.data))) {
      ++stats_.invalidClientSignatures;
      respondFault(c, id, handle, status::BadApplicationSignatureInvalid);
      return;
    }
    ++stats_.validClientSignatures;
  }
  if (StatusCode st = checkIdentity(c, *s, req); st.IsBad()) {
    respondFault(c, id, handle, st);
    return;
  }
  s->activated = true;
  s->channel = c;
  s->lastUse = std::chrono::steady_clock::now();
  // A fresh nonce each time, so a signature made for one activation does not serve for the next.
  s->nonce = randomBytes(faults_.sessionNonceLength);
  ActivateSessionResponse resp;
  resp.serverNonce.data = s->nonce;
  respond(c, id, resp, handle);
  // Publish requests held on an earlier channel are lost with it; the client sends new ones.
}

// Needs the session's channel but not its activation. The subscriptions end first, so that held
// Publish requests get an answer before the session goes.
void Server::closeSession(const ConnPtr& c, uint32_t id, CloseSessionRequest& req) {
  Session* s = findSession(req.header.authenticationToken);
  if (s == nullptr || s->channel.lock() != c) {
    respondFault(c, id, req.header.requestHandle, status::BadSessionIdInvalid);
    return;
  }
  ++stats_.closeSession;
  endSubscriptions(*s, status::BadSessionClosed);
  sessions_.erase(s->key);
  CloseSessionResponse resp;
  respond(c, id, resp, req.header.requestHandle);
}

// The pointer is good until the session is erased from the map.
Server::Session* Server::findSession(const NodeId& token) {
  // The type is checked first because std::get throws if the id holds something other than a byte
  // string.
  if (token.ns != 1 || token.Type() != IdType::Opaque) return nullptr;
  auto it = sessions_.find(std::get<ByteString>(token.id).data);
  return it == sessions_.end() ? nullptr : it->second.get();
}

// ---- attributes

std::optional<size_t> Server::findNode(const NodeId& id) const {
  // The index stays valid afterwards, because nodes are added but not removed.
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].variable.id == id) return i;
  }
  return std::nullopt;
}

// Stores a value and, unless the server is scripted, queues it for the items that watch the node.
// An unknown node is added without a report, as no item can refer to it yet.
void Server::setValue(const NodeId& id, const Variant& value, DateTime changed) {
  auto index = findNode(id);
  if (!index) {
    nodes_.push_back(Node{{id, value}, changed});
    return;
  }
  Node& node = nodes_[*index];
  // Data changes report a new value only, as with a server's default filter.
  const bool differs = node.currentTime || !(node.variable.value == value);
  node.variable.value = value;
  node.changed = changed;
  node.currentTime = false;
  if (differs && !options_.scripted) dataChanged(*index);
}

DataValue Server::valueOf(size_t nodeIndex, TimestampsToReturn timestamps) const {
  const Node& node = nodes_[nodeIndex];
  // Taken once, so the clock's value and both its timestamps agree.
  const DateTime now = DateTime::Now();
  DataValue dv;
  dv.value = node.currentTime ? Variant(now) : node.variable.value;
  if (timestamps == TimestampsToReturn::Source || timestamps == TimestampsToReturn::Both) {
    dv.sourceTimestamp = node.currentTime ? now : node.changed;
  }
  if (timestamps == TimestampsToReturn::Server || timestamps == TimestampsToReturn::Both) {
    dv.serverTimestamp = now;
  }
  return dv;
}

void Server::read(const ConnPtr& c, uint32_t id, Session&, ReadRequest& req) {
  // A silent server gives no answer at all, not even a fault, so the client runs into its own
  // time-out.
  if (silent_) {
    ++stats_.unanswered;
    return;
  }
  ++stats_.reads;
  ReadResponse resp;
  resp.results.reserve(req.nodesToRead.size());
  // Set once any value was really read. Reads that only ask for the recorded sizes, or that find
  // nothing, do not replace those sizes.
  bool counted = false;
  for (const auto& rv : req.nodesToRead) {
    DataValue dv;
    if (rv.nodeId == kLastReadSizesNode) {
      dv.value = Variant::Array(BuiltinType::UInt32,
                                {Scalar(readRequestBytes_), Scalar(readResponseBytes_)})
                     .value();
    } else if (auto node = findNode(rv.nodeId); !node) {
      dv.status = status::BadNodeIdUnknown;
    } else if (rv.attributeId != kAttributeValue) {
      dv.status = status::BadAttributeIdInvalid;
    } else {
      dv = valueOf(*node, req.timestampsToReturn);
      counted = true;
    }
    resp.results.push_back(std::move(dv));
  }
  const size_t requestBytes = requestBytes_;
  if (withNextRead_) {
    // The Publish response and this one in one write.
    auto [sid, changes] = std::move(*withNextRead_);
    withNextRead_.reset();
    // While this is set both answers gather in `queued`. If no Publish request is held, only the
    // read's answer goes out and the changes are dropped.
    c->corked = true;
    (void)publishChanges(sid, std::move(changes));
    respond(c, id, resp, req.header.requestHandle);
    c->corked = false;
    // If a write is already under way, its handler picks up `queued` when it is done, so nothing
    // needs sending here.
    if (!c->writing) {
      Bytes both;
      both.swap(c->queued);
      send(c, both);
    }
    return;
  }
  respond(c, id, resp, req.header.requestHandle);
  if (counted) {
    readRequestBytes_ = static_cast<uint32_t>(requestBytes);
    readResponseBytes_ = static_cast<uint32_t>(responseBytes_);
  }
}

void Server::write(const ConnPtr& c, uint32_t id, Session&, WriteRequest& req) {
  if (silent_) {
    ++stats_.unanswered;
    return;
  }
  WriteResponse resp;
  // Points into the request, which lives until this method returns.
  std::vector<const WriteValue*> accepted;
  for (const auto& w : req.nodesToWrite) {
    StatusCode st;
    auto index = findNode(w.nodeId);
    if (!index && !options_.scripted) {
      st = status::BadNodeIdUnknown;
    } else if (w.attributeId != kAttributeValue) {
      st = status::BadAttributeIdInvalid;
    } else if (index && !nodes_[*index].writable) {
      st = status::BadNotWritable;
    } else if (!w.value.value ||
               (!options_.scripted &&
                (w.value.value->IsArray() ||
                 w.value.value->Type() != nodes_[*index].variable.value.Type()))) {
      st = status::BadTypeMismatch;
    } else {
      accepted.push_back(&w);
    }
    resp.results.push_back(st);
  }
  respond(c, id, resp, req.header.requestHandle);
  // The data changes go out after the write's answer.
  for (const WriteValue* w : accepted) {
    setValue(w->nodeId, *w->value.value, w->value.sourceTimestamp.value_or(DateTime::Now()));
  }
}

// Goes past the checks of a client's write: it also changes read-only nodes and adds unknown ones.
void Server::SetValue(const NodeId& node, Variant v) {
  Run([&] { setValue(node, v, DateTime::Now()); });
}

// ---- subscriptions

void Server::createSubscription(const ConnPtr& c, uint32_t id, Session& s,
                                CreateSubscriptionRequest& req) {
  ++stats_.createSubscription;
  if (s.subscriptions.size() >= kMaxSubscriptions) {
    respondFault(c, id, req.header.requestHandle, status::BadTooManySubscriptions);
    return;
  }
  auto sub = std::make_unique<Subscription>(io_);
  sub->id = nextSubscriptionId_++;
  // In milliseconds; a request for 0 gets 5.
  sub->intervalMs = std::max(req.requestedPublishingInterval, kMinPublishingIntervalMs);
  sub->keepAliveCount = std::max<uint32_t>(1, req.requestedMaxKeepAliveCount);
  CreateSubscriptionResponse resp;
  resp.subscriptionId = sub->id;
  resp.revisedPublishingInterval = sub->intervalMs;
  resp.revisedMaxKeepAliveCount = sub->keepAliveCount;
  // At least three keep-alive periods: with a keep-alive count of 10, a requested lifetime of 5
  // becomes 30.
  resp.revisedLifetimeCount = std::max(req.requestedLifetimeCount, 3 * sub->keepAliveCount);
  Subscription& ref = *sub;
  s.subscriptions.emplace(sub->id, std::move(sub));
  respond(c, id, resp, req.header.requestHandle);
  // A scripted subscription has no timer and sends only what the test publishes.
  if (!options_.scripted) schedule(s.key, ref);
}

void Server::createMonitoredItems(const ConnPtr& c, uint32_t id, Session& s,
                                  CreateMonitoredItemsRequest& req) {
  ++stats_.createMonitoredItems;
  auto it = s.subscriptions.find(req.subscriptionId);
  if (it == s.subscriptions.end()) {
    respondFault(c, id, req.header.requestHandle, status::BadSubscriptionIdInvalid);
    return;
  }
  Subscription& sub = *it->second;
  CreateMonitoredItemsResponse resp;
  for (const auto& item : req.itemsToCreate) {
    const auto& p = item.requestedParameters;
    stats_.clientHandles.push_back(p.clientHandle);
    MonitoredItemCreateResult r;
    auto node = findNode(item.itemToMonitor.nodeId);
    // A scripted server accepts items for nodes it does not have, except in the one namespace set
    // as missing; otherwise the node must exist.
    if (options_.scripted ? item.itemToMonitor.nodeId.ns == missingNamespace_ : !node) {
      r.statusCode = status::BadNodeIdUnknown;
    } else if (item.itemToMonitor.attributeId != kAttributeValue) {
      r.statusCode = status::BadAttributeIdInvalid;
    } else {
      Subscription::Item added{nextItemId_++,
                               p.clientHandle,
                               node,
                               std::max<uint32_t>(1, p.queueSize),
                               p.discardOldest,
                               item.monitoringMode == MonitoringMode::Reporting};
      sub.items.push_back(added);
      r.monitoredItemId = added.id;
      // A negative sampling interval asks for the publishing interval. Others are granted as they
      // are, since changes are queued when they happen and not by sampling.
      r.revisedSamplingInterval = p.samplingInterval < 0 ? sub.intervalMs : p.samplingInterval;
      r.revisedQueueSize = added.queueSize;
      // A new item reports its current value first.
      if (added.reporting && node && !options_.scripted) {
        sub.pending.push_back({added.clientHandle, valueOf(*node, req.timestampsToReturn)});
      }
    }
    resp.results.push_back(r);
  }
  respond(c, id, resp, req.header.requestHandle);
}

void Server::deleteSubscriptions(const ConnPtr& c, uint32_t id, Session& s,
                                 DeleteSubscriptionsRequest& req) {
  DeleteSubscriptionsResponse resp;
  for (uint32_t sid : req.subscriptionIds) {
    resp.results.push_back(s.subscriptions.erase(sid) != 0 ? StatusCode{}
                                                           : status::BadSubscriptionIdInvalid);
  }
  respond(c, id, resp, req.header.requestHandle);
  // Once the last subscription is gone no message can use the held requests, so they are answered
  // now.
  if (s.subscriptions.empty()) endSubscriptions(s, status::BadNoSubscription);
}

// Destroys the subscriptions with their timers and gives each held request the same answer. The
// session itself stays; removing it is up to the caller.
void Server::endSubscriptions(Session& s, StatusCode heldPublishAnswer) {
  s.subscriptions.clear();
  auto held = std::move(s.held);
  // A moved-from deque is not guaranteed to be empty, hence the clear.
  s.held.clear();
  for (auto& p : held) {
    if (auto conn = p.conn.lock())
      respondFault(conn, p.requestId, p.requestHandle, heldPublishAnswer);
  }
}

void Server::publish(const ConnPtr& c, uint32_t id, Session& s, PublishRequest& req) {
  // An acknowledged message is no longer kept.
  std::vector<StatusCode> results;
  for (const auto& ack : req.subscriptionAcknowledgements) {
    stats_.acks.push_back(ack);
    auto sub = s.subscriptions.find(ack.subscriptionId);
    if (sub == s.subscriptions.end()) {
      results.push_back(status::BadSubscriptionIdInvalid);
    } else {
      results.push_back(sub->second->kept.erase(ack.sequenceNumber) != 0
                            ? StatusCode{}
                            : status::BadSequenceNumberUnknown);
    }
  }
  // Checked after the acknowledgements, which are thus recorded even if the request is refused.
  if (s.subscriptions.empty()) {
    respondFault(c, id, req.header.requestHandle, status::BadNoSubscription);
    return;
  }
  s.held.push_back({c, id, req.header.requestHandle, std::move(results)});
  // The new request is in the queue already, so a 17th pushes out the first, which gets a fault
  // instead of waiting on.
  if (s.held.size() > kMaxHeldPublishes) {
    auto oldest = std::move(s.held.front());
    s.held.pop_front();
    if (auto conn = oldest.conn.lock()) {
      respondFault(conn, oldest.requestId, oldest.requestHandle, status::BadTooManyPublishRequests);
    }
  }
  // One request carries one message, so only one late subscription is served, the one with the
  // lowest id. The others wait for further requests.
  for (auto& [sid, sub] : s.subscriptions) {
    if (sub->late) {
      sendPublish(s, *sub);
      break;
    }
  }
}

// The message stays kept after being sent again; only an acknowledgement, the limit on kept
// messages or DiscardKept() removes it while the subscription lives.
void Server::republish(const ConnPtr& c, uint32_t id, Session& s, RepublishRequest& req) {
  stats_.republished.push_back(req.retransmitSequenceNumber);
  auto sub = s.subscriptions.find(req.subscriptionId);
  if (sub == s.subscriptions.end()) {
    respondFault(c, id, req.header.requestHandle, status::BadSubscriptionIdInvalid);
    return;
  }
  auto kept = sub->second->kept.find(req.retransmitSequenceNumber);
  if (kept == sub->second->kept.end()) {
    respondFault(c, id, req.header.requestHandle, status::BadMessageNotAvailable);
    return;
  }
  RepublishResponse resp;
  resp.notificationMessage = kept->second;
  respond(c, id, resp, req.header.requestHandle);
}

// Starts a single wait; tick() calls this again for the next. Microseconds keep the fraction of an
// interval, so 7.5 ms waits 7500.
void Server::schedule(const std::string& sessionKey, Subscription& sub) {
  sub.timer.expires_after(std::chrono::microseconds(static_cast<int64_t>(sub.intervalMs * 1000)));
  // Captures ids, not references: a handler that is already due can still run after its session or
  // subscription has been erased, and then finds nothing and stops.
  sub.timer.async_wait([this, sessionKey, sid = sub.id](const boost::system::error_code& ec) {
    if (ec || stopped_) return;
    auto s = sessions_.find(sessionKey);
    if (s == sessions_.end()) return;
    auto sub = s->second->subscriptions.find(sid);
    if (sub == s->second->subscriptions.end()) return;
    tick(*s->second, *sub->second);
  });
}

void Server::tick(Session& s, Subscription& sub) {
  // The idle count goes up only if nothing is pending. With a keep-alive count of 3, two empty
  // ticks stay quiet and the third sends a keep-alive. If no request is held, the message is
  // marked late and publish() sends it as soon as one arrives.
  if (!sub.pending.empty() || ++sub.idleTicks >= sub.keepAliveCount) {
    if (!sendPublish(s, sub)) sub.late = true;
  }
  schedule(s.key, sub);
}

// Takes the oldest request that can still be answered, and throws away those before it whose
// connection is gone.
std::optional<Server::HeldPublish> Server::takeHeld(Session& s) {
  while (!s.held.empty()) {
    auto p = std::move(s.held.front());
    s.held.pop_front();
    auto conn = p.conn.lock();
    if (conn && !conn->closed) return p;
  }
  return std::nullopt;
}

// Sends the pending values, or a keep-alive if there are none. On false nothing has changed, so
// the values wait for the next attempt.
bool Server::sendPublish(Session& s, Subscription& sub) {
  auto p = takeHeld(s);
  if (!p) return false;
  NotificationMessage m;
  if (sub.pending.empty()) {
    // A keep-alive carries the sequence number the next message will have.
    m.sequenceNumber = sub.nextSequence;
    m.publishTime = DateTime::Now();
  } else {
    m = newMessage(sub, std::move(sub.pending));
    sub.pending.clear();
  }
  sub.late = false;
  sub.idleTicks = 0;
  answerPublish(*p, sub, std::move(m));
  return true;
}

// Gives the values the next sequence number and keeps a copy until it is acknowledged. Since it is
// kept before it is sent, the answer lists its number among those available.
NotificationMessage Server::newMessage(Subscription& sub,
                                       std::vector<MonitoredItemNotification> items) {
  DataChangeNotification dcn;
  dcn.monitoredItems = std::move(items);
  NotificationMessage m;
  m.sequenceNumber = sub.nextSequence++;
  m.publishTime = DateTime::Now();
  m.notificationData = {ToExtensionObject(dcn)};
  // A 65th message pushes out the one with the lowest number, so the memory used by a client that
  // never acknowledges stays bounded.
  if (sub.kept.size() >= kMaxKeptMessages) sub.kept.erase(sub.kept.begin());
  sub.kept.emplace(m.sequenceNumber, m);
  return m;
}

void Server::answerPublish(HeldPublish& p, Subscription& sub, NotificationMessage message) {
  PublishResponse resp;
  resp.subscriptionId = sub.id;
  resp.results = std::move(p.ackResults);
  for (const auto& [n, kept] : sub.kept) resp.availableSequenceNumbers.push_back(n);
  resp.notificationMessage = std::move(message);
  // The pointer is still good: takeHeld() has just seen the connection open, and the server's list
  // holds it.
  respond(p.conn.lock(), p.requestId, resp, p.requestHandle);
}

// Queues the node's new value for each reporting item on it, in any session. Nothing is sent here;
// the next tick does that.
void Server::dataChanged(size_t nodeIndex) {
  for (auto& [key, s] : sessions_) {
    for (auto& [sid, sub] : s->subscriptions) {
      for (const auto& item : sub->items) {
        if (item.node != nodeIndex || !item.reporting) continue;
        auto& q = sub->pending;
        const auto same = [&](const MonitoredItemNotification& n) {
          return n.clientHandle == item.clientHandle;
        };
        // With a queue of 2 holding 5 and 6, a new 7 leaves 6 and 7 if the oldest is discarded, or
        // else 5 and 7. With a queue of 1 both ways leave only 7.
        if (static_cast<size_t>(std::count_if(q.begin(), q.end(), same)) >= item.queueSize) {
          // The item's queue is full: drop its oldest value, or replace its newest.
          auto victim = item.discardOldest ? std::find_if(q.begin(), q.end(), same)
                                           : std::find_if(q.rbegin(), q.rend(), same).base() - 1;
          q.erase(victim);
        }
        q.push_back({item.clientHandle, valueOf(nodeIndex, TimestampsToReturn::Both)});
      }
    }
  }
}

// An id names one subscription across all sessions, since they share one counter. Both pointers
// are null if there is none.
std::pair<Server::Session*, Server::Subscription*> Server::findSubscription(uint32_t sid) {
  for (auto& [key, s] : sessions_) {
    if (auto it = s->subscriptions.find(sid); it != s->subscriptions.end()) {
      return {s.get(), it->second.get()};
    }
  }
  return {nullptr, nullptr};
}

// Sends the changes at once, bypassing timer and pending values, and without checking the client
// handles against the items. On false they are dropped, but no sequence number is used up, because
// the message is made only after a request has been found.
bool Server::publishChanges(uint32_t sid, Changes changes) {
  auto [s, sub] = findSubscription(sid);
  if (sub == nullptr) return false;
  auto p = takeHeld(*s);
  if (!p) return false;
  std::vector<MonitoredItemNotification> items;
  for (auto& [handle, value] : changes) items.push_back({handle, std::move(value)});
  answerPublish(*p, *sub, newMessage(*sub, std::move(items)));
  return true;
}

// ---- switches and getters

Server::Stats Server::GetStats() {
  return Run([this] {
    Stats s = stats_;
    // Counted afresh, and only for requests that could still be answered, by the same test as in
    // takeHeld().
    s.heldPublishes = 0;
    for (const auto& [key, session] : sessions_) {
      for (const auto& p : session->held) {
        auto conn = p.conn.lock();
        if (conn && !conn->closed) ++s.heldPublishes;
      }
    }
    return s;
  });
}

// Affects only Read and Write; the other services go on answering.
void Server::SetSilent(bool silent) {
  Run([&] { silent_ = silent; });
}

void Server::SendError(StatusCode code, const std::string& reason) {
  Run([&] {
    for (const auto& c : connections_) send(c, EncodeError(ErrorMessage{code, reason}));
  });
}

// The sessions survive, so a client that reconnects can activate its old one, unless `refuse`
// keeps it out.
void Server::DropConnections(bool refuse) {
  Run([&] {
    refuse_ = refuse;
    while (!connections_.empty()) {
      const ConnPtr c = connections_.back();  // close() removes it from the list
      boost::system::error_code ignored;
      c->socket.shutdown(tcp::socket::shutdown_both, ignored);
      close(c);
    }
  });
}

void Server::Refuse(bool refuse) {
  Run([&] { refuse_ = refuse; });
}

// Drops the sessions without a word: held Publish requests get no answer, unlike with
// ExpireSessions().
void Server::ForgetSessions() {
  Run([&] { sessions_.clear(); });
}

void Server::ExpireSessions() {
  Run([&] {
    for (auto& [key, s] : sessions_) endSubscriptions(*s, status::BadSessionIdInvalid);
    sessions_.clear();
  });
}

// The sessions stay usable; further Publish requests are refused until a new subscription is
// created.
void Server::ExpireSubscriptions() {
  Run([&] {
    for (auto& [key, s] : sessions_) endSubscriptions(*s, status::BadNoSubscription);
  });
}

bool Server::PublishDataChange(uint32_t sid, Changes changes) {
  return Run([&] { return publishChanges(sid, std::move(changes)); });
}

// Only stores the changes for read() to use. A second call before that read replaces the first.
void Server::PublishWithNextRead(uint32_t sid, Changes changes) {
  Run([&] { withNextRead_.emplace(sid, std::move(changes)); });
}

// Numbers and keeps a message without sending it, so the client sees a gap: after 4 comes 6. It
// can still fetch 5 with Republish, unless DiscardKept() removes that too.
void Server::LoseDataChange(uint32_t sid, Changes changes) {
  Run([&] {
    auto [s, sub] = findSubscription(sid);
    if (sub == nullptr) return;
    std::vector<MonitoredItemNotification> items;
    for (auto& [handle, value] : changes) items.push_back({handle, std::move(value)});
    (void)newMessage(*sub, std::move(items));
  });
}

void Server::DiscardKept() {
  Run([&] {
    for (auto& [key, s] : sessions_) {
      for (auto& [sid, sub] : s->subscriptions) sub->kept.clear();
    }
  });
}

size_t Server::SubscriptionCount() {
  return Run([&] {
    size_t n = 0;
    for (const auto& [key, s] : sessions_) n += s->subscriptions.size();
    return n;
  });
}

// The highest id that still exists, or 0 with no subscriptions. The maps are ordered, so each
// session's last entry is its largest.
uint32_t Server::LastSubscriptionId() {
  return Run([&] {
    uint32_t last = 0;
    for (const auto& [key, s] : sessions_) {
      if (!s->subscriptions.empty()) last = std::max(last, s->subscriptions.rbegin()->first);
    }
    return last;
  });
}

// Looked at only by a scripted server.
void Server::SetMissingNamespace(uint16_t ns) {
  Run([&] { missingNamespace_ = ns; });
}

// Replaces the whole set. Channels and sessions already set up keep what they have until their
// next open or activation.
void Server::SetSecureFaults(const SecureFaults& faults) {
  Run([&] { faults_ = faults; });
}

// The bytes come from the system's random source; the string serves as a plain byte container and
// may hold zeros.
std::string Server::randomBytes(size_t n) const {
  std::string out(n, '\0');
  if (n != 0) SystemRandom()(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  return out;
}

}  // namespace uaserver
