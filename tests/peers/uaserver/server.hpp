#pragma once
// Our own OPC UA test server on our codec, in two uses: the fast peer of benchmarks and peer tests
// (a process of its own, main.cpp), whose own cost does not hide the client's, and the scripted
// server of the client's unit tests (in the test's process, tests/opcua/fake_server.hpp), whose
// switches below make it misbehave. It speaks UA-TCP, secure channels with policy None and
// Basic256Sha256/SignAndEncrypt and their renewals, GetEndpoints, sessions (anonymous and user
// name; on secured channels signed, passwords encrypted with the latest nonce), Read and Write of
// a few variables, and subscriptions that report data changes of written nodes and send
// keep-alives, or in the scripted use only what the test hands in; notification messages are kept
// until acknowledged (Republish). No plant logic. Every written value is kept; a write of another
// type than the node's is refused with BadTypeMismatch.
// Thread-safety: the server lives on the one thread that runs its io_context; construct and
// destroy it there (or before and after that thread runs). Run, the switches and the getters
// below may also be called from any other thread while that thread runs the io_context: they run
// there and wait for it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "opcua/crypto.hpp"
#include "opcua/secure_channel.hpp"
#include "opcua/services.hpp"

namespace uaserver {

// One variable of the address space.
struct Variable {
  opcua::NodeId id;
  opcua::Variant value;  // its type is the node's data type
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: a free port
  std::string path;   // of the endpoint URL, after the port
  std::string applicationUri = "urn:velto:uaserver";
  // The server's certificate and key; secured channels and encrypted passwords need them.
  opcua::ClientCertificate certificate;
  bool anonymous = true;
  // The one accepted user-name login; none when the name is empty.
  std::string user;
  std::string password;
  std::vector<Variable> nodes;
  // The unit tests' server: a write makes a node that is not there (as SetValue does) and may
  // change a node's type; monitored items are taken for any node outside the missing namespace (see
  // SetMissingNamespace), without a first value; subscriptions publish only what
  // PublishDataChange hands in (no data changes of writes, no keep-alives); every user name and
  // password is taken; channel tokens live as long as the client asks.
  bool scripted = false;
  // Each request's service on standard error.
  bool verbose = false;
};

// The node whose value is the size in bytes of the last Read request and of its response
// ([request, response], UInt32), counted over reads of other nodes: what a Read costs on the
// wire, for the benchmarks' bare TCP floor.
inline const opcua::NodeId kLastReadSizesNode{1, std::string("uaserver.lastReadSizes")};

// Data changes of a notification message: client handle and value.
using Changes = std::vector<std::pair<uint32_t, opcua::DataValue>>;

class Server {
 public:
  // What the server saw, for the tests' checks.
  struct Stats {
    int opens = 0;
    int createSession = 0;
    int activateSession = 0;
    int activateFailed = 0;
    int closeSession = 0;
    int createSubscription = 0;
    int createMonitoredItems = 0;
    int reads = 0;
    int unanswered = 0;  // reads and writes left unanswered while silent
    int connections = 0;
    size_t heldPublishes = 0;
    std::vector<uint32_t> clientHandles;  // of every monitored item asked for, in order
    std::vector<opcua::SubscriptionAcknowledgement> acks;
    std::vector<uint32_t> republished;  // sequence numbers asked for again, in order
    std::string lastAnonymousPolicyId;
    // Secured sessions.
    std::string lastApplicationUri;
    int validClientSignatures = 0;
    int invalidClientSignatures = 0;
    std::string lastUserPolicyId;
    std::string lastUserName;
    std::string lastPassword;  // as decrypted
    std::string lastPasswordAlgorithm;
  };

  // Misbehaviour of a secured server (and the channel nonce and token lifetime of any).
  struct SecureFaults {
    size_t channelNonceLength = 32;
    size_t noneChannelNonceLength = 0;  // of channels with policy None
    size_t sessionNonceLength = 32;
    bool breakSessionSignature = false;
    uint32_t tokenLifetimeMs = 0;  // 0: as requested
  };

