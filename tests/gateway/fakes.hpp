#pragma once
// Fakes for the gateway's unit tests: an endpoint whose answers the test scripts. The PLC they run
// against is testsupport::FakePlc (support/fake_plc.hpp).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tarvo/v10/endpoint/velto_gateway.hpp"

namespace gwtest {

namespace v10 = tarvo::v10;
namespace core = tarvo::v10::core;
namespace types = tarvo::v10::types;

// A plain error converts to each of the result types the unused calls return, so one helper serves
// them all.
inline common::Error NotUsed() {
  return common::Error("not used by the gateway");
}

// Requests the gateway sent, in order.
struct SentRequest {
  // The name that Sent() and WaitFor() match exactly, for example BootNotification.
  std::string action;
  // Held through the base type; a test casts it to the request type that belongs to the action.
  std::shared_ptr<tarvo::Request> request;
};

class FakeGateway final : public v10::endpoint::VeltoGateway {
 public:
  // A function and not a fixed value, so that an answer can count its calls and change from one to
  // the next.
  template <class Conf>
  using Answer = std::function<v10::endpoint::Confirmation<Conf>()>;

  // Scripted answers; unset ones fail with "not connected".
  Answer<core::AuthorizeConfirmation> authorize;
  Answer<core::BootNotificationConfirmation> boot;
  Answer<core::HeartbeatConfirmation> heartbeat;
  Answer<core::StartTransactionConfirmation> startTransaction;
  Answer<core::StopTransactionConfirmation> stopTransaction;
  Answer<v10::firmware::DiagnosticsStatusNotificationConfirmation> diagnosticsStatus = [] {
    return std::make_shared<v10::firmware::DiagnosticsStatusNotificationConfirmation>();
  };
  Answer<v10::firmware::FirmwareStatusNotificationConfirmation> firmwareStatus = [] {
    return std::make_shared<v10::firmware::FirmwareStatusNotificationConfirmation>();
  };
  // Succeeds unless replaced, unlike the answers above. A test assigns a failing function to make
  // the control centre unreachable.
  std::function<common::Result<void>()> start = [] { return common::Ok(); };

