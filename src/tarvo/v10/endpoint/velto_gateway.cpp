#include "tarvo/v10/endpoint/velto_gateway.hpp"

#include <fmt/format.h>

#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "common/concurrency/mutex.hpp"
#include "tarvo/tarvo/dialect.hpp"
#include "tarvo/tarvo/error.hpp"
#include "tarvo/tarvoj/queue.hpp"
#include "tarvo/v10/core/profile.hpp"
#include "tarvo/v10/firmware/profile.hpp"
#include "tarvo/v10/localauth/profile.hpp"
#include "tarvo/v10/profile_names.hpp"
#include "tarvo/v10/remotetrigger/profile.hpp"

namespace tarvo::v10::endpoint {

namespace {

namespace cc = common::concurrency;

// The one key of the callback queue: results come back in the order the requests were sent.
constexpr std::string_view kMain = "main";

// A request's result as the RPC client hands it on: the confirmation or the error.
using asyncResponse = common::Result<std::shared_ptr<tarvo::Response>>;
using ResultQueue = cc::BlockingQueue<asyncResponse>;  // one caller's slot

class veltoGateway final : public VeltoGateway {
 public:
  explicit veltoGateway(std::shared_ptr<tarvoj::Client> client)
      : rpc_(client.get()), client_(std::move(client)) {
    core::RegisterIncoming(incoming_);
    firmware::RegisterIncoming(incoming_);
    localauth::RegisterIncoming(incoming_);
    remotetrigger::RegisterIncoming(incoming_);
  }
  ~veltoGateway() override;

  // Installs the RPC client's hooks; once, right after construction.
  void installHooks();

  Confirmation<core::AuthorizeConfirmation> Authorize(
      const std::string& idTag, const RequestModifiers<core::AuthorizeRequest>& props) override {
    return send<core::AuthorizeConfirmation>(core::NewAuthorizationRequest(idTag), props);
  }
  Confirmation<core::BootNotificationConfirmation> BootNotification(
      const std::string& veltoGatewayModel,
      const RequestModifiers<core::BootNotificationRequest>& props) override {
    return send<core::BootNotificationConfirmation>(
        core::NewBootNotificationRequest(veltoGatewayModel), props);
  }
  Confirmation<core::DataTransferConfirmation> DataTransfer(
      const std::string& vendorId,
      const RequestModifiers<core::DataTransferRequest>& props) override {
    auto request = std::make_shared<core::DataTransferRequest>();
    request->VendorId = vendorId;
    return send<core::DataTransferConfirmation>(std::move(request), props);
  }
  Confirmation<firmware::DiagnosticsStatusNotificationConfirmation> DiagnosticsStatusNotification(
      const firmware::DiagnosticsStatus& status,
      const RequestModifiers<firmware::DiagnosticsStatusNotificationRequest>& props) override {
    auto request = std::make_shared<firmware::DiagnosticsStatusNotificationRequest>();
    request->Status = status;
    return send<firmware::DiagnosticsStatusNotificationConfirmation>(std::move(request), props);
  }
  std::shared_ptr<ErrorReports> Errors() override;
  Confirmation<firmware::FirmwareStatusNotificationConfirmation> FirmwareStatusNotification(
      const firmware::FirmwareStatus& status,
      const RequestModifiers<firmware::FirmwareStatusNotificationRequest>& props) override {
    return send<firmware::FirmwareStatusNotificationConfirmation>(
        firmware::NewFirmwareStatusNotificationRequest(status), props);
  }
  Confirmation<core::HeartbeatConfirmation> Heartbeat(
      const RequestModifiers<core::HeartbeatRequest>& props) override {
    return send<core::HeartbeatConfirmation>(std::make_shared<core::HeartbeatRequest>(), props);
  }
  bool IsConnected() const override { return rpc_->IsConnected(); }
  Confirmation<core::MeterValuesConfirmation> MeterValues(
      std::int32_t deviceId, std::vector<types::MeterValue> meterValues,
      const RequestModifiers<core::MeterValuesRequest>& props) override {
    auto request = std::make_shared<core::MeterValuesRequest>();
    request->DeviceId = deviceId;
    request->MeterValue = std::move(meterValues);
    return send<core::MeterValuesConfirmation>(std::move(request), props);
  }
  common::Result<std::shared_ptr<tarvo::Response>> SendRequest(
      std::shared_ptr<tarvo::Request> request) override;
  common::Result<void> SendRequestAsync(std::shared_ptr<tarvo::Request> request,
                                        callbackqueue::Callback callback) override;
  bool AfterReply(std::function<void(bool written)> action) override;
  void SetCoreHandler(std::shared_ptr<core::VeltoGatewayHandler> handler) override {
    incoming_.SetHandler(core::ProfileName, std::move(handler));
  }
  void SetFirmwareManagementHandler(
      std::shared_ptr<firmware::VeltoGatewayHandler> handler) override {
    incoming_.SetHandler(firmware::ProfileName, std::move(handler));
  }
  void SetLocalAuthListHandler(std::shared_ptr<localauth::VeltoGatewayHandler> handler) override {
    incoming_.SetHandler(localauth::ProfileName, std::move(handler));
  }
  void SetRemoteTriggerHandler(
      std::shared_ptr<remotetrigger::VeltoGatewayHandler> handler) override {
    incoming_.SetHandler(remotetrigger::ProfileName, std::move(handler));
  }
  common::Result<void> Start(std::string_view centralSystemUrl) override;
  Confirmation<core::StartTransactionConfirmation> StartTransaction(
      std::int32_t deviceId, const std::string& idTag, std::int32_t meterStart,
      types::DateTime timestamp,
      const RequestModifiers<core::StartTransactionRequest>& props) override {
    return send<core::StartTransactionConfirmation>(
        core::NewStartTransactionRequest(deviceId, idTag, meterStart, timestamp), props);
  }
  Confirmation<core::StatusNotificationConfirmation> StatusNotification(
      const std::string& serviceId, const core::VeltoGatewayErrorCode& errorCode,
      const core::VeltoGatewayStatus& status,
      const RequestModifiers<core::StatusNotificationRequest>& props) override {
    auto request = std::make_shared<core::StatusNotificationRequest>();
    request->ServiceId = serviceId;
    request->ErrorCode = errorCode;
    request->Status = status;
    return send<core::StatusNotificationConfirmation>(std::move(request), props);
  }
  void Stop() override;
  Confirmation<core::StopTransactionConfirmation> StopTransaction(
      std::int32_t meterStop, types::DateTime timestamp, std::int32_t transactionId,
      const RequestModifiers<core::StopTransactionRequest>& props) override {
    return send<core::StopTransactionConfirmation>(
        core::NewStopTransactionRequest(meterStop, timestamp, transactionId), props);
  }

