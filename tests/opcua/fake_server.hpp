#pragma once
// A small scripted OPC UA server on loopback for the client's unit tests: policy None (and, when
// given a certificate, Basic256Sha256/SignAndEncrypt with signed sessions and encrypted
// user-name passwords), single chunk requests, sessions, Read, Write, subscriptions with held
// Publish requests, notification messages kept until acknowledged (Republish), and switches to
// misbehave (stay silent, send an Error message, drop
// connections, forget sessions, break its proofs). Nodes of namespace 2 (or another chosen) do not
// exist for monitored items.
// Thread-safety: the server runs on its own thread; the public methods may be called from any
// thread.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "opcua/crypto.hpp"
#include "opcua/secure_channel.hpp"
#include "opcua/services.hpp"

namespace opcua::testing {

class FakeServer {
 public:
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
    std::vector<uint32_t> clientHandles;  // of every monitored item created, in order
    std::vector<SubscriptionAcknowledgement> acks;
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

  // With `certificate`, also offers Basic256Sha256/SignAndEncrypt with it.
  explicit FakeServer(ClientCertificate certificate = {});
  ~FakeServer();

  std::string EndpointUrl() const;

  // Runs `f` on the server's thread and returns its result.
  template <class F>
  auto Run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto future = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return future.get();
  }

  Stats GetStats();
  // Requests (other than Publish) get no answer while silent.
  void SetSilent(bool silent);
  // Sends an Error message on every connection and closes them.
  void SendError(StatusCode code, const std::string& reason);
  // Closes every connection; with `refuse`, new connections are closed at once.
  void DropConnections(bool refuse = false);
  void Refuse(bool refuse);
  // Forgets sessions and subscriptions, as a restarted server does.
  void ForgetSessions();
  // Forgets sessions only, as when they time out at the server.
  void ExpireSessions();
  // Ends every subscription (their lifetime ran out); held Publish requests learn it at once.
  void ExpireSubscriptions();
  // Answers one held Publish request of subscription `sid` with data changes.
  bool PublishDataChange(uint32_t sid, std::vector<std::pair<uint32_t, DataValue>> items);
  // As PublishDataChange, but only when the next Read comes: its Publish response then goes out
  // in one write with the Read's, ahead of it.
  void PublishWithNextRead(uint32_t sid, std::vector<std::pair<uint32_t, DataValue>> items);
  // A message of data changes sent over a connection that died on the way: it takes the next
  // sequence number and only Republish gets it.
  void LoseDataChange(uint32_t sid, std::vector<std::pair<uint32_t, DataValue>> items);
  // Forgets the messages kept for Republish, as a server whose queue of them overflowed.
  void DiscardKept();
  size_t SubscriptionCount();
  // The newest subscription's id, or 0.
  uint32_t LastSubscriptionId();
  void SetValue(const NodeId& node, Variant v);
  // Monitored items of nodes in namespace `ns` are refused with BadNodeIdUnknown.
  void SetMissingNamespace(uint16_t ns);
  void SetSecureFaults(const SecureFaults& faults);

 private:
  struct Conn;
  void accept();
  void onMessage(const std::shared_ptr<Conn>& c, std::span<uint8_t> message);
  void handleRequest(const std::shared_ptr<Conn>& c, uint32_t requestId,
                     std::span<const uint8_t> body);
  template <class T>
  void respond(const std::shared_ptr<Conn>& c, uint32_t requestId, const T& response);
  void respondFault(const std::shared_ptr<Conn>& c, uint32_t requestId, StatusCode code);
  void write(const std::shared_ptr<Conn>& c, Bytes bytes);
  void writeMore(const std::shared_ptr<Conn>& c);
  void readMore(const std::shared_ptr<Conn>& c);
  bool validSession(const RequestHeader& h) const;
  bool openSecured(const std::shared_ptr<Conn>& c, std::span<uint8_t> message);
  std::string nonce(size_t n) const;
  EndpointDescription securedEndpoint() const;
  void activateSecured(const ActivateSessionRequest& req, ActivateSessionResponse& resp,
                       StatusCode& fault);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::map<uint32_t, std::deque<std::pair<std::weak_ptr<Conn>, uint32_t>>> heldPublishes_;
  std::set<uint32_t> sessions_;  // valid authentication tokens (ns=1 numeric)
  struct SessionKeys {
    std::string clientCertificate;
    std::string nonce;  // the latest one sent
  };
  std::map<uint32_t, SessionKeys> sessionKeys_;
  ClientCertificate certificate_;
  SecureFaults faults_;
  std::map<uint32_t, std::vector<uint32_t>> subscriptions_;
  std::map<uint32_t, uint32_t> sequence_;  // per subscription
  // Sent and not yet acknowledged, per subscription.
  std::map<uint32_t, std::map<uint32_t, NotificationMessage>> kept_;
  NotificationMessage dataChangeMessage(uint32_t sid,
                                        std::vector<std::pair<uint32_t, DataValue>> items);
  bool answerPublish(uint32_t sid, std::vector<std::pair<uint32_t, DataValue>> items);
  std::optional<std::pair<uint32_t, std::vector<std::pair<uint32_t, DataValue>>>> withNextRead_;
  Bytes* batch_ = nullptr;  // while set, what would be written is collected there
  std::map<std::string, Variant> values_;
  uint32_t nextToken_ = 1000;
  uint32_t nextSubscription_ = 500;
  uint32_t nextChannel_ = 1;
  bool silent_ = false;
  bool refuse_ = false;
  uint16_t missingNamespace_ = 2;
  Stats stats_;
  std::thread thread_;
};

}  // namespace opcua::testing
