#pragma once
// The gateway endpoint: the application's one face of the protocol library.
//
//   common::concurrency::Loop loop("ws-loop");         // outlives the endpoint
//   auto transport = tarvo::ws::NewClient(loop);       // or NewTLSClient
//   transport->SetBasicAuth(id, password);
//   auto gateway = tarvo::v10::NewVeltoGateway(id, nullptr, transport);
//   gateway->SetCoreHandler(handler);                  // before Start
//   if (auto started = gateway->Start(url); !started) { /* retry later; Start may be repeated */ }
//   auto boot = gateway->BootNotification("model", {[](core::BootNotificationRequest& r) {
//     r.FirmwareVersion = "1.2";
//   }});
//   if (!boot) { if (auto* e = tarvo::AsProtocolError(boot.error())) { /* e->Code ... */ } }
//   gateway->Stop();                                   // once, at the end
//
// Outgoing: every sending operation builds its request, applies the modifiers in order, hands it
// to the RPC client and blocks the calling thread until the result: the confirmation; the peer's
// CallError as a protocol error (tarvo::AsProtocolError gives code and description); GenericError
// "Request timed out" when no answer came within the request time-out (30 s, counted from the
// write; while the link is down nothing is written and nothing times out, so callers wait until
// it is back); InternalError when the request could not be written; "client stopped while waiting
// for response to <feature>" when Stop ends the wait. Requests leave one at a time, in the order
// they were sent; several threads may send at once and each gets the result of its own request.
//
// Incoming: requests of the control centre are handled on the transport's read task, one at a
// time, by the handler set for their profile (only Core in this system), through the table of
// incoming requests that each profile registers (tarvo/tarvo/incoming.hpp). The handler's
// confirmation is sent back; a protocol error it returns as a CallError with that code, any
// other error as InternalError, no confirmation as GenericError "empty confirmation to request
// <id>". Actions without a handler are answered NotSupported "unsupported action <action> on Velto
// Gateway" (a handler answers an action it does not serve the same way with UnsupportedAction). No
// further frame is read while a handler runs, not even the answer to one of the gateway's own
// requests: a handler must not send requests through this endpoint and wait for them, and must
// not call Stop. What a request asks to be done after its answer (a message sent in reply to it,
// a task started) the handler leaves to AfterReply.
//
// Start connects to "<url>/<id>" with the sub-protocol "tarvo1.0". It may be called again at any
// time (a connection that is up is kept; one that is down is dialled anew, and requests held back
// while it was down move again). The transport reconnects by itself after a lost link.
//
// Results reach the waiting callers on the thread that hands them over: an answer on the
// transport's reading task, a time-out on the network loop. The endpoint has no thread of its
// own. A passed-in RPC client belongs to the endpoint from then on.
//
// Thread-safety: every operation may run on any thread; set the handlers before Start. Never
// destroy the endpoint from one of its handlers or callbacks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/concurrency/blocking_queue.hpp"
#include "common/result.hpp"
#include "tarvo/callbackqueue/callbackqueue.hpp"
#include "tarvo/tarvo/payload.hpp"
#include "tarvo/tarvoj/client.hpp"
#include "tarvo/v10/core/handler.hpp"
#include "tarvo/v10/core/messages.hpp"
#include "tarvo/v10/firmware/handler.hpp"
#include "tarvo/v10/firmware/messages.hpp"
#include "tarvo/v10/localauth/handler.hpp"
#include "tarvo/v10/remotetrigger/handler.hpp"
#include "tarvo/v10/types/datetime.hpp"
#include "tarvo/v10/types/types.hpp"
#include "tarvo/ws/client.hpp"

namespace tarvo::v10::endpoint {

// The WebSocket sub-protocol the endpoint asks for.
inline constexpr std::string_view kSubProtocol = "tarvo1.0";
// How many error reports Errors() keeps before further ones are dropped.
inline constexpr std::size_t kErrorReportCapacity = 16;

// The queue of error reports: failures of the endpoint that have no caller to return to.
using ErrorReports = common::concurrency::BlockingQueue<common::Error>;

// Optional changes to a freshly built request, applied in order before it is sent.
template <class R>
using RequestModifiers = std::vector<std::function<void(R&)>>;

template <class T>
using Confirmation = common::Result<std::shared_ptr<T>>;

struct EndpointTimings {
  // How long the control centre may take to answer a request (the dispatcher's time-out).
  tarvoj::Duration RequestTimeout = std::chrono::seconds(30);
};

class VeltoGateway {
 public:
  virtual ~VeltoGateway() = default;

