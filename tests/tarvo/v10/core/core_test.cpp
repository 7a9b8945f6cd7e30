// The Core profile's records: their rules as met in frames, and their JSON form.

#include <gtest/gtest.h>

#include <functional>

#include "support/tarvo_frames.hpp"
#include "tarvo/tarvoj/validator.hpp"
#include "tarvo/v10/core/handler.hpp"
#include "tarvo/v10/core/messages.hpp"

namespace tarvo::testing {
namespace {

using namespace testsupport;

namespace core = v10::core;
namespace types = v10::types;

// The Core profile's records are checked from both sides. Frames are parsed against tables of
// frame, expected code and expected description, where two empty strings mean that the frame is
// accepted. Records built in code are compared with their exact JSON text, and then passed to
// CreateCallResult, which validates before it yields a message. The small builders below paste
// JSON fragments together unchanged, so a fragment such as this one must bring its own quotes.
const std::string kTime = R"("2024-05-17T06:30:05Z")";

TEST(CoreProfile, ThirteenFeatures) {
  ExpectProfile(*core::Profile(), "Core",
                {"BootNotification", "Authorize", "ChangeConfiguration", "ClearCache",
                 "DataTransfer", "GetConfiguration", "Heartbeat", "MeterValues", "CaptureProcess",
                 "StartTransaction", "StopTransaction", "StatusNotification", "Reset"});
}

class CoreRules : public ::testing::Test {
 protected:
  // The waiting requests are left empty, without even the idTag that a real Authorize needs. The
  // confirmation rows depend on which kind of request waits under an id, not on its contents.
  CoreRules() {
    state_.AddPendingRequest("hb", std::make_shared<core::HeartbeatRequest>());
    state_.AddPendingRequest("auth", std::make_shared<core::AuthorizeRequest>());
    state_.AddPendingRequest("boot", std::make_shared<core::BootNotificationRequest>());
    state_.AddPendingRequest("start", std::make_shared<core::StartTransactionRequest>());
    state_.AddPendingRequest("cp", std::make_shared<core::CaptureProcessRequest>());
  }
  tarvoj::Endpoint endpoint_ = NewGatewayEndpoint();
  FakeClientState state_;
};

// call("Reset", "{}") gives [2,"1","Reset",{}]. The payload is inserted as it stands, so it must
// already be valid JSON.
std::string call(std::string_view action, std::string_view payload) {
  return R"([2,"1",")" + std::string(action) + R"(",)" + std::string(payload) + "]";
}

// Wraps the samples in a single meter value, which is why the expected paths start with
// MeterValue[0]. The deviceId of 0 is accepted for this feature, although StartTransaction
// requires one above 0.
std::string meterValues(std::string_view sampled) {
  return call("MeterValues", R"({"deviceId":0,"meterValue":[{"timestamp":)" + kTime +
                                 R"(,"sampledValue":)" + std::string(sampled) + "}]}");
}

// Expected when a length, count or number is out of its limits.
const std::string kProperty = "PropertyConstraintViolation";
// Expected when a required field is missing or holds its empty value, such as "".
const std::string kOccurrence = "OccurrenceConstraintViolation";
// Expected for the remaining rules, such as uniqueness or a fixed set of names. The description is
// then the validator's own text with the name of the failed tag.
const std::string kGeneric = "GenericError";

// Names from fixed sets are compared with case: Soft passes and soft fails, and likewise kWh
// against kwh. An empty list is fine for the keys of GetConfiguration, but sampledValue needs at
// least one element. A required string fails when it is empty, just as when it is missing.
TEST_F(CoreRules, IncomingCalls) {
  std::string e21;  // 21 code points, 42 bytes
  // The limit counts code points while the message reports bytes. With 21 characters the text is
  // over the limit of 20 and is described as 42; substr(2) removes one two-byte character, and the
  // remaining 20 pass although they take 40 bytes.
  for (int i = 0; i < 21; ++i) e21 += "é";
  // Overlong values are one past their limit, 21 for 20, 51 for 50 and 37 for 36, so a limit that
  // moves by one shows up. Indexes in the paths are zero-based: Key[1] is the second key, the one
  // with 51 characters. A deviceId of 0 is reported as out of range, not as missing.
  ExpectFrames(
      endpoint_, state_,
      {
          {call("Authorize", R"({"idTag":"ABCDEFGHIJKLMNOPQRSTU"})"), kProperty,
           "Field Call.Payload.IdTag must be maximum 20, but was 21 for feature Authorize"},
          {call("Authorize", R"({"idTag":")" + e21 + R"("})"), kProperty,
           "Field Call.Payload.IdTag must be maximum 20, but was 42 for feature Authorize"},
          {call("Authorize", R"({"idTag":")" + e21.substr(2) + R"("})"), "", ""},
          {call("GetConfiguration", R"({"key":["HeartbeatInterval","HeartbeatInterval"]})"),
           kGeneric,
           "Key: 'Call.Payload.Key' Error:Field validation for 'Key' failed on the 'unique' tag"},
          {call("GetConfiguration", R"({"key":[]})"), "", ""},
          {call("GetConfiguration", "{}"), "", ""},
          {call("GetConfiguration", R"({"key":["a",")" + std::string(51, 'k') + R"("]})"),
           kProperty,
           "Field Call.Payload.Key[1] must be maximum 50, but was 51 for feature "
           "GetConfiguration"},
          {call("ChangeConfiguration", R"({"key":"HeartbeatInterval","value":""})"), kOccurrence,
           "Field Call.Payload.Value required but not found for feature ChangeConfiguration"},
          {call("StartTransaction",
                R"({"deviceId":0,"idTag":"T","meterStart":0,"timestamp":)" + kTime + "}"),
           kProperty,
           "Field Call.Payload.DeviceId must be > 0, but was 0 for feature StartTransaction"},
          {meterValues(R"([{"value":"12","measurand":"storageLevel","unit":"kWh"}])"), "", ""},
          {meterValues("[]"), kProperty,
           "Field Call.Payload.MeterValue[0].SampledValue must be minimum 1, but was 0 for "
           "feature MeterValues"},
          {meterValues(R"([{"value":"12","unit":"kwh"}])"), kGeneric,
           "Key: 'Call.Payload.MeterValue[0].SampledValue[0].Unit' Error:Field validation for "
           "'Unit' failed on the 'unitOfMeasure' tag"},
          {meterValues(R"([{"value":"12","context":"Sample.Clock","format":"Raw"}])"), "", ""},
          {meterValues(R"([{"value":""}])"), kOccurrence,
           "Field Call.Payload.MeterValue[0].SampledValue[0].Value required but not found for "
           "feature MeterValues"},
          {call("StopTransaction", R"({"meterStop":5,"timestamp":)" + kTime +
                                       R"(,"transactionId":3,"reason":"DeAuthorized"})"),
           "", ""},
          {call("StopTransaction", R"({"meterStop":5,"timestamp":)" + kTime +
                                       R"(,"transactionId":3,"reason":"deauthorized"})"),
           kGeneric,
           "Key: 'Call.Payload.Reason' Error:Field validation for 'Reason' failed on the "
           "'reason' tag"},
          {call("StatusNotification", R"({"errorCode":"NoError","status":"Available"})"), "", ""},
          {call("StatusNotification", R"({"errorCode":"NoError","status":"Unavailable"})"),
           kGeneric,
           "Key: 'Call.Payload.Status' Error:Field validation for 'Status' failed on the "
           "'veltoGatewayStatus' tag"},
          {call("Reset", R"({"type":"Soft"})"), "", ""},
          {call("Reset", R"({"type":"soft"})"), kGeneric,
           "Key: 'Call.Payload.Type' Error:Field validation for 'Type' failed on the "
           "'resetType16' tag"},
          {call("CaptureProcess",
                R"({"serviceId":"substrate-delivery","datapointIds":["storage-level"],)"
                R"("params":[{"key":"storageTypeId","value":"3"}]})"),
           "", ""},
          {call("CaptureProcess", R"({"serviceId":")" + std::string(37, 's') + R"("})"), kProperty,
           "Field Call.Payload.ServiceId must be maximum 36, but was 37 for feature "
           "CaptureProcess"},
          {call("DataTransfer", R"({"vendorId":"velto","data":{"any":["thing",1]}})"), "", ""},
          {call("ClearCache", "{}"), "", ""},
      });
}

// The feature named in each description comes from the waiting request, as the answer itself does
// not state it.
TEST_F(CoreRules, IncomingConfirmations) {
  // The date-time 0001-01-01T00:00:00Z is the zero time and counts as absent, so it gives the same
  // error as an empty object. A null expiryDate passes because that field is optional. An interval
  // of -1 breaks the lower bound of 0. Invalid is one of the allowed authorization statuses, while
  // Unknown is not.
  ExpectFrames(
      endpoint_, state_,
      {
          {R"([3,"hb",{"currentTime":"0001-01-01T00:00:00Z"}])", kOccurrence,
           "Field CallResult.Payload.CurrentTime required but not found for feature Heartbeat"},
          {R"([3,"hb",{}])", kOccurrence,
           "Field CallResult.Payload.CurrentTime required but not found for feature Heartbeat"},
          {R"([3,"hb",{"currentTime":"2024-05-17T06:30:05.123+02:00"}])", "", ""},
          {R"([3,"auth",{}])", kOccurrence,
           "Field CallResult.Payload.IdTagInfo required but not found for feature Authorize"},
          {R"([3,"auth",{"idTagInfo":{"status":"Accepted","parentIdTag":")" + std::string(21, 'p') +
               R"("}}])",
           kProperty,
           "Field CallResult.Payload.IdTagInfo.ParentIdTag must be maximum 20, but was 21 for "
           "feature Authorize"},
          {R"([3,"auth",{"idTagInfo":{"status":"Blocked","expiryDate":null}}])", "", ""},
          {R"([3,"boot",{"currentTime":)" + kTime + R"(,"interval":-1,"status":"Accepted"}])",
           kProperty,
           "Field CallResult.Payload.Interval must be >= 0, but was -1 for feature "
           "BootNotification"},
          {R"([3,"boot",{"currentTime":)" + kTime + R"(,"interval":300,"status":"Pending"}])", "",
           ""},
          {R"([3,"start",{"idTagInfo":{"status":"Invalid"},"transactionId":17}])", "", ""},
          {R"([3,"start",{"idTagInfo":{"status":"Unknown"},"transactionId":17}])", kGeneric,
           "Key: 'CallResult.Payload.IdTagInfo.Status' Error:Field validation for 'Status' "
           "failed on the 'authorizationStatus16' tag"},
          // Process values are not checked.
          {R"([3,"cp",{"status":"Accepted","processValue":[{}]}])", "", ""},
          {R"([3,"cp",{"status":"OnHold","processValue":null,"errorCode":20}])", "", ""},
      });
}

