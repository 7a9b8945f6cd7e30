#include "opcua/client.hpp"

#include <boost/asio/post.hpp>

#include "opcua/connection.hpp"
#include "opcua/connector.hpp"
#include "opcua/link.hpp"
#include "opcua/requests.hpp"
#include "opcua/status_codes.hpp"
#include "opcua/subscriptions.hpp"

namespace opcua {

using common::Errorf;
using common::Result;
using common::Wrapf;
using common::concurrency::Completion;
using common::concurrency::Loop;
using common::concurrency::MutexLock;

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

ClientSettings withDefaults(ClientSettings s) {
  if (!s.random) s.random = SystemRandom();
  if (s.sessionName.empty()) s.sessionName = s.applicationName;
  return s;
}

}  // namespace

// The parts, in the order they are built; the connector's thread starts last.
struct Client::Impl {
  Impl(Loop* external, ClientSettings s)
      : settings(withDefaults(std::move(s))),
        ownLoop(external != nullptr ? nullptr : std::make_unique<Loop>("opcua-loop")),
        loop(external != nullptr ? *external : *ownLoop),
        requests(loop, link, settings.timings.requestTimeout),
        subscriptions(
            loop.Context(), settings, [this] { return requests.NextHandle(); },
            [this] { connector.RecreateStale(); }),
        maker(loop, requests, subscriptions, settings.onSubscriptionError,
              settings.onSubscriptionNotice),
        connector(settings, loop, link, requests, subscriptions, maker) {}

  const ClientSettings settings;
  std::unique_ptr<Loop> ownLoop;
  Loop& loop;
  Link link;
  Requester requests;
  Subscriptions subscriptions;
  SubscriptionMaker maker;
  Connector connector;
};

Result<std::vector<EndpointDescription>> FetchEndpoints(Loop& loop, const ClientSettings& settings,
                                                        Requester& requests,
                                                        const std::string& url) {
  if (loop.RunningInThisThread()) return Errorf("blocking OPC UA call on the network thread");
  std::shared_ptr<Connection> temp;
  auto opened = common::concurrency::AwaitOnLoop<void>(loop, [&](Completion<void> done) {
    temp = Connection::Create(loop.Context(),
                              ChannelSettings(settings, url, MakeSecurityPolicyNone()), nullptr);
    temp->Open([done](Result<void> r) { done(std::move(r)); });
  });
  Result<GetEndpointsResponse> resp = NotConnected();
  if (opened) {
    GetEndpointsRequest req;
    req.endpointUrl = url;
    resp = requests.CallOn<GetEndpointsResponse>(*temp, req);
  }
  if (temp) boost::asio::post(loop.Context(), [temp] { temp->Close(); });
  if (!opened) return opened.error();
  if (!resp) return resp.error();
  return std::move(resp.value().endpoints);
}

// -------------------------------------------------------------------- Client

Client::Client(ClientSettings settings)
    : impl_(std::make_shared<Impl>(nullptr, std::move(settings))) {
  impl_->subscriptions.SetOwner(impl_);
  impl_->connector.SetOwner(impl_);
}

Client::Client(Loop& loop, ClientSettings settings)
    : impl_(std::make_shared<Impl>(&loop, std::move(settings))) {
  impl_->subscriptions.SetOwner(impl_);
  impl_->connector.SetOwner(impl_);
}

Client::~Client() {
  Close();
  // Before the last reference goes, so that the loop's thread never ends up destroying (and
  // joining) itself.
  if (impl_->ownLoop) impl_->ownLoop->Stop();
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
  wv.value.value = value;
  req.nodesToWrite.push_back(std::move(wv));
  GW_TRY(resp, impl_->requests.Call<WriteResponse>(req, Gate::kSession));
  if (resp.results.empty()) {
    return StatusError(status::BadUnexpectedError,
                       fmt::format("the server returned no status for {}", node.ToString()));
  }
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

ConnectionState Client::State() const {
  MutexLock lock(impl_->link.mu);
  return impl_->link.reported;
}

uint64_t Client::DroppedNotifications() const {
  return impl_->subscriptions.Dropped();
}

}  // namespace opcua
