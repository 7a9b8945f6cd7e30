// The endpoint's table of incoming requests as the four profiles register it: which handler
// operation answers which action, and what nobody serves.
#include "tarvo/tarvo/incoming.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarvo/v10/core/handler.hpp"
#include "tarvo/v10/firmware/handler.hpp"
#include "tarvo/v10/localauth/handler.hpp"
#include "tarvo/v10/profile_names.hpp"
#include "tarvo/v10/remotetrigger/handler.hpp"

namespace {

namespace v10 = tarvo::v10;

// Every operation notes the request's action in `calls` and answers with a fresh confirmation.
struct Calls {
  // Each handler derives from Calls and so has a list of its own, which tells the tests not only
  // that an action was served but by whom.
  std::vector<std::string> calls;
  // Conf is named by each operation and must match its return type, so pairing an operation with
  // the wrong confirmation does not compile.
  template <class Conf>
  common::Result<std::shared_ptr<Conf>> answer(const tarvo::Request& request) {
    // The name is copied into a string, so the entry stays valid after the request is gone.
    calls.emplace_back(request.GetFeatureName());
    return std::make_shared<Conf>();
  }
};

// Answers all six Core operations through the shared answer helper, and is the only handler here
// that can be told to fail.
struct CoreHandler final : v10::core::VeltoGatewayHandler, Calls {
  common::Result<std::shared_ptr<v10::core::CaptureProcessConfirmation>> OnCaptureProcess(
      const v10::core::CaptureProcessRequest& r) override {
    return answer<v10::core::CaptureProcessConfirmation>(r);
  }
  common::Result<std::shared_ptr<v10::core::ChangeConfigurationConfirmation>> OnChangeConfiguration(
      const v10::core::ChangeConfigurationRequest& r) override {
    return answer<v10::core::ChangeConfigurationConfirmation>(r);
  }
  common::Result<std::shared_ptr<v10::core::ClearCacheConfirmation>> OnClearCache(
      const v10::core::ClearCacheRequest& r) override {
    return answer<v10::core::ClearCacheConfirmation>(r);
  }
  common::Result<std::shared_ptr<v10::core::DataTransferConfirmation>> OnDataTransfer(
      const v10::core::DataTransferRequest& r) override {
    return answer<v10::core::DataTransferConfirmation>(r);
  }
  common::Result<std::shared_ptr<v10::core::GetConfigurationConfirmation>> OnGetConfiguration(
      const v10::core::GetConfigurationRequest& r) override {
    return answer<v10::core::GetConfigurationConfirmation>(r);
  }
  common::Result<std::shared_ptr<v10::core::ResetConfirmation>> OnReset(
      const v10::core::ResetRequest& r) override {
    // Returns before answer is reached, so a refused reset leaves no entry in calls.
    if (failReset) return common::Errorf("reset refused");
    return answer<v10::core::ResetConfirmation>(r);
  }
  // Set by the test through the pointer that Endpoint keeps; it takes effect from the next reset
  // on.
  bool failReset = false;
};

// Has the same interface name as the Core handler but in the firmware namespace; the table must
// keep the two types apart, as the last test checks.
struct FirmwareHandler final : v10::firmware::VeltoGatewayHandler, Calls {
  common::Result<std::shared_ptr<v10::firmware::GetDiagnosticsConfirmation>> OnGetDiagnostics(
      const v10::firmware::GetDiagnosticsRequest& r) override {
    return answer<v10::firmware::GetDiagnosticsConfirmation>(r);
  }
  common::Result<std::shared_ptr<v10::firmware::UpdateFirmwareConfirmation>> OnUpdateFirmware(
      const v10::firmware::UpdateFirmwareRequest& r) override {
    return answer<v10::firmware::UpdateFirmwareConfirmation>(r);
  }
};

// Both operations only record and confirm, so the test sees the dispatch and no list handling.
struct LocalAuthHandler final : v10::localauth::VeltoGatewayHandler, Calls {
  common::Result<std::shared_ptr<v10::localauth::GetLocalListVersionConfirmation>>
  OnGetLocalListVersion(const v10::localauth::GetLocalListVersionRequest& r) override {
    return answer<v10::localauth::GetLocalListVersionConfirmation>(r);
  }
  common::Result<std::shared_ptr<v10::localauth::SendLocalListConfirmation>> OnSendLocalList(
      const v10::localauth::SendLocalListRequest& r) override {
    return answer<v10::localauth::SendLocalListConfirmation>(r);
  }
};

// The smallest profile, with a single row in the table.
struct TriggerHandler final : v10::remotetrigger::VeltoGatewayHandler, Calls {
  common::Result<std::shared_ptr<v10::remotetrigger::TriggerMessageConfirmation>> OnTriggerMessage(
      const v10::remotetrigger::TriggerMessageRequest& r) override {
    return answer<v10::remotetrigger::TriggerMessageConfirmation>(r);
  }
};

// The table as the endpoint builds it, with a recording handler set for each profile.
struct Endpoint {
  // The rows must be registered before the handlers are set, because SetHandler throws for a
  // profile without rows. The handlers exist by then, since the member initialisers run before
  // this body.
  Endpoint() {
    v10::core::RegisterIncoming(table);
    v10::firmware::RegisterIncoming(table);
    v10::localauth::RegisterIncoming(table);
    v10::remotetrigger::RegisterIncoming(table);
    table.SetHandler<v10::core::VeltoGatewayHandler>(v10::core::ProfileName, core);
    table.SetHandler<v10::firmware::VeltoGatewayHandler>(v10::firmware::ProfileName, firmware);
    table.SetHandler<v10::localauth::VeltoGatewayHandler>(v10::localauth::ProfileName, localauth);
    table.SetHandler<v10::remotetrigger::VeltoGatewayHandler>(v10::remotetrigger::ProfileName,
                                                              trigger);
  }
  // Every call any handler received, in order.
  std::vector<std::string> allCalls() const {
    // Joins the lists handler by handler, with Core first. The order in time is therefore kept
    // within one handler but not between handlers, which makes no difference after a single
    // dispatch.
    std::vector<std::string> all;
    // The element type is spelled out so that the four different handler pointers convert to their
    // common base; a plain braced list could not deduce one.
    for (const Calls* c : std::initializer_list<const Calls*>{core.get(), firmware.get(),
                                                              localauth.get(), trigger.get()}) {
      all.insert(all.end(), c->calls.begin(), c->calls.end());
    }
    return all;
  }