  virtual Confirmation<core::AuthorizeConfirmation> Authorize(
      const std::string& idTag, const RequestModifiers<core::AuthorizeRequest>& props = {}) = 0;
  virtual Confirmation<core::BootNotificationConfirmation> BootNotification(
      const std::string& veltoGatewayModel,
      const RequestModifiers<core::BootNotificationRequest>& props = {}) = 0;
  // Sets the vendor id.
  virtual Confirmation<core::DataTransferConfirmation> DataTransfer(
      const std::string& vendorId,
      const RequestModifiers<core::DataTransferRequest>& props = {}) = 0;
  virtual Confirmation<firmware::DiagnosticsStatusNotificationConfirmation>
  DiagnosticsStatusNotification(
      const firmware::DiagnosticsStatus& status,
      const RequestModifiers<firmware::DiagnosticsStatusNotificationRequest>& props = {}) = 0;
  // The queue of error reports, made on the first call (kErrorReportCapacity; reports beyond it
  // are dropped, as are all reports while nobody has asked for the queue). Stop closes it; a later
  // call makes a new one.
  virtual std::shared_ptr<ErrorReports> Errors() = 0;
  virtual Confirmation<firmware::FirmwareStatusNotificationConfirmation> FirmwareStatusNotification(
      const firmware::FirmwareStatus& status,
      const RequestModifiers<firmware::FirmwareStatusNotificationRequest>& props = {}) = 0;
  virtual Confirmation<core::HeartbeatConfirmation> Heartbeat(
      const RequestModifiers<core::HeartbeatRequest>& props = {}) = 0;
  virtual bool IsConnected() const = 0;
  // Sets the device id and the meter values.
  virtual Confirmation<core::MeterValuesConfirmation> MeterValues(
      std::int32_t deviceId, std::vector<types::MeterValue> meterValues,
      const RequestModifiers<core::MeterValuesRequest>& props = {}) = 0;
  // Sends any request of the endpoint's profiles and waits for its result.
  virtual common::Result<std::shared_ptr<tarvo::Response>> SendRequest(
      std::shared_ptr<tarvo::Request> request) = 0;
  // Sends without waiting: `callback` receives the result on the thread that hands it over (the
  // transport's reading task, or the dispatcher's for a time-out); it must not block. After Stop
  // it is dropped without being called.
  virtual common::Result<void> SendRequestAsync(std::shared_ptr<tarvo::Request> request,
                                                callbackqueue::Callback callback) = 0;
  // From a handler operation only: `action` runs on the reading thread right after that request's
  // answer has been handed to the transport, `written` telling whether the handler's confirmation
  // went out (false: the handler answered with an error, or the answer could not be sent). What
  // the action sends reaches the control centre behind that answer. The action must not block: it
  // may queue a request with SendRequestAsync or hand work to a thread of its own. False, and the
  // action is dropped, when called from anywhere but a handler operation.
  virtual bool AfterReply(std::function<void(bool written)> action) = 0;
  virtual void SetCoreHandler(std::shared_ptr<core::VeltoGatewayHandler> handler) = 0;
  virtual void SetFirmwareManagementHandler(
      std::shared_ptr<firmware::VeltoGatewayHandler> handler) = 0;
  virtual void SetLocalAuthListHandler(std::shared_ptr<localauth::VeltoGatewayHandler> handler) = 0;
  virtual void SetRemoteTriggerHandler(
      std::shared_ptr<remotetrigger::VeltoGatewayHandler> handler) = 0;
  virtual common::Result<void> Start(std::string_view centralSystemUrl) = 0;
  virtual Confirmation<core::StartTransactionConfirmation> StartTransaction(
      std::int32_t deviceId, const std::string& idTag, std::int32_t meterStart,
      types::DateTime timestamp,
      const RequestModifiers<core::StartTransactionRequest>& props = {}) = 0;
  // Sets the service id, error code and status.
  virtual Confirmation<core::StatusNotificationConfirmation> StatusNotification(
      const std::string& serviceId, const core::VeltoGatewayErrorCode& errorCode,
      const core::VeltoGatewayStatus& status,
      const RequestModifiers<core::StatusNotificationRequest>& props = {}) = 0;
  // Closes the connection (returns once it is down) and releases every waiting caller. Safe
  // without a Start and when repeated.
  virtual void Stop() = 0;
  virtual Confirmation<core::StopTransactionConfirmation> StopTransaction(
      std::int32_t meterStop, types::DateTime timestamp, std::int32_t transactionId,
      const RequestModifiers<core::StopTransactionRequest>& props = {}) = 0;
};

// The protocol error NotSupported "unsupported action <action> on Velto Gateway", with which the
// endpoint answers an action nobody serves. A handler that returns it answers the same way.
common::Error UnsupportedAction(std::string_view action);

// An endpoint for the gateway `id`. Over `endpoint` when given (its dialect is set to 1),
// otherwise over a new RPC client on `client` with the four profiles (Core,
// LocalAuthListManagement, FirmwareManagement, RemoteTrigger), an unbounded request queue and
// `timings`. Without `client` the endpoint uses the passed-in RPC client's transport; one of the
// two is required (std::invalid_argument): the transport runs on the owner's network loop.
std::shared_ptr<VeltoGateway> NewVeltoGateway(std::string id,
                                              std::shared_ptr<tarvoj::Client> endpoint,
                                              std::shared_ptr<ws::WsClient> client,
                                              EndpointTimings timings = {});

}  // namespace tarvo::v10::endpoint