 private:
  // The common part of the sending operations: modifiers, SendRequest, the confirmation's type.
  template <class Conf, class Req>
  Confirmation<Conf> send(std::shared_ptr<Req> request, const RequestModifiers<Req>& props) {
    for (const auto& modify : props) {
      if (modify) modify(*request);
    }
    GW_TRY(confirmation, SendRequest(request));
    auto typed = std::dynamic_pointer_cast<Conf>(confirmation);
    if (!typed) {
      return common::Errorf("unexpected confirmation to request {}", Req::kFeatureName);
    }
    return typed;
  }

  void clearCallbacks();
  // Hands a result from the RPC client to the callback of the oldest request. The RPC client
  // hands results over one at a time and in the order of the requests, so the callbacks are
  // called in that order too.
  void putResult(asyncResponse result) GW_EXCLUDES(mutex_);
  void handleIncomingRequest(const std::shared_ptr<tarvo::Request>& request,
                             const std::string& requestId, const std::string& action);
  // True when the handler's confirmation was handed to the transport.
  bool sendResponse(const tarvo::IncomingTable::Answer& answer, const std::string& requestId);
  void notSupportedError(const std::string& requestId, const std::string& action);
  void report(common::Error error) GW_EXCLUDES(mutex_);

  tarvoj::Client* const rpc_;

  // The profiles' incoming requests and the handlers set for them.
  tarvo::IncomingTable incoming_;

  callbackqueue::CallbackQueue callbacks_;

  // Serialises Start and Stop.
  cc::Mutex lifecycleMutex_;

  cc::Mutex mutex_ GW_ACQUIRED_AFTER(lifecycleMutex_);
  // Results reach the callbacks from a Start on; between Stop and the next Start they are
  // dropped.
  bool delivering_ GW_GUARDED_BY(mutex_) = false;
  // Requested and replaced by each Stop: releases every caller that began waiting before.
  std::stop_source stops_ GW_GUARDED_BY(mutex_);
  std::shared_ptr<ErrorReports> errC_ GW_GUARDED_BY(mutex_);

  // The thread inside a handler operation, and what that request's handler left to AfterReply.
  cc::Mutex replyMutex_;
  std::thread::id handling_ GW_GUARDED_BY(replyMutex_);
  std::vector<std::function<void(bool)>> afterReply_ GW_GUARDED_BY(replyMutex_);

