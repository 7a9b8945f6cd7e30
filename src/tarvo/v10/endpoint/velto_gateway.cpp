#include "tarvo/v10/endpoint/velto_gateway.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "tarvo/tarvo/dialect.hpp"
#include "tarvo/tarvo/error.hpp"
#include "tarvo/tarvoj/queue.hpp"
#include "tarvo/v10/core/profile.hpp"
#include "tarvo/v10/firmware/profile.hpp"
#include "tarvo/v10/localauth/profile.hpp"
#include "tarvo/v10/profile_names.hpp"
#include "tarvo/v10/remotetrigger/profile.hpp"
#include "tarvo/ws/network_loop.hpp"

namespace tarvo::v10::endpoint {

namespace {

// The one key of the callback queue: results come back in the order the requests were sent.
constexpr std::string_view kMain = "main";

// The result a callback hands to the caller waiting in SendRequest.
struct asyncResponse {
  std::shared_ptr<tarvo::Response> r;
  std::optional<common::Error> e;
};

// Runs a handler operation and passes its outcome on as (confirmation, error).
template <class Conf>
std::pair<std::shared_ptr<tarvo::Response>, std::optional<common::Error>> outcome(
    common::Result<std::shared_ptr<Conf>> result) {
  if (!result) return {nullptr, result.error()};
  return {std::move(result).value(), std::nullopt};
}

class veltoGateway final : public VeltoGateway {
 public:
  veltoGateway(std::unique_ptr<ws::NetworkLoop> loop, std::shared_ptr<tarvoj::Client> client)
      : loop_(std::move(loop)), rpc_(client.get()), client_(std::move(client)) {}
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
  void SetCoreHandler(std::shared_ptr<core::VeltoGatewayHandler> handler) override {
    std::lock_guard lock(handlersMutex_);
    coreHandler_ = std::move(handler);
  }
  void SetFirmwareManagementHandler(
      std::shared_ptr<firmware::VeltoGatewayHandler> handler) override {
    std::lock_guard lock(handlersMutex_);
    firmwareHandler_ = std::move(handler);
  }
  void SetLocalAuthListHandler(std::shared_ptr<localauth::VeltoGatewayHandler> handler) override {
    std::lock_guard lock(handlersMutex_);
    localAuthListHandler_ = std::move(handler);
  }
  void SetRemoteTriggerHandler(
      std::shared_ptr<remotetrigger::VeltoGatewayHandler> handler) override {
    std::lock_guard lock(handlersMutex_);
    remoteTriggerHandler_ = std::move(handler);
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

  // The result-delivery task of the Start that made stop generation `generation`.
  void asyncCallbackHandler(std::uint64_t generation);
  void clearCallbacks();
  // Hands a result from the RPC client on to the delivery task, in the order they come.
  void putResult(asyncResponse result);
  void handleIncomingRequest(const std::shared_ptr<tarvo::Request>& request,
                             const std::string& requestId, const std::string& action);
  void sendResponse(const std::shared_ptr<tarvo::Response>& confirmation,
                    const std::optional<common::Error>& err, const std::string& requestId);
  void notSupportedError(const std::string& requestId, const std::string& action);
  void report(common::Error error);

  // Declared first, so destroyed last: the transport runs on it.
  const std::unique_ptr<ws::NetworkLoop> loop_;
  tarvoj::Client* const rpc_;

  std::mutex handlersMutex_;
  std::shared_ptr<core::VeltoGatewayHandler> coreHandler_;
  std::shared_ptr<localauth::VeltoGatewayHandler> localAuthListHandler_;
  std::shared_ptr<firmware::VeltoGatewayHandler> firmwareHandler_;
  std::shared_ptr<remotetrigger::VeltoGatewayHandler> remoteTriggerHandler_;

  callbackqueue::CallbackQueue callbacks_;

  // Serialises Start and Stop.
  std::mutex lifecycleMutex_;

  // Guards what follows; changed_ tells every waiter of any change.
  std::mutex mutex_;
  std::condition_variable changed_;
  // The results of the RPC client in one ordered slot: answers and cancellations of successive
  // requests must reach the callbacks in the order of the requests.
  std::optional<asyncResponse> result_;
  // The stop signal: each Stop advances it, which releases every caller that began waiting
  // before, and ends the delivery task.
  std::uint64_t stopCount_ = 0;
  // Between Stop and the next Start: results are dropped instead of waiting for a delivery task.
  bool stopped_ = false;
  std::thread delivery_;
  std::shared_ptr<ErrorReports> errC_;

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
  rpc_->SetOnRequestCanceled([this](const std::string&, const std::shared_ptr<tarvo::Request>&,
                                    const tarvo::Error& error) {
    putResult({nullptr, common::Error(error)});
  });
  rpc_->SetResponseHandler(
      [this](const std::shared_ptr<tarvo::Response>& response, const std::string&) {
        putResult({response, std::nullopt});
      });
  rpc_->SetErrorHandler([this](const tarvo::Error& error, const nlohmann::json&) {
    putResult({nullptr, common::Error(error)});
  });
  rpc_->SetRequestHandler(
      [this](const std::shared_ptr<tarvo::Request>& request, const std::string& requestId,
             const std::string& action) { handleIncomingRequest(request, requestId, action); });
}

std::shared_ptr<ErrorReports> veltoGateway::Errors() {
  std::lock_guard lock(mutex_);
  if (!errC_) errC_ = std::make_shared<ErrorReports>(kErrorReportCapacity);
  return errC_;
}

void veltoGateway::report(common::Error error) {
  std::lock_guard lock(mutex_);
  if (errC_) errC_->TryPush(std::move(error));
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
  auto slot = std::make_shared<std::optional<asyncResponse>>();
  std::uint64_t stops;
  {
    std::lock_guard lock(mutex_);
    stops = stopCount_;
  }
  callbackqueue::Callback callback = [this, slot](std::shared_ptr<tarvo::Response> confirmation,
                                                  std::optional<common::Error> error) {
    std::lock_guard lock(mutex_);
    *slot = asyncResponse{std::move(confirmation), std::move(error)};
    changed_.notify_all();
  };
  GW_TRYV(callbacks_.TryQueue(
      kMain, [&] { return rpc_->SendRequest(request); }, std::move(callback)));

  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return slot->has_value() || stopCount_ != stops; });
  if (!slot->has_value()) {
    // The callback stays queued; the delivery task drops it as it ends.
    return common::Errorf("client stopped while waiting for response to {}", feature);
  }
  auto result = std::move(**slot);
  if (result.e) return *result.e;
  return result.r;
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
  std::unique_lock lock(mutex_);
  // The producers (read task, pump) wait for the delivery task, unless the endpoint is stopped:
  // then nobody waits for the result any more.
  changed_.wait(lock, [&] { return !result_.has_value() || stopped_; });
  if (stopped_) return;
  result_ = std::move(result);
  changed_.notify_all();
}

void veltoGateway::asyncCallbackHandler(std::uint64_t generation) {
  for (;;) {
    asyncResponse result;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopCount_ != generation || result_.has_value(); });
      if (stopCount_ != generation) break;
      result = std::move(*result_);
      result_.reset();
      changed_.notify_all();
    }
    auto callback = callbacks_.Dequeue(kMain);
    if (result.e) {
      if (callback) {
        (*callback)(nullptr, std::move(result.e));
      } else {
        report(common::Errorf("no handler available for error {}", result.e->Text()));
      }
    } else if (callback) {
      (*callback)(std::move(result.r), std::nullopt);
    } else {
      report(common::Errorf("no handler available for incoming response {}",
                            result.r ? result.r->GetFeatureName() : "<nil>"));
    }
  }
  clearCallbacks();
}

