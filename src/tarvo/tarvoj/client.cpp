#include "tarvo/tarvoj/client.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <stdexcept>
#include <variant>

#include "tarvo/tarvoj/log.hpp"
#include "tarvo/tarvoj/state.hpp"
#include "tarvo/tarvoj/validator.hpp"

namespace tarvo::tarvoj {

namespace detail {

// Lets the client wait, when it goes, for the handlers it installed on the transport: the
// transport may outlive the client and still hold copies of them.
class HandlerGate {
 public:
  bool Enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++active_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mutex_);
    if (--active_ == 0) changed_.notify_all();
  }
  void CloseAndWait() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    changed_.wait(lock, [&] { return active_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int active_ = 0;
  bool closed_ = false;
};

// One-shot; firing twice is fine.
class StopSignal {
 public:
  void Fire() {
    std::lock_guard lock(mutex_);
    fired_ = true;
    changed_.notify_all();
  }
  bool Fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return fired_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool fired_ = false;
};

}  // namespace detail

namespace {

// Runs `f` only while the gate is open, and lets the gate know when it has returned.
template <class R, class F>
R throughGate(detail::HandlerGate& gate, R closed, F&& f) {
  if (!gate.Enter()) return closed;
  struct Leave {
    detail::HandlerGate& gate;
    ~Leave() { gate.Leave(); }
  } leave{gate};
  return f();
}

}  // namespace

Client::Client(std::string id, std::shared_ptr<ws::WsClient> client,
               std::shared_ptr<ClientDispatcher> dispatcher, std::shared_ptr<ClientState> state)
    : id_(std::move(id)),
      client_(std::move(client)),
      dispatcher_(std::move(dispatcher)),
      requestState_(std::move(state)),
      gate_(std::make_shared<detail::HandlerGate>()) {}

Client::~Client() {
  Stop();
  client_->SetMessageHandler(nullptr);
  client_->SetDisconnectedHandler(nullptr);
  client_->SetReconnectedHandler(nullptr);
  gate_->CloseAndWait();
}

void Client::SetRequestHandler(RequestHandler handler) {
  std::lock_guard lock(mutex_);
  requestHandler_ = std::move(handler);
}

void Client::SetResponseHandler(ResponseHandler handler) {
  std::lock_guard lock(mutex_);
  responseHandler_ = std::move(handler);
}

void Client::SetErrorHandler(ErrorHandler handler) {
  std::lock_guard lock(mutex_);
  errorHandler_ = std::move(handler);
}

void Client::SetOnRequestCanceled(CanceledRequestHandler handler) {
  dispatcher_->SetOnRequestCanceled(std::move(handler));
}

void Client::SetOnDisconnectedHandler(DisconnectedHook hook) {
  std::lock_guard lock(mutex_);
  onDisconnectedHandler_ = std::move(hook);
}

void Client::SetOnReconnectedHandler(ReconnectedHook hook) {
  std::lock_guard lock(mutex_);
  onReconnectedHandler_ = std::move(hook);
}

void Client::SetInvalidMessageHook(InvalidMessageHook hook) {
  std::lock_guard lock(mutex_);
  invalidMessageHook_ = std::move(hook);
}

bool Client::IsConnected() const {
  return client_->IsConnected();
}

void Client::installTransportHandlers() {
  auto gate = gate_;
  client_->SetMessageHandler([this, gate](std::string_view data) {
    return throughGate(*gate, common::Result<void>(common::Ok()),
                       [&] { return tarvoMessageHandler(data); });
  });
  client_->SetDisconnectedHandler([this, gate](std::optional<common::Error> error) {
    throughGate(*gate, 0, [&] {
      onDisconnected(error);
      return 0;
    });
  });
  client_->SetReconnectedHandler([this, gate] {
    throughGate(*gate, 0, [&] {
      onReconnected();
      return 0;
    });
  });
}

common::Result<void> Client::Start(std::string_view serverURL) {
  {
    std::lock_guard lock(mutex_);
    // A finished Stop no longer claims the transport's closes.
    if (stopSignal_ && stopSignal_->Fired()) stopSignal_.reset();
  }
  installTransportHandlers();
  GW_TRYV(client_->Start(fmt::format("{}/{}", serverURL, id_)));
  if (!dispatcher_->IsRunning()) dispatcher_->Start();
  // A direct Start after a lost link brings it back without the transport's reconnection hook.
  if (dispatcher_->IsPaused() && client_->IsConnected()) dispatcher_->Resume();
  return common::Ok();
}

common::Result<void> Client::StartWithRetries(std::string_view serverURL,
                                              std::chrono::milliseconds retryWait) {
  std::uint64_t stops;
  {
    std::lock_guard lock(mutex_);
    stops = stops_;
  }
  for (;;) {
    auto started = Start(serverURL);
    if (started) return started;
    Log().Errorf("connection failed, retrying in {} ms: {}", retryWait.count(), started.error());
    std::unique_lock lock(mutex_);
    if (stopped_.wait_for(lock, retryWait, [&] { return stops_ != stops; })) {
      return common::Error("client stopped while connecting");
    }
  }
}

void Client::Stop() {
  auto stopped = std::make_shared<detail::StopSignal>();
  {
    std::lock_guard lock(mutex_);
    stopSignal_ = stopped;
    ++stops_;
    stopped_.notify_all();
  }
  // Claimed first, checked second: a close that happens in between still fires the signal.
  if (!client_->IsConnected()) stopped->Fire();
  client_->Stop();
  if (dispatcher_->IsRunning()) dispatcher_->Stop();
  stopped->Wait();
}

void Client::onDisconnected(const std::optional<common::Error>& error) {
  std::shared_ptr<detail::StopSignal> stop;
  DisconnectedHook hook;
  {
    std::lock_guard lock(mutex_);
    stop = stopSignal_;
    hook = onDisconnectedHandler_;
  }
  if (stop) {
    stop->Fire();
    return;
  }
  Log().Errorf("disconnected from server: {}", error ? error->Text() : std::string("<nil>"));
  dispatcher_->Pause();
  // A direct Start may have connected anew before this report of the old connection came.
  if (client_->IsConnected()) dispatcher_->Resume();
  if (hook) hook(error);
}

void Client::onReconnected() {
  ReconnectedHook hook;
  {
    std::lock_guard lock(mutex_);
    hook = onReconnectedHandler_;
  }
  if (hook) hook();
  dispatcher_->Resume();
}

common::Result<void> Client::SendRequest(std::shared_ptr<tarvo::Request> request) {
  if (!dispatcher_->IsRunning()) return common::Error(std::string(kNotStartedText));
  GW_TRY(call, CreateCall(std::move(request)));
  GW_TRY(data, call.MarshalJSON());
  const std::string id = call.UniqueId;
  const std::string action = call.Action;
  if (auto queued = dispatcher_->SendRequest(RequestBundle{std::move(call), std::move(data)});
      !queued) {
    Log().Errorf("error dispatching request [{}, {}]: {}", id, action, queued.error());
    return queued.error();
  }
  Log().Debugf("enqueued CALL [{}, {}]", id, action);
  return common::Ok();
}

common::Result<void> Client::SendResponse(std::string_view requestId,
                                          std::shared_ptr<tarvo::Response> response) {
  GW_TRY(result, CreateCallResult(std::move(response), requestId));
  auto bytes = result.MarshalJSON();
  if (!bytes) return common::Error(NewError(GenericError, bytes.error().Text(), requestId));
  std::string logged = Log().Keeps() ? bytes.value() : std::string();
  if (auto written = client_->Write(std::move(bytes).value()); !written) {
    Log().Errorf("error sending response [{}]: {}", requestId, written.error());
    return common::Error(NewError(GenericError, written.error().Text(), requestId));
  }
  Log().Debugf("sent CALL RESULT [{}]", requestId);
  Log().Debugf("sent JSON message to server: {}", logged);
  return common::Ok();
}

common::Result<void> Client::SendError(std::string_view requestId, std::string_view errorCode,
                                       std::string_view description, nlohmann::json details) {
  GW_TRY(frame, CreateCallError(requestId, errorCode, description, std::move(details)));
  auto bytes = frame.MarshalJSON();
  if (!bytes) return common::Error(NewError(GenericError, bytes.error().Text(), requestId));
  std::string logged = Log().Keeps() ? bytes.value() : std::string();
  if (auto written = client_->Write(std::move(bytes).value()); !written) {
    Log().Errorf("error sending response error [{}]: {}", requestId, written.error());
    return common::Error(NewError(GenericError, written.error().Text(), requestId));
  }
  Log().Debugf("sent CALL ERROR [{}]", requestId);
  Log().Debugf("sent JSON message to server: {}", logged);
  return common::Ok();
}

void Client::HandleFailedResponseError(std::string_view requestId, const common::Error& error,
                                       std::string_view featureName) {
  Log().Debugf("handling error for failed response [{}]", requestId);
  tarvo::Error answer;
  if (const auto* failures = AsValidationErrors(error)) {
    answer = errorFromValidation(*failures, requestId, featureName);
  } else if (const auto* protocol = AsProtocolError(error)) {
    answer = *protocol;
  } else {
    answer = NewError(GenericError, error.Text(), requestId);
  }
  (void)SendError(requestId, answer.Code, answer.Description);
}

common::Result<void> Client::tarvoMessageHandler(std::string_view data) {
  auto values = ParseRawJsonMessage(data);
  if (!values) {
    Log().Errorf("{}", values.error());
    return values.error();
  }
  Log().Debugf("received JSON message from server: {}", data);

  auto parsed = ParseMessage(values.value(), *requestState_);
  if (!parsed) {
    common::Error failure = parsed.error();
    const tarvo::Error* found = AsProtocolError(failure);
    tarvo::Error protocol = found ? *found : NewError(GenericError, failure.Text(), "");
    InvalidMessageHook hook;
    {
      std::lock_guard lock(mutex_);
      hook = invalidMessageHook_;
    }
    if (hook) {
      if (auto replaced = hook(protocol, data, values.value())) {
        replaced->MessageId = protocol.MessageId;
        protocol = *replaced;
        failure = protocol;
      }
    }
    // Only a frame whose unique id could be read can be answered.
    if (!protocol.MessageId.empty()) {
      GW_TRYV(SendError(protocol.MessageId, protocol.Code, protocol.Description));
    }
    Log().Errorf("{}", failure);
    return failure;
  }
  if (!parsed.value()) return common::Ok();

  auto& message = *parsed.value();
  if (auto* call = std::get_if<Call>(&message)) {
    Log().Debugf("handling incoming CALL [{}, {}]", call->UniqueId, call->Action);
    RequestHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = requestHandler_;
    }
    if (handler) {
      handler(call->Payload, call->UniqueId, call->Action);
    } else {
      // Nobody would ever answer it otherwise.
      GW_TRYV(SendError(call->UniqueId, NotSupported,
                        fmt::format("no handler for action {}", call->Action)));
    }
  } else if (auto* result = std::get_if<CallResult>(&message)) {
    Log().Debugf("handling incoming CALL RESULT [{}]", result->UniqueId);
    ResponseHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = responseHandler_;
    }
    // Delivered only by the completion that takes the request, so a time-out that won the race
    // is the request's one result.
    dispatcher_->CompleteRequest(result->UniqueId, [&] {
      if (handler) handler(result->Payload, result->UniqueId);
    });
  } else if (auto* error = std::get_if<CallError>(&message)) {
    Log().Debugf("handling incoming CALL ERROR [{}]", error->UniqueId);
    ErrorHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = errorHandler_;
    }
    dispatcher_->CompleteRequest(error->UniqueId, [&] {
      if (handler) {
        handler(NewError(error->ErrorCode, error->ErrorDescription, error->UniqueId),
                error->ErrorDetails);
      }
    });
  }
  return common::Ok();
}

std::shared_ptr<Client> NewClient(
    std::string id, std::shared_ptr<ws::WsClient> wsClient,
    std::shared_ptr<ClientDispatcher> dispatcher, std::shared_ptr<ClientState> stateHandler,
    std::initializer_list<std::shared_ptr<const tarvo::Profile>> profiles) {
  if (!wsClient) throw std::invalid_argument("wsClient parameter cannot be nil");
  if (!dispatcher) dispatcher = NewDefaultClientDispatcher(NewFIFOClientQueue(10));
  if (!stateHandler) stateHandler = NewClientState();
  dispatcher->SetNetworkClient(wsClient);
  dispatcher->SetPendingRequestState(stateHandler);
  auto client = std::make_shared<Client>(std::move(id), std::move(wsClient), std::move(dispatcher),
                                         std::move(stateHandler));
  for (const auto& profile : profiles) client->AddProfile(profile);
  return client;
}

}  // namespace tarvo::tarvoj
