// The LocalAuthListManagement profile's records.

#include <gtest/gtest.h>

#include "support/tarvo_frames.hpp"
#include "tarvo/v10/localauth/handler.hpp"
#include "tarvo/v10/localauth/messages.hpp"

namespace tarvo::testing {
namespace {

using namespace testsupport;

namespace localauth = v10::localauth;

TEST(LocalAuthProfile, TwoFeatures) {
  ExpectProfile(*localauth::Profile(), "LocalAuthListManagement",
                {"GetLocalListVersion", "SendLocalList"});
}

// Builds a Call with the fixed id 1 around the given members. The text is spliced in as it stands,
// so it must be comma-separated JSON members without the outer braces: "listVersion":3 becomes
// [2,"1","SendLocalList",{"listVersion":3}].
std::string sendLocalList(std::string_view fields) {
  return R"([2,"1","SendLocalList",{)" + std::string(fields) + "}]";
}

TEST(LocalAuthRules, Frames) {
  tarvoj::Endpoint endpoint = NewGatewayEndpoint();
  FakeClientState state;
  // A result frame carries an id but no feature name, so the payload rules for id v come from this
  // pending request. Without it the frames starting with 3 could not be tied to
  // GetLocalListVersion.
  state.AddPendingRequest("v", std::make_shared<localauth::GetLocalListVersionRequest>());
  // The lower bound of listVersion depends on the message: a GetLocalListVersion result may go
  // down to -1, a SendLocalList request only to 0. List entries are checked one by one and named
  // by a zero-based index, so a bad second entry is reported as [1]. Enumerated values are
  // case-sensitive: full is refused where Full passes.
  ExpectFrames(
      endpoint, state,
      {
          {R"([2,"1","GetLocalListVersion",{}])", "", ""},
          {R"([3,"v",{"listVersion":-1}])", "", ""},
          {R"([3,"v",{"listVersion":-2}])", "PropertyConstraintViolation",
           "Field CallResult.Payload.ListVersion must be >= -1, but was -2 for feature "
           "GetLocalListVersion"},
          {sendLocalList(R"("listVersion":3,"updateType":"Full","localAuthorizationList":)"
                         R"([{"idTag":"A"},{"idTag":"B","idTagInfo":{"status":"Blocked"}}])"),
           "", ""},
          {sendLocalList(R"("listVersion":3,"updateType":"Full","localAuthorizationList":)"
                         R"([{"idTag":"A"},{"idTag":"B","idTagInfo":{"status":"Lost"}}])"),
           "GenericError",
           "Key: 'Call.Payload.LocalAuthorizationList[1].IdTagInfo.Status' Error:Field validation "
           "for 'Status' failed on the 'authorizationStatus16' tag"},
          {sendLocalList(R"("listVersion":3,"updateType":"Differential",)"
                         R"("localAuthorizationList":[{"idTagInfo":{"status":"Accepted"}}])"),
           "OccurrenceConstraintViolation",
           "Field Call.Payload.LocalAuthorizationList[0].IdTag required but not found for feature "
           "SendLocalList"},
          {sendLocalList(R"("listVersion":-1,"updateType":"Full")"), "PropertyConstraintViolation",
           "Field Call.Payload.ListVersion must be >= 0, but was -1 for feature SendLocalList"},
          {sendLocalList(R"("listVersion":1,"updateType":"full")"), "GenericError",
           "Key: 'Call.Payload.UpdateType' Error:Field validation for 'UpdateType' failed on the "
           "'updateType16' tag"},
      });
}

// An unset list is left out, but listVersion is written even at its default 0. Members are
// expected in alphabetical order, and the comparison is on exact text.
TEST(LocalAuthJson, OmissionRules) {
  localauth::SendLocalListRequest request;
  request.UpdateType = "Full";
  EXPECT_EQ(JsonOf(request), R"({"listVersion":0,"updateType":"Full"})");
  // The nullopt leaves out idTagInfo, so the entry is written as its idTag alone.
  request.LocalAuthorizationList = std::vector<localauth::AuthorizationData>{{"A", std::nullopt}};
  EXPECT_EQ(JsonOf(request),
            R"({"listVersion":0,"localAuthorizationList":[{"idTag":"A"}],"updateType":"Full"})");
}

}  // namespace
}  // namespace tarvo::testing