// Parsing without an error does not show that values landed in their fields, so the fields are
// read back here. The odd spellings SERVICEID and Value check that member names match in any case,
// at the top level and inside list elements.
TEST_F(CoreRules, ReadValuesReachTheRecords) {
  auto r = ParseText(endpoint_,
                     call("CaptureProcess", R"({"SERVICEID":"substrate-delivery",)"
                                            R"("datapointIds":["storage-level",null],)"
                                            R"("params":[{"key":"storageTypeId","Value":"3"}]})"),
                     state_);
  ASSERT_TRUE(r) << r.error();
  // This reference reaches into r and must not be used once r is assigned again below.
  const auto& request =
      dynamic_cast<const core::CaptureProcessRequest&>(*std::get<tarvoj::Call>(*r.value()).Payload);
  EXPECT_EQ(request.ServiceId, "substrate-delivery");
  // A null in a list of strings becomes an empty string and keeps its place, so the positions of
  // its neighbours do not shift.
  EXPECT_EQ(request.DatapointIds, (std::vector<std::string>{"storage-level", ""}));
  EXPECT_EQ(request.Params, (std::vector<core::Parameter>{{"storageTypeId", "3"}}));

  r = ParseText(endpoint_, call("DataTransfer", R"({"vendorId":"velto","data":{"z":1,"a":"<&>"}})"),
                state_);
  ASSERT_TRUE(r) << r.error();
  const auto& transfer =
      dynamic_cast<const core::DataTransferRequest&>(*std::get<tarvoj::Call>(*r.value()).Payload);
  // The free-form data comes back with its members sorted, a before z although z was sent first,
  // and with <, & and > written as escapes. The literal is raw, so those backslashes are part of
  // the expected text.
  EXPECT_EQ(JsonOf(transfer), R"({"vendorId":"velto","data":{"a":"\u003c\u0026\u003e","z":1}})");
}