void veltoGateway::clearCallbacks() {
  // The waiting callers were released by the stop signal itself.
  while (callbacks_.Dequeue(kMain)) {
  }
}

common::Result<void> veltoGateway::Start(std::string_view centralSystemUrl) {
  std::lock_guard life(lifecycleMutex_);
  {
    std::lock_guard lock(mutex_);
    stopped_ = false;
  }
  GW_TRYV(rpc_->Start(centralSystemUrl));
  std::lock_guard lock(mutex_);
  // One delivery task however often Start is repeated: a second would take results out of order.
  if (!delivery_.joinable()) {
    delivery_ = std::thread([this, generation = stopCount_] { asyncCallbackHandler(generation); });
  }
  return common::Ok();
}

void veltoGateway::Stop() {
  // First outside the lock, so that a Start still dialling gives up at once.
  rpc_->Stop();
  std::lock_guard life(lifecycleMutex_);
  rpc_->Stop();
  std::thread delivery;
  std::shared_ptr<ErrorReports> reports;
  {
    std::lock_guard lock(mutex_);
    ++stopCount_;
    stopped_ = true;
    result_.reset();
    changed_.notify_all();
    delivery = std::move(delivery_);
    reports = std::move(errC_);
  }
  if (delivery.joinable()) delivery.join();
  if (reports) reports->Close();
}

