#pragma once
// The OPC UA client: endpoints, one session over one secure channel, Read and Write of values,
// subscriptions to data changes, and automatic reconnection with the subscriptions restored.
// Thread-safety: every public method may be called from any thread except the network loop's,
// and from several threads at once; each call blocks until its answer.
//
// Inside (src/opcua), from the top: the connector's thread sets up, restores and closes the
// connection, changes the subscriptions and runs their Publish loop, and watches the socket while
// no caller does (connector.hpp, subscriptions.hpp, with the session's requests built and checked
// in session.hpp); a request of the application is encoded on its own thread, which then reads
// the socket for its response itself unless another thread does (requests.hpp over the channel's
// driver, channel.hpp); the channel's protocol and the link's one state machine are socket-free
// (channel_session.hpp); the settings and reported types live in settings.hpp.
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "opcua/services.hpp"
#include "opcua/settings.hpp"
#include "opcua/types.hpp"

namespace common::concurrency {
class Loop;
}

namespace opcua {

class Client {
 public:
  explicit Client(ClientSettings settings = {});
  // Beside the network loop `loop`, which outlives this client: its thread may not call the
  // client, and once it stops, every call fails, naming it. Nothing of the client runs on it.
  Client(common::concurrency::Loop& loop, ClientSettings settings = {});
  // Closes the session and joins every thread of this client.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Asks the server at `url` for its endpoints over a short connection of its own.
  common::Result<std::vector<EndpointDescription>> GetEndpoints(const std::string& url);

  // Opens the secure channel, creates and activates the session. Once connected, a lost
  // connection is re-established on its own until Close(). A user-name identity needs a
  // channel or user-token policy that encrypts the password.
  common::Result<void> Connect(const ConnectOptions& options);

  // The Value attribute of one node, with the status the server gave it.
  common::Result<DataValue> Read(const NodeId& node);
  // Any attributes of any nodes (kAttribute*) in one request: one value per item, in order, each
  // with the status the server gave it (BadAttributeIdInvalid for an attribute the node lacks).
  common::Result<std::vector<DataValue>> Read(const std::vector<ReadValueId>& items);
  // Writes the Value attribute; returns the server's status for the node.
  common::Result<StatusCode> Write(const NodeId& node, const Variant& value);

  // Creates a subscription with one monitored item per node and delivers their data changes to
  // `handler`, each once and in the server's order (notifications lost with a connection while
  // the session survived are asked for again). The subscription is re-created after the server
  // lost it; a re-creation the server refuses is retried at every reconnect interval. The handler
  // must not call Unsubscribe or Close.
  common::Result<SubscriptionHandle> Subscribe(const std::vector<NodeId>& nodes,
                                               const SubscriptionSettings& settings,
                                               DataChangeHandler handler);
  common::Result<void> Unsubscribe(SubscriptionHandle handle);

  // Closes the session and the channel, ends reconnection and every subscription.
  void Close();

  ConnectionState State() const;
  // Notifications dropped because the delivering thread fell behind, over all subscriptions.
  uint64_t DroppedNotifications() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace opcua