// Meant for literals that are known to parse: the result is unwrapped without a look at its error.
types::DateTime at(std::string_view text) {
  return types::ParseDateTime(text).value();
}

TEST(CoreJson, KeysInFieldOrderAndOmissionRules) {
  // The sample's fields are filled by position. The two empty strings in the middle are optional
  // fields, and they leave no key in the expected JSON.
  types::ProcessValue level{
      at("2024-05-17T06:30:05Z"),
      std::vector<types::SampledValue>{{"1234", "", "", "storageLevel", "Percent"}}};
  // A row holds a function rather than a record, so it can set fields after construction and still
  // return the common base type. An unset optional is usually left out, but an absent processValue
  // or meterValue is written as null, and the serviceId of StatusNotification is written even when
  // empty.
  const std::pair<std::function<std::shared_ptr<tarvo::Payload>()>, std::string> cases[] = {
      {[] { return core::NewCaptureProcessConfirmation("Accepted", std::nullopt); },
       R"({"status":"Accepted","processValue":null})"},
      {[&] {
         auto c = core::NewCaptureProcessConfirmation("Error", std::vector{level});
         // Set by hand, as the constructor function does not take it. The row above leaves it
         // unset, and there the key is missing.
         c->ErrorCode = 20;
         return c;
       },
       R"({"status":"Error","processValue":[{"timestamp":"2024-05-17T06:30:05Z","sampledValue":)"
       R"([{"value":"1234","measurand":"storageLevel","unit":"Percent"}]}],"errorCode":20})"},
      {[] {
         // The two entries tell an unset value from an empty one: nullopt drops the key, while ""
         // is written.
         return core::NewGetConfigurationConfirmation(
             {{"HeartbeatInterval", true, std::nullopt}, {"Name", false, ""}});
       },
       R"({"configurationKey":[{"key":"HeartbeatInterval","readonly":true},)"
       R"({"key":"Name","readonly":false,"value":""}]})"},
      {[] { return core::NewGetConfigurationConfirmation({}); }, "{}"},
      {[] { return std::make_shared<core::StopTransactionConfirmation>(); }, "{}"},
      {[] { return std::make_shared<core::HeartbeatRequest>(); }, "{}"},
      {[] { return std::make_shared<core::BootNotificationConfirmation>(); },
       R"({"currentTime":null,"interval":0,"status":""})"},
      {[] { return core::NewBootNotificationRequest("VG-100"); },
       R"({"veltoGatewayModel":"VG-100"})"},
      {[] { return core::NewStartTransactionRequest(1, "TAG", 0, at("2024-05-17T06:30:05Z")); },
       R"({"deviceId":1,"idTag":"TAG","meterStart":0,"timestamp":"2024-05-17T06:30:05Z"})"},
      {[] { return core::NewStopTransactionRequest(10, at("2024-05-17T06:30:05Z"), 5); },
       R"({"meterStop":10,"timestamp":"2024-05-17T06:30:05Z","transactionId":5})"},
      {[] {
         auto r = std::make_shared<core::MeterValuesRequest>();
         // A set optional of zero is still written. Left unset, the key would be missing, so zero
         // must not be treated as absent.
         r->TransactionId = 0;
         return r;
       },
       R"({"deviceId":0,"transactionId":0,"meterValue":null})"},
      {[] {
         auto r = std::make_shared<core::StatusNotificationRequest>();
         r->ErrorCode = "NoError";
         r->Status = "Available";
         return r;
       },
       R"({"serviceId":"","errorCode":"NoError","status":"Available"})"},
      {[] { return core::NewDataTransferConfirmation("Accepted"); }, R"({"status":"Accepted"})"},
  };
  // The texts are compared exactly, so the order of the keys counts as well as their presence.
  for (const auto& [make, json] : cases) EXPECT_EQ(JsonOf(*make()), json);
}

