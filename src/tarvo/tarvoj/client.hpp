#pragma once
// The RPC client: the gateway's end of the tarvo exchange over a WebSocket transport.
//
// Requests (SendRequest) go through the dispatcher, one at a time in the order they were sent;
// their answers come back through the response and error handlers, and requests that end without
// an answer through the cancel handler. Answers to the peer's requests (SendResponse, SendError)
// are written straight to the transport. Every incoming frame is parsed against the client's
// profiles: a Call goes to the request handler, an answer to the request that waits for it, a
// malformed frame that names a unique id back to the peer as a CallError.
//
// Tasks: the request, response and error handlers run on the transport's read task, one frame at a
// time (the next frame is read after they return); the cancel handler on the dispatcher's pump.
// The dispatcher is paused while the transport is down and resumed when it is back, whether the
// transport's own reconnection or a later Start brought it back.
//
// Thread-safety: every operation may run on any thread. Set the dialect and the profiles before
// Start. Handlers must not destroy the client or call its Stop.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/concurrency/mutex.hpp"
#include "common/concurrency/signal.hpp"
#include "common/concurrency/wait_group.hpp"
#include "common/result.hpp"
#include "tarvo/tarvo/error.hpp"
#include "tarvo/tarvo/payload.hpp"
#include "tarvo/tarvo/profile.hpp"
#include "tarvo/tarvoj/client_state.hpp"
#include "tarvo/tarvoj/dispatcher.hpp"
#include "tarvo/tarvoj/endpoint.hpp"
#include "tarvo/ws/client.hpp"

namespace tarvo::tarvoj {

// Receives each valid incoming Call.
using RequestHandler = std::function<void(const std::shared_ptr<tarvo::Request>& request,
                                          const std::string& requestId, const std::string& action)>;
// Receives each valid CallResult of the request in flight.
using ResponseHandler = std::function<void(const std::shared_ptr<tarvo::Response>& response,
                                           const std::string& requestId)>;
// Receives each valid CallError of the request in flight, with the frame's details.
using ErrorHandler = std::function<void(const tarvo::Error& error, const nlohmann::json& details)>;
using DisconnectedHook = std::function<void(const std::optional<common::Error>& error)>;
using ReconnectedHook = std::function<void()>;
// May replace the error answered for a malformed frame (its MessageId is kept).
using InvalidMessageHook = std::function<std::optional<tarvo::Error>(
    const tarvo::Error& error, std::string_view rawText, const RawMessage& values)>;

class Client : public Endpoint {
 public:
  // Use NewClient.
  Client(std::string id, std::shared_ptr<ws::WsClient> client,
         std::shared_ptr<ClientDispatcher> dispatcher, std::shared_ptr<ClientState> state);
  // Stops the client and waits for handlers still running. Not from a handler.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& Id() const { return id_; }
  const std::shared_ptr<ws::WsClient>& Transport() const { return client_; }
  const std::shared_ptr<ClientDispatcher>& Dispatcher() const { return dispatcher_; }
  const std::shared_ptr<ClientState>& RequestState() const { return requestState_; }

  void SetRequestHandler(RequestHandler handler);
  void SetResponseHandler(ResponseHandler handler);
  void SetErrorHandler(ErrorHandler handler);
  // Passed on to the dispatcher.
  void SetOnRequestCanceled(CanceledRequestHandler handler);
  void SetOnDisconnectedHandler(DisconnectedHook hook);
  // Runs after a reconnection, before any queued request goes out.
  void SetOnReconnectedHandler(ReconnectedHook hook);
  void SetInvalidMessageHook(InvalidMessageHook hook);

  // Connects to "<serverURL>/<id>" and then starts the dispatcher (never a second pump). Returns
  // the transport's error; after a failed first start requests are refused.
  common::Result<void> Start(std::string_view serverURL);
  // Start, repeated every `retryWait` until it succeeds or Stop is called.
  common::Result<void> StartWithRetries(std::string_view serverURL,
                                        std::chrono::milliseconds retryWait);
  // Closes the connection and stops the dispatcher (queued requests are dropped without notice);
  // returns once the transport is down. The disconnection hook and the pause do not run for
  // this close.
  void Stop();
  bool IsConnected() const;

  // Builds, checks and queues the request; its answer reaches the response or error handler.
  // Fails with kNotStartedText before Start and after Stop, with the validator's failure list, or
  // with the queue's error.
  common::Result<void> SendRequest(std::shared_ptr<tarvo::Request> request);
  // Writes a CallResult. Fails with the build error (a NotSupported protocol error or the failure
  // list) or with a GenericError protocol error naming `requestId`.
  common::Result<void> SendResponse(std::string_view requestId,
                                    std::shared_ptr<tarvo::Response> response);
  // Writes a CallError; `details` null means none (written as {}).
  common::Result<void> SendError(std::string_view requestId, std::string_view errorCode,
                                 std::string_view description, nlohmann::json details = nullptr);
  // Answers a Call whose regular answer could not be built or written with a CallError derived
  // from `error`; the outcome of that is not looked at.
  void HandleFailedResponseError(std::string_view requestId, const common::Error& error,
                                 std::string_view featureName);

  // Handles one incoming frame; the transport's message handler.
  common::Result<void> tarvoMessageHandler(std::string_view data);

 private:
  void onDisconnected(const std::optional<common::Error>& error);
  void onReconnected();
  void installTransportHandlers();
  common::Result<void> write(std::string_view requestId, std::string_view kind,
                             const common::Result<std::string>& bytes);

  const std::string id_;
  const std::shared_ptr<ws::WsClient> client_;
  const std::shared_ptr<ClientDispatcher> dispatcher_;
  const std::shared_ptr<ClientState> requestState_;
  // Counts the handlers installed on the transport while they run; closed by the destructor,
  // which waits for them: the transport may outlive the client and still hold copies of them.
  const std::shared_ptr<common::concurrency::WaitGroup> handlersRunning_;

  mutable common::concurrency::Mutex mutex_;
  RequestHandler requestHandler_ GW_GUARDED_BY(mutex_);
  ResponseHandler responseHandler_ GW_GUARDED_BY(mutex_);
  ErrorHandler errorHandler_ GW_GUARDED_BY(mutex_);
  DisconnectedHook onDisconnectedHandler_ GW_GUARDED_BY(mutex_);
  ReconnectedHook onReconnectedHandler_ GW_GUARDED_BY(mutex_);
  InvalidMessageHook invalidMessageHook_ GW_GUARDED_BY(mutex_);
  // Set by Stop: the transport's close then closes it instead of pausing the dispatcher.
  std::shared_ptr<common::concurrency::Signal> stopSignal_ GW_GUARDED_BY(mutex_);
  // Closed and replaced by every Stop: ends the retries of StartWithRetries calls made before.
  std::shared_ptr<common::concurrency::Signal> retriesStopped_ GW_GUARDED_BY(mutex_);
};

// A client over `wsClient`, which must be given (else std::invalid_argument "wsClient parameter
// cannot be nil"). Without a dispatcher it makes one over a queue of capacity 10; without a state
// a fresh one. Dispatcher, parser and client share the one state. The profiles are added in order;
// the dialect stays unset for the owner to set.
std::shared_ptr<Client> NewClient(
    std::string id, std::shared_ptr<ws::WsClient> wsClient,
    std::shared_ptr<ClientDispatcher> dispatcher, std::shared_ptr<ClientState> stateHandler,
    std::initializer_list<std::shared_ptr<const tarvo::Profile>> profiles = {});

}  // namespace tarvo::tarvoj
