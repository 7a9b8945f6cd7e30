// The RemoteTrigger profile's records.

#include <gtest/gtest.h>

#include "support/tarvo_frames.hpp"
#include "tarvo/v10/remotetrigger/handler.hpp"
#include "tarvo/v10/remotetrigger/messages.hpp"

namespace tarvo::testing {
namespace {

using namespace testsupport;

TEST(RemoteTriggerProfile, OneFeature) {
  ExpectProfile(*v10::remotetrigger::Profile(), "RemoteTrigger", {"TriggerMessage"});
}

TEST(RemoteTriggerRules, Frames) {
  tarvoj::Endpoint endpoint = NewGatewayEndpoint();
  FakeClientState state;
  // Registered under t so that the two result frames below are read as answers to TriggerMessage;
  // the frames themselves carry only the id.
  state.AddPendingRequest("t", std::make_shared<v10::remotetrigger::TriggerMessageRequest>());
  // deviceId may be left out, and 0 is its smallest accepted value, so -1 fails the range check
  // with PropertyConstraintViolation. A value outside an enumeration gives GenericError instead,
  // with the tag of the rule that failed: messageTrigger16 for the request, triggerMessageStatus16
  // for the answer.
  ExpectFrames(
      endpoint, state,
      {
          {R"([2,"1","TriggerMessage",{"requestedMessage":"Heartbeat"}])", "", ""},
          {R"([2,"1","TriggerMessage",{"requestedMessage":"Heartbeat","deviceId":0}])", "", ""},
          {R"([2,"1","TriggerMessage",{"requestedMessage":"Authorize"}])", "GenericError",
           "Key: 'Call.Payload.RequestedMessage' Error:Field validation for "
           "'RequestedMessage' failed on the 'messageTrigger16' tag"},
          {R"([2,"1","TriggerMessage",{"requestedMessage":"Heartbeat","deviceId":-1}])",
           "PropertyConstraintViolation",
           "Field Call.Payload.DeviceId must be >= 0, but was -1 for feature "
           "TriggerMessage"},
          {R"([3,"t",{"status":"NotImplemented"}])", "", ""},
          {R"([3,"t",{"status":"Maybe"}])", "GenericError",
           "Key: 'CallResult.Payload.Status' Error:Field validation for 'Status' failed "
           "on the 'triggerMessageStatus16' tag"},
      });
}

}  // namespace
}  // namespace tarvo::testing
