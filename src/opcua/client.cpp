/*
 * Turns each public call into work for the parts held in Impl. Reads and writes are built here as
 * request structures and go through the requester behind Gate::kSession, and the number of results
 * is checked before one is used. Connecting, subscribing, unsubscribing and closing are handed to
 * the connector, while the state comes from the channel and the drop count from the subscriptions.
 */
#include "opcua/client.hpp"

#include "common/concurrency/loop.hpp"
#include "opcua/channel.hpp"
#include "opcua/connector.hpp"
#include "opcua/requests.hpp"
#include "opcua/status_codes.hpp"
#include "opcua/subscriptions.hpp"

namespace opcua {

using common::Result;
using common::Wrapf;
using common::concurrency::Loop;

namespace {

// Fills only what the application left empty: with applicationName "plant" and no sessionName the
// session is called "plant", while a sessionName that was set is kept.
ClientSettings withDefaults(ClientSettings s) {
  if (!s.random) s.random = SystemRandom();
  if (s.sessionName.empty()) s.sessionName = s.applicationName;
  return s;
}

}  // namespace

// The parts, in the order they are built; the connector's thread starts last and ends first.
struct Client::Impl {
  // The second callback names the connector, which is built after the subscriptions that hold it,
  // so it must not run until construction is over.
  Impl(Loop* loop, ClientSettings s)
      : settings(withDefaults(std::move(s))),
        loop(loop),
        channel(ChannelSettingsFor(settings), loop),
        requests(loop, channel, settings.timings.requestTimeout),
        delivery(settings.notificationQueueCapacity, settings.lifeSigns),
        subscriptions(
            settings, channel, delivery, [this] { return requests.NextHandle(); },
            [this] { connector.RecreateStale(); }),
        maker(requests, subscriptions, delivery, settings.onSubscriptionError,
              settings.onSubscriptionNotice),
        connector(settings, loop, channel, requests, subscriptions, maker, delivery) {}

  // Members are initialized in this order, whatever the initializer list says; moving one above a
  // part its constructor takes would hand over an object not yet built.
  const ClientSettings settings;
  Loop* const loop;
  Channel channel;
  Requester requests;
  Delivery delivery;
  Subscriptions subscriptions;
  SubscriptionMaker maker;
  Connector connector;
};

// -------------------------------------------------------------------- Client

Client::Client(ClientSettings settings)
    : impl_(std::make_unique<Impl>(nullptr, std::move(settings))) {}

Client::Client(Loop& loop, ClientSettings settings)
    : impl_(std::make_unique<Impl>(&loop, std::move(settings))) {}

// Closes while every part still exists, also when the application has called Close already or
// never connected.
Client::~Client() {
  Close();
}

Result<std::vector<EndpointDescription>> Client::GetEndpoints(const std::string& url) {
  auto r = FetchEndpoints(impl_->loop, impl_->settings, impl_->requests, url);
  if (!r) return Wrapf(r.error(), "getting the endpoints of {} failed: {}", url, r.error());
  return r;
}

Result<void> Client::Connect(const ConnectOptions& options) {
  return impl_->connector.Connect(options);
}

Result<DataValue> Client::Read(const NodeId& node) {
  ReadRequest req;
  req.maxAge = 0;
  req.timestampsToReturn = TimestampsToReturn::Both;
  req.nodesToRead.push_back(ReadValueId{node, kAttributeValue, {}, {}});
  GW_TRY(resp, impl_->requests.Call<ReadResponse>(req, Gate::kSession));
  // Guards front(), which is undefined on an empty vector; results beyond the first are ignored.
  if (resp.results.empty()) {
    return StatusError(status::BadUnexpectedError,
                       fmt::format("the server returned no value for {}", node.ToString()));
  }
  return std::move(resp.results.front());
}

Result<std::vector<DataValue>> Client::Read(const std::vector<ReadValueId>& items) {
  ReadRequest req;
  req.maxAge = 0;
  req.timestampsToReturn = TimestampsToReturn::Neither;
  req.nodesToRead = items;
  GW_TRY(resp, impl_->requests.Call<ReadResponse>(req, Gate::kSession));
  // Callers match values to items by position, so two values for three items fail the whole call.
  if (resp.results.size() != items.size()) {
    return StatusError(status::BadUnexpectedError,
                       fmt::format("the server returned {} values for {} attributes",
                                   resp.results.size(), items.size()));
  }
  return std::move(resp.results);
}

Result<StatusCode> Client::Write(const NodeId& node, const Variant& value) {
  WriteRequest req;
  WriteValue wv;
  wv.nodeId = node;
  wv.attributeId = kAttributeValue;
  // Only the value is set; the other fields of the DataValue keep their defaults.
  wv.value.value = value;
  req.nodesToWrite.push_back(std::move(wv));
  GW_TRY(resp, impl_->requests.Call<WriteResponse>(req, Gate::kSession));
  if (resp.results.empty()) {
    return StatusError(status::BadUnexpectedError,
                       fmt::format("the server returned no status for {}", node.ToString()));
  }
  // A write the server refuses is still a successful Result, holding the bad status, so callers
  // must check both.
  return resp.results.front();
}

Result<SubscriptionHandle> Client::Subscribe(const std::vector<NodeId>& nodes,
                                             const SubscriptionSettings& settings,
                                             DataChangeHandler handler) {
  return impl_->connector.Subscribe(nodes, settings, std::move(handler));
}

Result<void> Client::Unsubscribe(SubscriptionHandle handle) {
  return impl_->connector.Unsubscribe(handle);
}

void Client::Close() {
  impl_->connector.Close();
}

// A snapshot: the link may change state before the caller acts on it.
ConnectionState Client::State() const {
  return impl_->channel.Reported();
}

uint64_t Client::DroppedNotifications() const {
  return impl_->subscriptions.Dropped();
}

}  // namespace opcua