  // Declared last, so destroyed first: its destruction waits for hooks still running, which use
  // the members above.
  std::shared_ptr<tarvoj::Client> client_;
};

veltoGateway::~veltoGateway() {
  Stop();
  rpc_->SetOnRequestCanceled(nullptr);
  rpc_->SetResponseHandler(nullptr);
  rpc_->SetErrorHandler(nullptr);
  rpc_->SetRequestHandler(nullptr);
}

void veltoGateway::installHooks() {
  rpc_->SetOnRequestCanceled(
      [this](const std::string&, const std::shared_ptr<tarvo::Request>&,
             const tarvo::Error& error) { putResult(common::Error(error)); });
  rpc_->SetResponseHandler([this](const std::shared_ptr<tarvo::Response>& response,
                                  const std::string&) { putResult(response); });
  rpc_->SetErrorHandler([this](const tarvo::Error& error, const nlohmann::json&) {
    putResult(common::Error(error));
  });
  rpc_->SetRequestHandler(
      [this](const std::shared_ptr<tarvo::Request>& request, const std::string& requestId,
             const std::string& action) { handleIncomingRequest(request, requestId, action); });
}

std::shared_ptr<ErrorReports> veltoGateway::Errors() {
  cc::MutexLock lock(mutex_);
  if (!errC_) errC_ = std::make_shared<ErrorReports>(kErrorReportCapacity);
  return errC_;
}

void veltoGateway::report(common::Error error) {
  std::shared_ptr<ErrorReports> reports;
  {
    cc::MutexLock lock(mutex_);
    reports = errC_;
  }
  // Dropped when full or closed.
  if (reports) reports->TryPush(std::move(error));
}

common::Result<std::shared_ptr<tarvo::Response>> veltoGateway::SendRequest(
    std::shared_ptr<tarvo::Request> request) {
  if (!request) return common::Error("cannot send a request without a record");
  const std::string feature(request->GetFeatureName());
  if (rpc_->GetProfileForFeature(feature) == nullptr) {
    return common::Errorf(
        "feature {} is unsupported on Velto Gateway (missing profile), cannot send request",
        feature);
  }
  // One result comes, or none when Stop drops the callback.
  auto slot = std::make_shared<ResultQueue>(1);
  std::stop_token stopped;
  {
    cc::MutexLock lock(mutex_);
    stopped = stops_.get_token();
  }
  callbackqueue::Callback callback = [slot](asyncResponse result) {
    slot->TryPush(std::move(result));
  };
  GW_TRYV(callbacks_.TryQueue(
      kMain, [&] { return rpc_->SendRequest(request); }, std::move(callback)));

  auto result = slot->Pop(stopped);
  // A result that came together with the stop still counts.
  if (!result) result = slot->TryPop();
  if (!result) {
    // The callback stays queued; Stop drops it.
    return common::Errorf("client stopped while waiting for response to {}", feature);
  }
  return std::move(*result);
}

common::Result<void> veltoGateway::SendRequestAsync(std::shared_ptr<tarvo::Request> request,
                                                    callbackqueue::Callback callback) {
  if (!request) return common::Error("cannot send a request without a record");
  const std::string feature(request->GetFeatureName());
  if (rpc_->GetProfileForFeature(feature) == nullptr) {
    return common::Errorf(
        "feature {} is unsupported on Velto Gateway (missing profile), cannot send request",
        feature);
  }
  return callbacks_.TryQueue(
      kMain, [&] { return rpc_->SendRequest(request); }, std::move(callback));
}

void veltoGateway::putResult(asyncResponse result) {
  {
    cc::MutexLock lock(mutex_);
    // Stopped: nobody waits for the result any more.
    if (!delivering_) return;
  }
  // The callbacks only fill a one-slot queue or hand on without blocking.
  auto callback = callbacks_.Dequeue(kMain);
  if (callback) {
    (*callback)(std::move(result));
  } else if (!result) {
    report(common::Errorf("no handler available for error {}", result.error().Text()));
  } else {
    report(common::Errorf("no handler available for incoming response {}",
                          result.value() ? result.value()->GetFeatureName() : "<nil>"));
  }
}

void veltoGateway::clearCallbacks() {
  while (callbacks_.Dequeue(kMain)) {
  }
}

common::Result<void> veltoGateway::Start(std::string_view centralSystemUrl) {
  cc::MutexLock life(lifecycleMutex_);
  {
    cc::MutexLock lock(mutex_);
    // From now on results reach their callbacks instead of being dropped.
    delivering_ = true;
  }
  return rpc_->Start(centralSystemUrl);
}

void veltoGateway::Stop() {
  // First outside the lock, so that a Start still dialling gives up at once.
  rpc_->Stop();
  cc::MutexLock life(lifecycleMutex_);
  rpc_->Stop();
  std::shared_ptr<ErrorReports> reports;
  {
    cc::MutexLock lock(mutex_);
    stops_.request_stop();
    stops_ = std::stop_source();
    delivering_ = false;
    reports = std::move(errC_);
  }
  // The waiting callers were released by the stop; their callbacks are dropped uncalled.
  clearCallbacks();
  if (reports) reports->Close();
}

void veltoGateway::handleIncomingRequest(const std::shared_ptr<tarvo::Request>& request,
                                         const std::string& requestId, const std::string& action) {
  // The parser refused every action that no profile holds; checked anyway.
  const tarvo::Profile* profile = rpc_->GetProfileForFeature(action);
  if (profile == nullptr) return notSupportedError(requestId, action);

  // Every incoming request is of its feature's request record type. Actions that no handler
  // serves (no handler set, or an action that only the gateway sends) are not supported.
  {
    cc::MutexLock lock(replyMutex_);
    handling_ = std::this_thread::get_id();
  }
  auto answer = incoming_.Dispatch(profile->Name, action, *request);
  std::vector<std::function<void(bool)>> after;
  {
    cc::MutexLock lock(replyMutex_);
    handling_ = std::thread::id();
    after.swap(afterReply_);
  }
  bool written = false;
  if (!answer) {
    notSupportedError(requestId, action);
  } else {
    written = sendResponse(*answer, requestId);
  }
  for (auto& run : after) run(written);
}

bool veltoGateway::AfterReply(std::function<void(bool written)> action) {
  if (!action) return false;
  cc::MutexLock lock(replyMutex_);
  if (handling_ != std::this_thread::get_id()) return false;
  afterReply_.push_back(std::move(action));
  return true;
}

bool veltoGateway::sendResponse(const tarvo::IncomingTable::Answer& answer,
                                const std::string& requestId) {
  if (!answer) {
    const common::Error& err = answer.error();
    const tarvo::Error* protocol = tarvo::AsProtocolError(err);
    auto sent = protocol ? rpc_->SendError(requestId, protocol->Code, protocol->Description)
                         : rpc_->SendError(requestId, InternalError, err.Text());
    if (!sent) {
      rpc_->HandleFailedResponseError(requestId, sent.error(), "");
      report(common::Wrapf(sent.error(), "replying to request {} with 'internal error' failed: {}",
                           requestId, sent.error()));
    }
    return false;
  }
  const std::shared_ptr<tarvo::Response>& confirmation = answer.value();
  if (!confirmation) {
    auto empty = common::Errorf("empty confirmation to request {}", requestId);
    (void)rpc_->SendError(requestId, GenericError, empty.Text());
    report(std::move(empty));
    return false;
  }
  if (auto sent = rpc_->SendResponse(requestId, confirmation); !sent) {
    rpc_->HandleFailedResponseError(requestId, sent.error(), confirmation->GetFeatureName());
    report(common::Wrapf(sent.error(), "failed responding to request {}: {}", requestId,
                         sent.error()));
    return false;
  }
  return true;
}

void veltoGateway::notSupportedError(const std::string& requestId, const std::string& action) {
  const common::Error unsupported = UnsupportedAction(action);
  const tarvo::Error* protocol = tarvo::AsProtocolError(unsupported);
  if (auto sent = rpc_->SendError(requestId, protocol->Code, protocol->Description); !sent) {
    report(common::Wrapf(sent.error(), "replying cs to request {} with 'not supported': {}",
                         requestId, sent.error()));
  }
}

}  // namespace

common::Error UnsupportedAction(std::string_view action) {
  return tarvo::NewError(NotSupported,
                         fmt::format("unsupported action {} on Velto Gateway", action), "");
}

std::shared_ptr<VeltoGateway> NewVeltoGateway(std::string id,
                                              std::shared_ptr<tarvoj::Client> endpoint,
                                              std::shared_ptr<ws::WsClient> client,
                                              EndpointTimings timings) {
  if (!client && endpoint) client = endpoint->Transport();
  if (!client) throw std::invalid_argument("NewVeltoGateway: no transport");
  client->SetRequestedSubProtocol(kSubProtocol);
  if (!endpoint) {
    tarvoj::DispatcherTimings dispatcherTimings;
    dispatcherTimings.Timeout = timings.RequestTimeout;
    auto dispatcher = tarvoj::NewDefaultClientDispatcher(tarvoj::NewFIFOClientQueue(0),
                                                         client->NetworkLoop(), dispatcherTimings);
    endpoint = tarvoj::NewClient(
        std::move(id), client, dispatcher, nullptr,
        {core::Profile(), localauth::Profile(), firmware::Profile(), remotetrigger::Profile()});
  }
  endpoint->SetDialect(tarvo::Dialect::Tarvo10);
  auto gateway = std::make_shared<veltoGateway>(std::move(endpoint));
  gateway->installHooks();
  return gateway;
}

}  // namespace tarvo::v10::endpoint
