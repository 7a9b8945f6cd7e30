#pragma once
// What the OPC UA client is set up with and what it reports: its settings and timings, the
// options of one connection (endpoint, security, identity), the settings of a subscription, the
// handlers it calls and the state of its connection; and the parts of an endpoint URL. Plain
// types, no I/O: every layer of the stack may use them, the facade (client.hpp) hands them on.
// Thread-safety: plain values; the handlers say where they are called.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "opcua/crypto.hpp"
#include "opcua/security_policy.hpp"
#include "opcua/services.hpp"
#include "opcua/transport.hpp"
#include "opcua/types.hpp"

namespace common::concurrency {
class LifeSigns;
}

namespace opcua {

struct ClientTimings {
  std::chrono::milliseconds requestTimeout{10000};
  std::chrono::milliseconds reconnectInterval{5000};
  // The shortest secure-channel token lifetime taken from a server, unless channelLifetimeMs
  // asks for less: a server granting less is renewed as if it had granted this much. Servers
  // grant minutes to hours when asked for an hour, so only a broken or hostile one meets the
  // floor; ten seconds bound renewals, each a few private-key operations with Basic256Sha256,
  // to one every 7.5 s.
  std::chrono::milliseconds minChannelLifetime{10000};
};

// Where the client's two long-lived threads show their life to a watchdog, each as a task on
// events under its thread's name (common::concurrency::LifeSigns): the connector ("opcua-reconn")
// for each step it takes up (a Connect, Close, Subscribe or Unsubscribe, an attempt to reconnect,
// what it does after each wait), the delivering thread ("opcua-pub") for each call of a
// data-change handler. Waiting, however long, is no sign of trouble; a step that runs past its
// limit is. The limits hold whatever a healthy step takes:
//   connector  every request of a step ends within the request time-out. The longest step is a
//              reconnection: the endpoints asked for again (a channel of its own, GetEndpoints, a
//              second to close it), the channel, the session re-activated or made anew (create,
//              activate), then per subscription CreateSubscription, CreateMonitoredItems and, when
//              refused, DeleteSubscriptions: at 10 s about 1 min and 30 s per subscription (2.5 min
//              with the gateway's three); Close and Unsubscribe also wait for a handler call under
//              way. 10 min, above the delivering thread's limit, so that a stuck handler is named
//              as the delivering thread.
//   delivery   a handler that hands the change over returns within moments; 2 min leave a stalled
//              write of a log record its time.
struct LifeSignSettings {
  common::concurrency::LifeSigns* signs = nullptr;  // null: nobody watches
  std::chrono::milliseconds connectorLimit{10 * 60 * 1000};
  std::chrono::milliseconds deliveryLimit{2 * 60 * 1000};
};

enum class ConnectionState { Disconnected, Connecting, Connected, Reconnecting };
std::string_view ToString(ConnectionState state);

// One subscription's failure that is not tied to a request: a dropped notification (the
// delivering task fell behind), a notification message the server no longer had when asked for
// it again, a status change from the server, a failed re-creation (reported once; it is retried
// at every reconnect interval).
using SubscriptionErrorHandler = std::function<void(uint32_t subscriptionId, const common::Error&)>;
// News of one subscription that needs no action: made again after its re-creation was refused.
using SubscriptionNoticeHandler =
    std::function<void(uint32_t subscriptionId, const std::string& notice)>;
// A change of the connection state; `cause` is set when a loss or failed attempt caused it.
using StateHandler = std::function<void(ConnectionState state, const common::Error* cause)>;

// What the verifier of a server's certificate decides on.
struct ServerCertificateCheck {
  // The certificate the secured channel is about to be opened with.
  const Certificate& certificate;
  std::string_view endpointUrl;
  // The application URI of the endpoint's server description.
  std::string_view serverApplicationUri;
  // False in Connect, true when re-establishing a lost connection.
  bool reconnecting = false;
};
// Ok: the server is trusted. An error ends the attempt to connect with that error.
using ServerCertificateVerifier =
    std::function<common::Result<void>(const ServerCertificateCheck&)>;

struct ClientSettings {
  std::string applicationUri = "urn:opcua-client";
  std::string productUri = "urn:opcua-client";
  std::string applicationName = "OPC UA client";
  std::string sessionName;  // empty: the application name
  std::vector<std::string> locales{"en-us"};
  std::chrono::milliseconds sessionTimeout{20 * 60 * 1000};
  uint32_t channelLifetimeMs = 3600000;
  TransportLimits limits;
  ClientTimings timings;
  // Publish requests kept at the server while subscriptions exist (fewer if it says so).
  size_t maxPublishRequests = 4;
  // Notifications of one subscription that wait for its handler, at most.
  size_t notificationQueueCapacity = 8192;
  // Client handles of monitored items count upward from here.
  uint32_t firstClientHandle = 101;
  // Where the connector's and the delivering thread's life is watched; must outlive the client.
  LifeSignSettings lifeSigns;
  RandomSource random;  // empty: the system's generator
  // The handlers are called on the client's connecting thread ("opcua-reconn"), one at a time and
  // never under a lock of the client; they must not block and must not call this client.
  SubscriptionErrorHandler onSubscriptionError;
  SubscriptionNoticeHandler onSubscriptionNotice;
  StateHandler onStateChange;
  // Asked before every secured channel, in Connect and at every reconnection, and so before the
  // session or the user's password is sent to the server. On reconnection the server is asked
  // for its endpoints again first, so a certificate it has changed meanwhile is the one checked.
  // Runs on the client's connecting thread, may take a moment (files), must not call this
  // client. Empty: every certificate is accepted.
  ServerCertificateVerifier verifyServerCertificate;
};

struct AnonymousIdentity {
  std::string policyId;  // empty: taken from the server's endpoint description
};
struct UserNameIdentity {
  // Empty: the first user-name token policy the server lists for the channel's policy and mode.
  std::string policyId;
  std::string userName;
  std::string password;
  // The user-token policy's security policy, which protects the password; empty: the channel's.
  std::string securityPolicyUri;
};
using Identity = std::variant<AnonymousIdentity, UserNameIdentity>;

struct ConnectOptions {
  std::string endpointUrl;
  std::string securityPolicyUri{kSecurityPolicyNoneUri};
  MessageSecurityMode securityMode = MessageSecurityMode::None;
  ByteString serverCertificate;      // DER, from the chosen endpoint
  std::string serverApplicationUri;  // from the chosen endpoint's server description
  Identity identity = AnonymousIdentity{};
  // Needed by secured policies. With it, the session announces the certificate's URI entry as
  // the application URI (ClientSettings::applicationUri when it has none).
  ClientCertificate clientCertificate;
};

struct SubscriptionSettings {
  std::chrono::milliseconds publishingInterval{100};
  uint32_t lifetimeCount = 10000;
  uint32_t maxKeepAliveCount = 3000;
  uint32_t maxNotificationsPerPublish = 10000;
  uint8_t priority = 0;
  // Monitored items.
  double samplingIntervalMs = 0;  // the server's fastest
  uint32_t queueSize = 10;
  bool discardOldest = true;
  TimestampsToReturn timestamps = TimestampsToReturn::Both;
};

// One notification: the node and its new value, or an error when it matched no node.
struct DataChange {
  NodeId node;
  DataValue value;
  std::optional<common::Error> error;
};
// Called on the client's one delivering thread ("opcua-pub"), one notification after the other in
// the server's order, with the server's current id of the subscription. The thread is shared by
// every subscription of the client: a handler that takes long holds back the notifications of the
// others too.
using DataChangeHandler = std::function<void(uint32_t subscriptionId, const DataChange& change)>;

// A subscription of this client; stays valid across reconnections.
struct SubscriptionHandle {
  uint64_t key = 0;
};

// The parts of "opc.tcp://host:port/path"; the port defaults to 4840.
struct EndpointAddress {
  std::string host;
  std::string port;
};
common::Result<EndpointAddress> ParseEndpointUrl(std::string_view url);

}  // namespace opcua