  tarvo::IncomingTable table;
  // Kept under its concrete type, so tests can reach failReset and calls, which the handler
  // interface does not show.
  std::shared_ptr<CoreHandler> core = std::make_shared<CoreHandler>();
  std::shared_ptr<FirmwareHandler> firmware = std::make_shared<FirmwareHandler>();
  std::shared_ptr<LocalAuthHandler> localauth = std::make_shared<LocalAuthHandler>();
  std::shared_ptr<TriggerHandler> trigger = std::make_shared<TriggerHandler>();
};

// Wraps the creation of a request in a copyable function. The requests themselves could not be put
// in the case list, because an initialiser list copies its elements and a unique_ptr cannot be
// copied.
template <class R>
std::function<std::unique_ptr<tarvo::Request>()> make() {
  return [] { return std::make_unique<R>(); };
}

// The profile and the action are given separately from the request, so a case can also pair an
// action with a profile that does not hold it.
struct Case {
  std::string_view profile;
  std::string_view action;
  // Called once per case, just before the dispatch.
  std::function<std::unique_ptr<tarvo::Request>()> request;
  // The profile's handler answers; otherwise nobody serves the action.
  bool served;
};

// Sends each action through a full table and checks both sides: what came back, and which handlers
// were touched.
TEST(IncomingDispatch, EachActionReachesItsOperationOrNobody) {
  const std::vector<Case> cases = {
      {v10::core::ProfileName, "CaptureProcess", make<v10::core::CaptureProcessRequest>(), true},
      {v10::core::ProfileName, "ChangeConfiguration", make<v10::core::ChangeConfigurationRequest>(),
       true},
      {v10::core::ProfileName, "ClearCache", make<v10::core::ClearCacheRequest>(), true},
      {v10::core::ProfileName, "DataTransfer", make<v10::core::DataTransferRequest>(), true},
      {v10::core::ProfileName, "GetConfiguration", make<v10::core::GetConfigurationRequest>(),
       true},
      {v10::core::ProfileName, "Reset", make<v10::core::ResetRequest>(), true},
      {v10::firmware::ProfileName, "GetDiagnostics", make<v10::firmware::GetDiagnosticsRequest>(),
       true},
      {v10::firmware::ProfileName, "UpdateFirmware", make<v10::firmware::UpdateFirmwareRequest>(),
       true},
      {v10::localauth::ProfileName, "GetLocalListVersion",
       make<v10::localauth::GetLocalListVersionRequest>(), true},
      {v10::localauth::ProfileName, "SendLocalList", make<v10::localauth::SendLocalListRequest>(),
       true},
      {v10::remotetrigger::ProfileName, "TriggerMessage",
       make<v10::remotetrigger::TriggerMessageRequest>(), true},
      // Actions that only the gateway sends.
      {v10::core::ProfileName, "BootNotification", make<v10::core::BootNotificationRequest>(),
       false},
      {v10::core::ProfileName, "Heartbeat", make<v10::core::HeartbeatRequest>(), false},
      {v10::core::ProfileName, "StopTransaction", make<v10::core::StopTransactionRequest>(), false},
      {v10::firmware::ProfileName, "FirmwareStatusNotification",
       make<v10::firmware::FirmwareStatusNotificationRequest>(), false},
      // An action under a profile that does not hold it, and an unknown profile.
      {v10::firmware::ProfileName, "Reset", make<v10::core::ResetRequest>(), false},
      {"Reservation", "Reset", make<v10::core::ResetRequest>(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + std::string(c.action));
    // New for each case, so the recorded calls come from this dispatch alone.
    Endpoint endpoint;
    // Held here for the length of the call, as Dispatch is given a reference.
    auto request = c.request();
    // The result has two layers: an empty optional means that nobody serves the action, while a
    // filled one holds the handler's own confirmation or error.
    auto answer = endpoint.table.Dispatch(c.profile, c.action, *request);
    if (!c.served) {
      EXPECT_FALSE(answer.has_value());
      // All handlers are set, so this also shows that an unserved action was not passed to a wrong
      // one.
      EXPECT_TRUE(endpoint.allCalls().empty());
      continue;
    }
    ASSERT_TRUE(answer.has_value());
    // The outer layer has been checked above; this one is the handler's result.
    ASSERT_TRUE(answer->has_value()) << answer->error().Text();
    ASSERT_NE(answer->value(), nullptr);
    // The confirmation must belong to the same feature as the request, which shows that the right
    // operation was called.
    EXPECT_EQ(answer->value()->GetFeatureName(), c.action);
    // Exactly one entry over all four handlers, so no action is delivered twice.
    EXPECT_EQ(endpoint.allCalls(), std::vector<std::string>{std::string(c.action)});
  }
}

// Follows one action through a failing handler, no handler and a replaced handler, with the same
// table throughout.
TEST(IncomingDispatch, ErrorsAndHandlersComeThroughAsTheyAre) {
  Endpoint endpoint;
  v10::core::ResetRequest reset;

  endpoint.core->failReset = true;
  auto refused = endpoint.table.Dispatch(v10::core::ProfileName, "Reset", reset);
  // A refusal by the handler still counts as served: the outer optional is filled and the error
  // sits inside it.
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error().Text(), "reset refused");

  // A handler taken away (or never set) serves nothing; one set later serves again.
  endpoint.table.SetHandler<v10::core::VeltoGatewayHandler>(v10::core::ProfileName, nullptr);
  // Without a handler the outer optional is empty, the same outcome as for an action that is not
  // in the table at all.
  EXPECT_FALSE(endpoint.table.Dispatch(v10::core::ProfileName, "Reset", reset).has_value());
  // A new object with an empty list, so its one entry below can only come from the dispatch after
  // it was set.
  auto fresh = std::make_shared<CoreHandler>();
  endpoint.table.SetHandler<v10::core::VeltoGatewayHandler>(v10::core::ProfileName, fresh);
  auto answered = endpoint.table.Dispatch(v10::core::ProfileName, "Reset", reset);
  ASSERT_TRUE(answered.has_value() && answered->has_value());
  EXPECT_EQ(fresh->calls, std::vector<std::string>{"Reset"});
}

// Wrong wiring between profiles is a programming error, so the table throws at set-up time instead
// of leaving it to show when a request arrives.
TEST(IncomingDispatch, HandlerOfAnotherProfileIsRefused) {
  Endpoint endpoint;
  // A handler type that the profile's rows do not name, and a profile without rows.
  EXPECT_THROW(endpoint.table.SetHandler<v10::firmware::VeltoGatewayHandler>(v10::core::ProfileName,
                                                                             endpoint.firmware),
               std::logic_error);
  // The handler type is a proper one, but no rows were registered under this name, so there is
  // nothing to check it against.
  EXPECT_THROW(
      endpoint.table.SetHandler<v10::core::VeltoGatewayHandler>("Reservation", endpoint.core),
      std::logic_error);
  // Rows of one profile naming two handler types.
  EXPECT_THROW(endpoint.table.Add(v10::core::ProfileName,
                                  &v10::firmware::VeltoGatewayHandler::OnGetDiagnostics),
               std::logic_error);
}

}  // namespace
