#pragma once
// A small, fast OPC UA server on our own codec, as the peer of benchmarks and tests that need a
// server whose own cost does not hide the client's: UA-TCP, secure channels with policy None and
// Basic256Sha256/SignAndEncrypt, GetEndpoints, sessions (anonymous and user name), Read and Write
// of a few variables, and subscriptions that report data changes of written nodes and send
// keep-alives. No plant logic. Every written value is kept; a write of another type than the
// node's is refused with BadTypeMismatch.
// Thread-safety: the server lives on the one thread that runs its io_context; construct, use and
// destroy it there (or before and after that thread runs).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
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
  std::string applicationUri = "urn:velto:uaserver";
  // The server's certificate and key; secured channels and encrypted passwords need them.
  opcua::ClientCertificate certificate;
  bool anonymous = true;
  // The one accepted user-name login; none when the name is empty.
  std::string user;
  std::string password;
  std::vector<Variable> nodes;
  // Each request's service on standard error.
  bool verbose = false;
};

// The node whose value is the size in bytes of the last Read request and of its response
// ([request, response], UInt32), counted over reads of other nodes: what a Read costs on the
// wire, for the benchmarks' bare TCP floor.
inline const opcua::NodeId kLastReadSizesNode{1, std::string("uaserver.lastReadSizes")};

class Server {
 public:
  Server(boost::asio::io_context& io, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const { return port_; }
  std::string EndpointUrl() const;
  // Closes the listening socket, every connection and every subscription timer.
  void Stop();

 private:
  struct Connection;
  struct Session;
  struct Subscription;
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
  opcua::StatusCode checkIdentity(const ConnPtr& c, const Session& s,
                                  const opcua::ActivateSessionRequest& req) const;

  // Subscriptions: every publishing interval a subscription sends its queued data changes, or
  // after its keep-alive count of empty intervals a keep-alive, in answer to a held Publish
  // request; with none held it is late and answers the next one at once.
  void schedule(const std::string& sessionKey, Subscription& sub);
  void tick(Session& s, Subscription& sub);
  bool sendPublish(Session& s, Subscription& sub);
  void dataChanged(size_t nodeIndex);
  void endSession(Session& s, opcua::StatusCode heldPublishAnswer);
  void dropExpiredSessions();

  std::vector<opcua::EndpointDescription> endpoints() const;
  Session* findSession(const opcua::NodeId& token);
  std::optional<size_t> findNode(const opcua::NodeId& id) const;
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
};

}  // namespace uaserver