  // Returns a copy made under the lock, so the caller can walk it while more requests arrive. The
  // requests themselves are shared, not copied.
  std::vector<SentRequest> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Takes no lock of its own: the other Sent() takes it, and locking this non-recursive mutex
  // twice on one thread would deadlock.
  std::vector<SentRequest> Sent(const std::string& action) const {
    std::vector<SentRequest> out;
    for (auto& s : Sent()) {
      if (s.action == action) out.push_back(s);
    }
    return out;
  }
  // Waits until `n` requests of `action` were sent.
  bool WaitFor(const std::string& action, std::size_t n, std::chrono::milliseconds timeout) {
    // Counts from the creation of the fake, not from this call, so it returns at once if n
    // requests were sent earlier. It returns false when the timeout passes first.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t c = 0;
      for (auto& s : sent_) c += s.action == action ? 1 : 0;
      return c >= n;
    });
  }
  // Counts attempts, including those for which the start function returns an error.
  int Starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  int Stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }
  // Null until the gateway has registered its handler.
  std::shared_ptr<core::VeltoGatewayHandler> CoreHandler() const {
    std::lock_guard lock(mu_);
    return handler_;
  }

  v10::endpoint::Confirmation<core::AuthorizeConfirmation> Authorize(
      const std::string& idTag,
      const v10::endpoint::RequestModifiers<core::AuthorizeRequest>& props) override {
    auto r = std::make_shared<core::AuthorizeRequest>();
    r->IdTag = idTag;
    return send("Authorize", r, props, authorize);
  }
  v10::endpoint::Confirmation<core::BootNotificationConfirmation> BootNotification(
      const std::string& model,
      const v10::endpoint::RequestModifiers<core::BootNotificationRequest>& props) override {
    auto r = std::make_shared<core::BootNotificationRequest>();
    r->VeltoGatewayModel = model;
    return send("BootNotification", r, props, boot);
  }
  v10::endpoint::Confirmation<core::HeartbeatConfirmation> Heartbeat(
      const v10::endpoint::RequestModifiers<core::HeartbeatRequest>& props) override {
    return send("Heartbeat", std::make_shared<core::HeartbeatRequest>(), props, heartbeat);
  }
  v10::endpoint::Confirmation<core::StartTransactionConfirmation> StartTransaction(
      std::int32_t deviceId, const std::string& idTag, std::int32_t meterStart,
      types::DateTime timestamp,
      const v10::endpoint::RequestModifiers<core::StartTransactionRequest>& props) override {
    auto r = std::make_shared<core::StartTransactionRequest>();
    r->DeviceId = deviceId;
    r->IdTag = idTag;
    r->MeterStart = meterStart;
    r->Timestamp = timestamp;
    return send("StartTransaction", r, props, startTransaction);
  }
  v10::endpoint::Confirmation<core::StopTransactionConfirmation> StopTransaction(
      std::int32_t meterStop, types::DateTime timestamp, std::int32_t transactionId,
      const v10::endpoint::RequestModifiers<core::StopTransactionRequest>& props) override {
    auto r = std::make_shared<core::StopTransactionRequest>();
    r->MeterStop = meterStop;
    r->Timestamp = timestamp;
    r->TransactionId = transactionId;
    return send("StopTransaction", r, props, stopTransaction);
  }
  common::Result<void> Start(std::string_view) override {
    {
      std::lock_guard lock(mu_);
      ++starts_;
    }
    return start();
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    ++stops_;
  }
  // Kept until the test runs them, as the endpoint does once an answer is out.
  bool AfterReply(std::function<void(bool)> action) override {
    std::lock_guard lock(mu_);
    afterReply_.push_back(std::move(action));
    return true;
  }
  void RunAfterReply(bool written) {
    std::vector<std::function<void(bool)>> actions;
    {
      std::lock_guard lock(mu_);
      actions.swap(afterReply_);
    }
    for (auto& a : actions) a(written);
  }
  void SetCoreHandler(std::shared_ptr<core::VeltoGatewayHandler> handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  bool IsConnected() const override { return true; }

  // Not used by the gateway's lifecycle and bridge.
  v10::endpoint::Confirmation<core::DataTransferConfirmation> DataTransfer(
      const std::string&,
      const v10::endpoint::RequestModifiers<core::DataTransferRequest>&) override {
    return NotUsed();
  }
  v10::endpoint::Confirmation<tarvo::v10::firmware::DiagnosticsStatusNotificationConfirmation>
  DiagnosticsStatusNotification(
      const tarvo::v10::firmware::DiagnosticsStatus& status,
      const v10::endpoint::RequestModifiers<
          tarvo::v10::firmware::DiagnosticsStatusNotificationRequest>& props) override {
    auto r = std::make_shared<tarvo::v10::firmware::DiagnosticsStatusNotificationRequest>();
    r->Status = status;
    return send("DiagnosticsStatusNotification", r, props, diagnosticsStatus);
  }
  std::shared_ptr<v10::endpoint::ErrorReports> Errors() override { return nullptr; }
  v10::endpoint::Confirmation<tarvo::v10::firmware::FirmwareStatusNotificationConfirmation>
  FirmwareStatusNotification(
      const tarvo::v10::firmware::FirmwareStatus& status,
      const v10::endpoint::RequestModifiers<
          tarvo::v10::firmware::FirmwareStatusNotificationRequest>& props) override {
    auto r = std::make_shared<tarvo::v10::firmware::FirmwareStatusNotificationRequest>();
    r->Status = status;
    return send("FirmwareStatusNotification", r, props, firmwareStatus);
  }
  v10::endpoint::Confirmation<core::MeterValuesConfirmation> MeterValues(
      std::int32_t, std::vector<types::MeterValue>,
      const v10::endpoint::RequestModifiers<core::MeterValuesRequest>&) override {
    return NotUsed();
  }
  common::Result<std::shared_ptr<tarvo::Response>> SendRequest(
      std::shared_ptr<tarvo::Request>) override {
    return NotUsed();
  }
  common::Result<void> SendRequestAsync(std::shared_ptr<tarvo::Request>,
                                        tarvo::callbackqueue::Callback) override {
    return NotUsed();
  }
  void SetFirmwareManagementHandler(
      std::shared_ptr<tarvo::v10::firmware::VeltoGatewayHandler>) override {}
  void SetLocalAuthListHandler(
      std::shared_ptr<tarvo::v10::localauth::VeltoGatewayHandler>) override {}
  void SetRemoteTriggerHandler(
      std::shared_ptr<tarvo::v10::remotetrigger::VeltoGatewayHandler>) override {}
  v10::endpoint::Confirmation<core::StatusNotificationConfirmation> StatusNotification(
      const std::string&, const core::VeltoGatewayErrorCode&, const core::VeltoGatewayStatus&,
      const v10::endpoint::RequestModifiers<core::StatusNotificationRequest>&) override {
    return NotUsed();
  }

 private:
  // The common path of the scripted requests. Req and Conf follow from the arguments, which ties
  // each request to an answer of the matching type.
  template <class Req, class Conf>
  v10::endpoint::Confirmation<Conf> send(const std::string& action, std::shared_ptr<Req> r,
                                         const v10::endpoint::RequestModifiers<Req>& props,
                                         const Answer<Conf>& answer) {
    // Runs before the request is stored, so a test sees the fields as they would have gone out.
    for (auto& p : props) p(*r);
    {
      // Stored before the answer runs and with the lock released in between. A blocked answer
      // therefore still shows up in Sent() and WaitFor(), and does not stop either of them.
      std::lock_guard lock(mu_);
      sent_.push_back({action, r});
      cv_.notify_all();
    }
    // The request counts as sent even though no answer was scripted for it.
    if (!answer) return common::Error("tarvoj client is not started, couldn't send request");
    return answer();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SentRequest> sent_;
  int starts_ = 0;
  int stops_ = 0;
  std::shared_ptr<core::VeltoGatewayHandler> handler_;
  std::vector<std::function<void(bool)>> afterReply_;
};

}  // namespace gwtest