void veltoGateway::handleIncomingRequest(const std::shared_ptr<tarvo::Request>& request,
                                         const std::string& requestId, const std::string& action) {
  // The parser refused every action that no profile holds; checked anyway.
  const tarvo::Profile* profile = rpc_->GetProfileForFeature(action);
  if (profile == nullptr) return notSupportedError(requestId, action);

  std::shared_ptr<core::VeltoGatewayHandler> coreHandler;
  std::shared_ptr<firmware::VeltoGatewayHandler> firmwareHandler;
  std::shared_ptr<localauth::VeltoGatewayHandler> localAuthListHandler;
  std::shared_ptr<remotetrigger::VeltoGatewayHandler> remoteTriggerHandler;
  {
    std::lock_guard lock(handlersMutex_);
    coreHandler = coreHandler_;
    firmwareHandler = firmwareHandler_;
    localAuthListHandler = localAuthListHandler_;
    remoteTriggerHandler = remoteTriggerHandler_;
  }
  const std::string_view name = profile->Name;
  const bool handled = (name == core::ProfileName && coreHandler) ||
                       (name == firmware::ProfileName && firmwareHandler) ||
                       (name == localauth::ProfileName && localAuthListHandler) ||
                       (name == remotetrigger::ProfileName && remoteTriggerHandler);
  if (!handled) return notSupportedError(requestId, action);

  // Every incoming request is of its feature's request record type.
  const tarvo::Request& r = *request;
  std::pair<std::shared_ptr<tarvo::Response>, std::optional<common::Error>> answer;
  if (name == core::ProfileName && action == "CaptureProcess") {
    answer =
        outcome(coreHandler->OnCaptureProcess(static_cast<const core::CaptureProcessRequest&>(r)));
  } else if (name == core::ProfileName && action == "ChangeConfiguration") {
    answer = outcome(coreHandler->OnChangeConfiguration(
        static_cast<const core::ChangeConfigurationRequest&>(r)));
  } else if (name == core::ProfileName && action == "ClearCache") {
    answer = outcome(coreHandler->OnClearCache(static_cast<const core::ClearCacheRequest&>(r)));
  } else if (name == core::ProfileName && action == "DataTransfer") {
    answer = outcome(coreHandler->OnDataTransfer(static_cast<const core::DataTransferRequest&>(r)));
  } else if (name == core::ProfileName && action == "GetConfiguration") {
    answer = outcome(
        coreHandler->OnGetConfiguration(static_cast<const core::GetConfigurationRequest&>(r)));
  } else if (name == core::ProfileName && action == "Reset") {
    answer = outcome(coreHandler->OnReset(static_cast<const core::ResetRequest&>(r)));
  } else if (name == firmware::ProfileName && action == "GetDiagnostics") {
    answer = outcome(
        firmwareHandler->OnGetDiagnostics(static_cast<const firmware::GetDiagnosticsRequest&>(r)));
  } else if (name == firmware::ProfileName && action == "UpdateFirmware") {
    answer = outcome(
        firmwareHandler->OnUpdateFirmware(static_cast<const firmware::UpdateFirmwareRequest&>(r)));
  } else if (name == localauth::ProfileName && action == "GetLocalListVersion") {
    answer = outcome(localAuthListHandler->OnGetLocalListVersion(
        static_cast<const localauth::GetLocalListVersionRequest&>(r)));
  } else if (name == localauth::ProfileName && action == "SendLocalList") {
    answer = outcome(localAuthListHandler->OnSendLocalList(
        static_cast<const localauth::SendLocalListRequest&>(r)));
  } else if (name == remotetrigger::ProfileName && action == "TriggerMessage") {
    answer = outcome(remoteTriggerHandler->OnTriggerMessage(
        static_cast<const remotetrigger::TriggerMessageRequest&>(r)));
  } else {
    // Actions that only the gateway sends (Heartbeat, BootNotification, ...).
    return notSupportedError(requestId, action);
  }
  sendResponse(answer.first, answer.second, requestId);
}

