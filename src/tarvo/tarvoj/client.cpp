#include "tarvo/tarvoj/client.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <variant>

#include "tarvo/tarvoj/log.hpp"
#include "tarvo/tarvoj/state.hpp"
#include "tarvo/tarvoj/validator.hpp"

namespace tarvo::tarvoj {

namespace {

namespace cc = common::concurrency;

// Runs `f` only while the group is open, counted in it while it runs.
template <class R, class F>
R throughGate(cc::WaitGroup& running, R closed, F&& f) {
  // Once the group is closed, TryAdd refuses and the caller gets `closed` without `f` being run,
  // so a late callback never touches the client.
  if (!running.TryAdd()) return closed;
  // A destructor does the count-down so that it happens after the return value is made and also
  // when `f` throws; a missed Done would leave the client's destructor waiting forever.
  struct Leave {
    cc::WaitGroup& running;
    ~Leave() { running.Done(); }
  } leave{running};
  return f();
}

}  // namespace

// Both signalling objects exist from construction on, so the transport lambdas and the retry loop
// can use them without null checks.
Client::Client(std::string id, std::shared_ptr<ws::WsClient> client,
               std::shared_ptr<ClientDispatcher> dispatcher, std::shared_ptr<ClientState> state)
    : id_(std::move(id)),
      client_(std::move(client)),
      dispatcher_(std::move(dispatcher)),
      requestState_(std::move(state)),
      handlersRunning_(std::make_shared<cc::WaitGroup>()),
      retriesStopped_(std::make_shared<cc::Signal>()) {}

Client::~Client() {
  // Must come before the handlers are removed: with a live link, Stop waits for a signal that the
  // disconnection handler closes.
  Stop();
  client_->SetMessageHandler(nullptr);
  client_->SetDisconnectedHandler(nullptr);
  client_->SetReconnectedHandler(nullptr);
  // Removing the handlers does not end calls already under way or copies the transport still
  // holds. Close turns new entries away, then Wait lasts until those already inside have left;
  // only then may the members go.
  handlersRunning_->Close();
  handlersRunning_->Wait();
}

void Client::SetRequestHandler(RequestHandler handler) {
  // A frame already being handled keeps the copy it took; the new handler applies from the next
  // lookup on.
  cc::MutexLock lock(mutex_);
  requestHandler_ = std::move(handler);
}

void Client::SetResponseHandler(ResponseHandler handler) {
  cc::MutexLock lock(mutex_);
  responseHandler_ = std::move(handler);
}

void Client::SetErrorHandler(ErrorHandler handler) {
  cc::MutexLock lock(mutex_);
  errorHandler_ = std::move(handler);
}

void Client::SetOnRequestCanceled(CanceledRequestHandler handler) {
  dispatcher_->SetOnRequestCanceled(std::move(handler));
}

void Client::SetOnDisconnectedHandler(DisconnectedHook hook) {
  cc::MutexLock lock(mutex_);
  onDisconnectedHandler_ = std::move(hook);
}

void Client::SetOnReconnectedHandler(ReconnectedHook hook) {
  cc::MutexLock lock(mutex_);
  onReconnectedHandler_ = std::move(hook);
}

void Client::SetInvalidMessageHook(InvalidMessageHook hook) {
  cc::MutexLock lock(mutex_);
  invalidMessageHook_ = std::move(hook);
}

bool Client::IsConnected() const {
  return client_->IsConnected();
}

void Client::installTransportHandlers() {
  // Captured by value, so the group outlives the client for as long as the transport holds a
  // lambda. The captured `this` is used only inside the gate.
  auto gate = handlersRunning_;
  client_->SetMessageHandler([this, gate](std::string_view data) {
    // A frame that arrives after the gate has closed is dropped and reported to the transport as
    // Ok.
    return throughGate(*gate, common::Result<void>(common::Ok()),
                       [&] { return tarvoMessageHandler(data); });
  });
  client_->SetDisconnectedHandler([this, gate](std::optional<common::Error> error) {
    // throughGate takes its closed-gate result as a parameter, which cannot be void, so the lambda
    // returns an unused 0.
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
    cc::MutexLock lock(mutex_);
    // A finished Stop no longer claims the transport's closes.
    if (stopSignal_ && stopSignal_->Closed()) stopSignal_.reset();
  }
  // Installed before connecting, so that a frame or a close arriving right after the handshake
  // already finds its handler.
  installTransportHandlers();
  // The id becomes the last path segment: "base" and id "cp1" give "base/cp1", and a trailing
  // slash on the URL would be doubled. On failure this returns before the dispatcher is started.
  GW_TRYV(client_->Start(fmt::format("{}/{}", serverURL, id_)));
  if (!dispatcher_->IsRunning()) dispatcher_->Start();
  // A direct Start after a lost link brings it back without the transport's reconnection hook.
  if (dispatcher_->IsPaused() && client_->IsConnected()) dispatcher_->Resume();
  return common::Ok();
}

common::Result<void> Client::StartWithRetries(std::string_view serverURL,
                                              std::chrono::milliseconds retryWait) {
  std::shared_ptr<cc::Signal> stopped;
  {
    cc::MutexLock lock(mutex_);
    // Taken once, before the first attempt. Stop closes this very object and installs another, so
    // a Stop during any attempt is still seen here, while rereading the member could yield the
    // new, open signal.
    stopped = retriesStopped_;
  }
  for (;;) {
    auto started = Start(serverURL);
    if (started) return started;
    Log().Errorf("connection failed, retrying in {} ms: {}", retryWait.count(), started.error());
    // Serves as an interruptible sleep: true means that Stop closed the signal, false that the
    // wait ran out and the next attempt is due.
    if (stopped->WaitFor(retryWait)) return common::Error("client stopped while connecting");
  }
}

void Client::Stop() {
  auto stopped = std::make_shared<cc::Signal>();
  std::shared_ptr<cc::Signal> retries;
  {
    cc::MutexLock lock(mutex_);
    stopSignal_ = stopped;
    // The fresh signal lets a later StartWithRetries wait normally instead of ending at its first
    // failure.
    retries = std::exchange(retriesStopped_, std::make_shared<cc::Signal>());
  }
  retries->Close();
  // Claimed first, checked second: a close that happens in between still closes the signal.
  if (!client_->IsConnected()) stopped->Close();
  client_->Stop();
  if (dispatcher_->IsRunning()) dispatcher_->Stop();
  // Closed either above, when there was no link, or by onDisconnected once the transport reports
  // its close.
  stopped->Wait();
}

void Client::onDisconnected(const std::optional<common::Error>& error) {
  std::shared_ptr<cc::Signal> stop;
  DisconnectedHook hook;
  {
    cc::MutexLock lock(mutex_);
    stop = stopSignal_;
    hook = onDisconnectedHandler_;
  }
  // A close claimed by Stop ends here: no pause, no hook, only the waiting Stop is released.
  if (stop) {
    stop->Close();
    return;
  }
  Log().Errorf("disconnected from server: {}", error ? error->Text() : std::string("<nil>"));
  // With the default dispatcher, pausing also suspends the answer time-out. With a 30 s time-out,
  // a request 20 s old when the link drops gets a full 30 s after the resume.
  dispatcher_->Pause();
  // A direct Start may have connected anew before this report of the old connection came.
  if (client_->IsConnected()) dispatcher_->Resume();
  if (hook) hook(error);
}

void Client::onReconnected() {
  ReconnectedHook hook;
  {
    cc::MutexLock lock(mutex_);
    hook = onReconnectedHandler_;
  }
  // Runs before the resume, so a request sent from the hook to a paused dispatcher is queued
  // behind those already waiting.
  if (hook) hook();
  dispatcher_->Resume();
}

common::Result<void> Client::SendRequest(std::shared_ptr<tarvo::Request> request) {
  // Spares building a request that would be refused. The default dispatcher checks again under its
  // own lock, so a Stop in between still leads to a refusal.
  if (!dispatcher_->IsRunning()) return common::Error(std::string(kNotStartedText));
  GW_TRY(call, CreateCall(std::move(request)));
  GW_TRY(data, call.MarshalJSON());
  // Copied out because `call` is moved into the bundle below, while the log lines still need both
  // texts.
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
  // The write consumes the bytes, so a copy for the log is made first, and only if the log keeps
  // messages.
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
  // The most specific kind is tried first: a failure list is translated for the feature, a
  // protocol error keeps its own code and text, and anything else becomes a GenericError with the
  // error's text.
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
    // An error without protocol details gets an empty message id, so the check below leaves it
    // unanswered.
    tarvo::Error protocol = found ? *found : NewError(GenericError, failure.Text(), "");
    InvalidMessageHook hook;
    {
      cc::MutexLock lock(mutex_);
      hook = invalidMessageHook_;
    }
    if (hook) {
      if (auto replaced = hook(protocol, data, values.value())) {
        // The hook may change code and description, but the answer must carry the id the peer
        // sent.
        replaced->MessageId = protocol.MessageId;
        protocol = *replaced;
        // Keeps the logged and returned error the same as the one sent to the peer.
        failure = protocol;
      }
    }
    // Only a frame whose unique id could be read can be answered.
    if (!protocol.MessageId.empty()) {
      // If this write fails, its error is returned in place of the parse failure.
      GW_TRYV(SendError(protocol.MessageId, protocol.Code, protocol.Description));
    }
    Log().Errorf("{}", failure);
    return failure;
  }
  // Parsing can succeed without yielding a message; then there is nothing to route or answer.
  if (!parsed.value()) return common::Ok();

  auto& message = *parsed.value();
  if (auto* call = std::get_if<Call>(&message)) {
    Log().Debugf("handling incoming CALL [{}, {}]", call->UniqueId, call->Action);
    RequestHandler handler;
    {
      cc::MutexLock lock(mutex_);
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
      cc::MutexLock lock(mutex_);
      handler = responseHandler_;
    }
    // Delivered only by the completion that takes the request, so a time-out that won the race
    // is the request's one result.
    dispatcher_->CompleteRequest(result->UniqueId, [&] {
      // The default dispatcher calls this before CompleteRequest returns, so capturing locals by
      // reference is sound. If the id does not match the front request, the handler is not called
      // and the frame still counts as handled.
      if (handler) handler(result->Payload, result->UniqueId);
    });
  } else if (auto* error = std::get_if<CallError>(&message)) {
    Log().Debugf("handling incoming CALL ERROR [{}]", error->UniqueId);
    ErrorHandler handler;
    {
      cc::MutexLock lock(mutex_);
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
  if (!dispatcher) {
    dispatcher = NewDefaultClientDispatcher(NewFIFOClientQueue(10), wsClient->NetworkLoop());
  }
  if (!stateHandler) stateHandler = NewClientState();
  dispatcher->SetNetworkClient(wsClient);
  dispatcher->SetPendingRequestState(stateHandler);
  auto client = std::make_shared<Client>(std::move(id), std::move(wsClient), std::move(dispatcher),
                                         std::move(stateHandler));
  for (const auto& profile : profiles) client->AddProfile(profile);
  return client;
}

}  // namespace tarvo::tarvoj