  Server(boost::asio::io_context& io, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const { return port_; }
  std::string EndpointUrl() const;
  // Closes the listening socket, every connection and every subscription timer.
  void Stop();

  // Runs `f` on the server's thread and returns its result.
  template <class F>
  auto Run(F f) -> decltype(f()) {
    if (io_.get_executor().running_in_this_thread()) return f();
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return done.get();
  }

  // ---- switches and getters

  Stats GetStats();
  // Reads and writes get no answer while silent.
  void SetSilent(bool silent);
  // Sends an Error message on every connection (the client is to close it).
  void SendError(opcua::StatusCode code, const std::string& reason);
  // Closes every connection; with `refuse`, new connections are closed at once.
  void DropConnections(bool refuse = false);
  void Refuse(bool refuse);
  // Forgets sessions and subscriptions, as a restarted server does.
  void ForgetSessions();
  // Ends every session with its subscriptions, as when they time out at the server.
  void ExpireSessions();
  // Ends every subscription (their lifetime ran out); held Publish requests learn it at once.
  void ExpireSubscriptions();
  // Answers one held Publish request of subscription `sid`'s session with data changes.
  bool PublishDataChange(uint32_t sid, Changes changes);
  // As PublishDataChange, but only when the next Read comes: its Publish response then goes out
  // in one write with the Read's, ahead of it.
  void PublishWithNextRead(uint32_t sid, Changes changes);
  // A message of data changes sent over a connection that died on the way: it takes the next
  // sequence number and only Republish gets it.
  void LoseDataChange(uint32_t sid, Changes changes);
  // Forgets the messages kept for Republish, as a server whose queue of them overflowed.
  void DiscardKept();
  size_t SubscriptionCount();
  // The newest subscription's id, or 0.
  uint32_t LastSubscriptionId();
  // Sets a node's value (and type), making the node if it is not there.
  void SetValue(const opcua::NodeId& node, opcua::Variant v);
  // Scripted: monitored items of nodes in namespace `ns` are refused with BadNodeIdUnknown
  // (namespace 2 at first).
  void SetMissingNamespace(uint16_t ns);
  void SetSecureFaults(const SecureFaults& faults);

 private:
  struct Connection;
  struct Session;
  struct Subscription;
  struct HeldPublish;
  struct Node {
    Variable variable;
    opcua::DateTime changed;
    bool writable = true;
    bool currentTime = false;  // the server's clock, read at each read
  };
  using ConnPtr = std::shared_ptr<Connection>;
  using Body = std::span<const uint8_t>;

  // Connections and chunks.
  void accept();
  void readMore(const ConnPtr& c);
  void onMessage(const ConnPtr& c, std::span<uint8_t> message);
  void hello(const ConnPtr& c, std::span<const uint8_t> message);
  bool openChannel(const ConnPtr& c, std::span<const uint8_t> message);
  void handle(const ConnPtr& c, uint32_t requestId, bool open, Body body);
  void fail(const ConnPtr& c, opcua::StatusCode code, const std::string& reason);
  void close(const ConnPtr& c);
  void send(const ConnPtr& c, std::span<const uint8_t> bytes);
  void writeMore(const ConnPtr& c);
  template <class T>
  void respond(const ConnPtr& c, uint32_t requestId, T& response, uint32_t requestHandle);
  void respondFault(const ConnPtr& c, uint32_t requestId, uint32_t requestHandle,
                    opcua::StatusCode code);
  // Decodes a request of type Req and hands it to `service`, with its session when Session is
  // in the signature (refusing requests without a valid, activated session of this channel).
  template <class Req, class Fn>
  void serve(const ConnPtr& c, uint32_t requestId, Body body, Fn service);

  // Services.
  void openSecureChannel(const ConnPtr& c, uint32_t id, opcua::OpenSecureChannelRequest& req);
  void getEndpoints(const ConnPtr& c, uint32_t id, opcua::GetEndpointsRequest& req);
  void createSession(const ConnPtr& c, uint32_t id, opcua::CreateSessionRequest& req);
  void activateSession(const ConnPtr& c, uint32_t id, opcua::ActivateSessionRequest& req);
  void closeSession(const ConnPtr& c, uint32_t id, opcua::CloseSessionRequest& req);
  void read(const ConnPtr& c, uint32_t id, Session& s, opcua::ReadRequest& req);
  void write(const ConnPtr& c, uint32_t id, Session& s, opcua::WriteRequest& req);
  void createSubscription(const ConnPtr& c, uint32_t id, Session& s,
                          opcua::CreateSubscriptionRequest& req);
  void createMonitoredItems(const ConnPtr& c, uint32_t id, Session& s,
                            opcua::CreateMonitoredItemsRequest& req);
  void deleteSubscriptions(const ConnPtr& c, uint32_t id, Session& s,
                           opcua::DeleteSubscriptionsRequest& req);
  void publish(const ConnPtr& c, uint32_t id, Session& s, opcua::PublishRequest& req);
  void republish(const ConnPtr& c, uint32_t id, Session& s, opcua::RepublishRequest& req);
  opcua::StatusCode checkIdentity(const ConnPtr& c, const Session& s,
                                  const opcua::ActivateSessionRequest& req);

  // Subscriptions: every publishing interval a subscription sends its queued data changes, or
  // after its keep-alive count of empty intervals a keep-alive, in answer to a held Publish
  // request; with none held it is late and answers the next one at once.
  void schedule(const std::string& sessionKey, Subscription& sub);
  void tick(Session& s, Subscription& sub);
  bool sendPublish(Session& s, Subscription& sub);
  // The oldest held Publish request whose connection is still open.
  std::optional<HeldPublish> takeHeld(Session& s);
  // A new notification message of `sub`, kept until it is acknowledged.
  opcua::NotificationMessage newMessage(Subscription& sub,
                                        std::vector<opcua::MonitoredItemNotification> items);
  void answerPublish(HeldPublish& p, Subscription& sub, opcua::NotificationMessage message);
  bool publishChanges(uint32_t sid, Changes changes);
  std::pair<Session*, Subscription*> findSubscription(uint32_t sid);
  // Ends the session's subscriptions and answers its held Publish requests.
  void endSubscriptions(Session& s, opcua::StatusCode heldPublishAnswer);
  void dataChanged(size_t nodeIndex);
  void dropExpiredSessions();

  std::vector<opcua::EndpointDescription> endpoints() const;
  Session* findSession(const opcua::NodeId& token);
  std::optional<size_t> findNode(const opcua::NodeId& id) const;
  void setValue(const opcua::NodeId& id, const opcua::Variant& value, opcua::DateTime changed);
  opcua::DataValue valueOf(size_t nodeIndex, opcua::TimestampsToReturn timestamps) const;
  std::string randomBytes(size_t n) const;

  boost::asio::io_context& io_;
  ServerOptions options_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  opcua::Certificate certificate_;
  std::vector<Node> nodes_;
  std::vector<ConnPtr> connections_;
  // By authentication token.
  std::map<std::string, std::unique_ptr<Session>> sessions_;
  uint32_t nextChannelId_ = 1;
  uint32_t nextSessionId_ = 1;
  uint32_t nextSubscriptionId_ = 1;
  uint32_t nextItemId_ = 1;
  // Bytes of the request being handled and of the last response sent; of the last Read.
  size_t requestBytes_ = 0;
  size_t responseBytes_ = 0;
  uint32_t readRequestBytes_ = 0;
  uint32_t readResponseBytes_ = 0;
  bool stopped_ = false;
  // Set by the switches.
  Stats stats_;
  SecureFaults faults_;
  bool silent_ = false;
  bool refuse_ = false;
  uint16_t missingNamespace_ = 2;
  std::optional<std::pair<uint32_t, Changes>> withNextRead_;
};

}  // namespace uaserver