void veltoGateway::sendResponse(const std::shared_ptr<tarvo::Response>& confirmation,
                                const std::optional<common::Error>& err,
                                const std::string& requestId) {
  if (err) {
    const tarvo::Error* protocol = tarvo::AsProtocolError(*err);
    auto sent = protocol ? rpc_->SendError(requestId, protocol->Code, protocol->Description)
                         : rpc_->SendError(requestId, InternalError, err->Text());
    if (!sent) {
      rpc_->HandleFailedResponseError(requestId, sent.error(), "");
      report(common::Wrapf(sent.error(), "replying to request {} with 'internal error' failed: {}",
                           requestId, sent.error()));
    }
    return;
  }
  if (!confirmation) {
    auto empty = common::Errorf("empty confirmation to request {}", requestId);
    (void)rpc_->SendError(requestId, GenericError, empty.Text());
    report(std::move(empty));
    return;
  }
  if (auto sent = rpc_->SendResponse(requestId, confirmation); !sent) {
    rpc_->HandleFailedResponseError(requestId, sent.error(), confirmation->GetFeatureName());
    report(common::Wrapf(sent.error(), "failed responding to request {}: {}", requestId,
                         sent.error()));
  }
}

void veltoGateway::notSupportedError(const std::string& requestId, const std::string& action) {
  if (auto sent = rpc_->SendError(requestId, NotSupported,
                                  fmt::format("unsupported action {} on Velto Gateway", action));
      !sent) {
    report(common::Wrapf(sent.error(), "replying cs to request {} with 'not supported': {}",
                         requestId, sent.error()));
  }
}

}  // namespace

std::shared_ptr<VeltoGateway> NewVeltoGateway(std::string id,
                                              std::shared_ptr<tarvoj::Client> endpoint,
                                              std::shared_ptr<ws::WsClient> client,
                                              EndpointTimings timings) {
  std::unique_ptr<ws::NetworkLoop> loop;
  if (!client && endpoint) client = endpoint->Transport();
  if (!client) {
    loop = std::make_unique<ws::NetworkLoop>();
    client = ws::NewClient(loop->Context());
  }
  client->SetRequestedSubProtocol(kSubProtocol);
  if (!endpoint) {
    tarvoj::DispatcherTimings dispatcherTimings;
    dispatcherTimings.Timeout = timings.RequestTimeout;
    auto dispatcher =
        tarvoj::NewDefaultClientDispatcher(tarvoj::NewFIFOClientQueue(0), dispatcherTimings);
    endpoint = tarvoj::NewClient(
        std::move(id), client, dispatcher, nullptr,
        {core::Profile(), localauth::Profile(), firmware::Profile(), remotetrigger::Profile()});
  }
  endpoint->SetDialect(tarvo::Dialect::Tarvo10);
  auto gateway = std::make_shared<veltoGateway>(std::move(loop), std::move(endpoint));
  gateway->installHooks();
  return gateway;
}

}  // namespace tarvo::v10::endpoint
