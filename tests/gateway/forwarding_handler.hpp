#pragma once
// A Core handler that hands every request to a ControlCentreRequests, as the gateway's own handler
// record does; for the tests and benchmarks that run the endpoint against the control-centre
// simulator.

#include <memory>

#include "gateway/control_centre_requests.hpp"
#include "tarvo/v10/core/handler.hpp"

namespace gwtest {

namespace core = tarvo::v10::core;

class ForwardingHandler final : public core::VeltoGatewayHandler {
 public:
  explicit ForwardingHandler(gateway::ControlCentreRequestsContext ctx)
      : requests_(std::move(ctx)) {}

  common::Result<std::shared_ptr<core::CaptureProcessConfirmation>> OnCaptureProcess(
      const core::CaptureProcessRequest& r) override {
    return requests_.OnCaptureProcess(r);
  }
  common::Result<std::shared_ptr<core::ChangeConfigurationConfirmation>> OnChangeConfiguration(
      const core::ChangeConfigurationRequest& r) override {
    return requests_.OnChangeConfiguration(r);
  }
  common::Result<std::shared_ptr<core::ClearCacheConfirmation>> OnClearCache(
      const core::ClearCacheRequest& r) override {
    return requests_.OnClearCache(r);
  }
  common::Result<std::shared_ptr<core::DataTransferConfirmation>> OnDataTransfer(
      const core::DataTransferRequest& r) override {
    return requests_.OnDataTransfer(r);
  }
  common::Result<std::shared_ptr<core::GetConfigurationConfirmation>> OnGetConfiguration(
      const core::GetConfigurationRequest& r) override {
    return requests_.OnGetConfiguration(r);
  }
  common::Result<std::shared_ptr<core::ResetConfirmation>> OnReset(
      const core::ResetRequest& r) override {
    return requests_.OnReset(r);
  }

 private:
  gateway::ControlCentreRequests requests_;
};

}  // namespace gwtest
