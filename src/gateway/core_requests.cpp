#include "gateway/core_requests.hpp"

#include <utility>

namespace gateway {

CoreRequests::CoreRequests(CoreRequestsContext ctx) : ctx_(std::move(ctx)) {}

namespace {
common::Error notYet(std::string_view what) {
  return common::Errorf("{} is not served yet", what);
}
}  // namespace

common::Result<std::shared_ptr<core::CaptureProcessConfirmation>> CoreRequests::OnCaptureProcess(
    const core::CaptureProcessRequest&) {
  return notYet("CaptureProcess");
}
common::Result<std::shared_ptr<core::ChangeConfigurationConfirmation>>
CoreRequests::OnChangeConfiguration(const core::ChangeConfigurationRequest&) {
  return notYet("ChangeConfiguration");
}
common::Result<std::shared_ptr<core::ClearCacheConfirmation>> CoreRequests::OnClearCache(
    const core::ClearCacheRequest&) {
  return notYet("ClearCache");
}
common::Result<std::shared_ptr<core::DataTransferConfirmation>> CoreRequests::OnDataTransfer(
    const core::DataTransferRequest&) {
  return notYet("DataTransfer");
}
common::Result<std::shared_ptr<core::GetConfigurationConfirmation>>
CoreRequests::OnGetConfiguration(const core::GetConfigurationRequest&) {
  return notYet("GetConfiguration");
}
common::Result<std::shared_ptr<core::ResetConfirmation>> CoreRequests::OnReset(
    const core::ResetRequest&) {
  return notYet("Reset");
}

}  // namespace gateway