TEST(CoreJson, OutgoingRecordsAreValidatedBeforeSending) {
  tarvoj::Endpoint endpoint = NewGatewayEndpoint();
  auto ok =
      endpoint.CreateCallResult(core::NewCaptureProcessConfirmation("Accepted", std::nullopt), "1");
  ASSERT_TRUE(ok) << ok.error();
  // The finished frame starts with 3, the type of a call result, followed by the id passed in
  // above.
  EXPECT_EQ(ok.value().MarshalJSON().value(),
            R"([3,"1",{"status":"Accepted","processValue":null}])");

  // The empty key and the value of 2001 characters break two rules at once. Validation does not
  // stop at the first: both failures are in the error, in field order, one on each line.
  auto bad = endpoint.CreateCallResult(
      core::NewGetConfigurationConfirmation({{"", false, std::string(2001, 'v')}}), "1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "Key: 'CallResult.Payload.ConfigurationKey[0].Key' Error:Field validation for 'Key' "
            "failed on the 'required' tag\n"
            "Key: 'CallResult.Payload.ConfigurationKey[0].Value' Error:Field validation for "
            "'Value' failed on the 'max' tag");
  // With a valid key one failure remains, so the description checked below can come from nothing
  // but the length limit of 2000.
  bad = endpoint.CreateCallResult(
      core::NewGetConfigurationConfirmation({{"k", false, std::string(2001, 'v')}}), "1");
  ASSERT_FALSE(bad);
  // CreateCallResult returns the validator's own errors; turning them into a protocol error is a
  // separate step. The feature name has to be passed in because the failure holds just the field's
  // path. The dereference relies on the error being a validation failure.
  EXPECT_EQ(tarvoj::errorFromValidation(*AsValidationErrors(bad.error()), "1", "GetConfiguration")
                .Description,
            "Field CallResult.Payload.ConfigurationKey[0].Value must be maximum 2000, but was "
            "2001 for feature GetConfiguration");
}

}  // namespace
}  // namespace tarvo::testing
