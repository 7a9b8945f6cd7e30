// Building and writing outgoing frames, unique ids, and the mapping of validation failures.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/tarvo_frames.hpp"
#include "tarvo/tarvoj/message_id.hpp"
#include "tarvo/tarvoj/validator.hpp"
#include "tarvo/v10/core/messages.hpp"
#include "tarvo/v10/firmware/messages.hpp"

namespace tarvo::testing {
namespace {

namespace core = v10::core;

// An endpoint with the core profile alone and a fixed id generator. Frames can therefore be
// compared as whole texts, and firmware messages serve as the unsupported ones.
class BuildTest : public ::testing::Test {
 protected:
  BuildTest() {
    endpoint_.SetDialect(tarvo::Dialect::Tarvo10);
    endpoint_.AddProfile(core::Profile());
    // Replaces the random ids with a constant and counts the draws, so a test can show that a path
    // took no id.
    endpoint_.SetMessageIdGenerator([this] {
      ++drawn_;
      return "4242";
    });
  }
  tarvoj::Endpoint endpoint_;  // Core only
  // Ids drawn so far. It stays 0 when a Call is refused early or when the frame reuses the id of
  // the request it answers.
  int drawn_ = 0;
};

TEST_F(BuildTest, CallGetsAFreshIdAndWritesCompactly) {
  auto call = endpoint_.CreateCall(core::NewAuthorizationRequest("<A&B>"));
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call.value().UniqueId, "4242");
  EXPECT_EQ(call.value().Action, "Authorize");
  auto text = call.value().MarshalJSON();
  ASSERT_TRUE(text);
  EXPECT_EQ(text.value(), R"([2,"4242","Authorize",{"idTag":"\u003cA\u0026B\u003e"}])");
}

TEST_F(BuildTest, CallForAnUnsupportedActionDrawsNoId) {
  auto call = endpoint_.CreateCall(v10::firmware::NewFirmwareStatusNotificationRequest("Idle"));
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().Text(),
            "Couldn't create Call for unsupported action FirmwareStatusNotification");
  // Support for the action has to be checked before the generator is called, so a refused Call
  // uses up no id.
  EXPECT_EQ(drawn_, 0);
}

TEST_F(BuildTest, InvalidOutgoingRecordsComeBackAsTheFailureList) {
  auto call = endpoint_.CreateCall(core::NewAuthorizationRequest(""));
  ASSERT_FALSE(call);
  // A record that breaks its rules comes back as the list of failures and not as a protocol error.
  // Callers tell the two apart by trying AsValidationErrors and AsProtocolError, of which one
  // returns null here.
  const ValidationErrors* errors = AsValidationErrors(call.error());
  ASSERT_NE(errors, nullptr);
  EXPECT_EQ(call.error().Text(),
            "Key: 'Call.Payload.IdTag' Error:Field validation for 'IdTag' failed on the "
            "'required' tag");
  EXPECT_EQ(tarvo::AsProtocolError(call.error()), nullptr);

  auto result = endpoint_.CreateCallResult(core::NewResetConfirmation("Done"), "9");
  ASSERT_FALSE(result);
  ASSERT_NE(AsValidationErrors(result.error()), nullptr);
  // The path starts with the kind of frame being built, so the same sort of failure reads
  // Call.Payload... for a request and CallResult.Payload... for an answer.
  EXPECT_EQ((*AsValidationErrors(result.error()))[0].Namespace, "CallResult.Payload.Status");

  // This switch belongs to the namespace and not to the endpoint, so it must be turned on again
  // before the test ends, or later tests in the same process would run without validation. The
  // check in between is an EXPECT because a failing ASSERT would return before the switch is
  // restored.
  tarvoj::validationEnabled = false;
  EXPECT_TRUE(endpoint_.CreateCall(core::NewAuthorizationRequest("")));
  tarvoj::validationEnabled = true;
}

TEST_F(BuildTest, CallResultForAnUnsupportedFeatureIsNotSupported) {
  // This refusal is a protocol error that carries the id of the request being answered, "77",
  // along with the code NotSupported.
  auto result = endpoint_.CreateCallResult(v10::firmware::NewGetDiagnosticsConfirmation(), "77");
  ASSERT_FALSE(result);
  ASSERT_NE(tarvo::AsProtocolError(result.error()), nullptr);
  EXPECT_EQ(
      *tarvo::AsProtocolError(result.error()),
      (tarvo::Error{"NotSupported",
                    "couldn't create Call Result for unsupported action GetDiagnostics", "77"}));
}

TEST_F(BuildTest, AnswerFramesCarryTheCallsId) {
  auto result = endpoint_.CreateCallResult(core::NewResetConfirmation("Accepted"), "77");
  ASSERT_TRUE(result) << result.error();
  // A result is the array of type 3, id and payload. It names no action, so the id alone links it
  // to its request.
  EXPECT_EQ(result.value().MarshalJSON().value(), R"([3,"77",{"status":"Accepted"}])");

  auto error = endpoint_.CreateCallError("77", "GenericError", "<b>bold</b>");
  ASSERT_TRUE(error) << error.error();
  // An error frame is the array of type 4, id, code, description and details. Details that are not
  // given are written as an empty object; those given below, an array, go out unchanged, and an
  // empty description stays as "".
  EXPECT_EQ(error.value().MarshalJSON().value(),
            R"([4,"77","GenericError","\u003cb\u003ebold\u003c/b\u003e",{}])");

  error = endpoint_.CreateCallError("77", "InternalError", "", nlohmann::json::array({1, "x"}));
  ASSERT_TRUE(error) << error.error();
  EXPECT_EQ(error.value().MarshalJSON().value(), R"([4,"77","InternalError","",[1,"x"]])");
  // Answers take the id they are given, so the generator was not asked once in this test.
  EXPECT_EQ(drawn_, 0);
}

TEST_F(BuildTest, CallErrorWithAnUnknownCodeOrLongIdFails) {
  // Codes are compared with their case, so "genericerror" is unknown although "GenericError" is
  // valid.
  auto error = endpoint_.CreateCallError("77", "genericerror", "");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().Text(),
            "Key: 'CallError.ErrorCode' Error:Field validation for 'ErrorCode' failed on the "
            "'errorCode' tag");
  // Thirty-seven characters break the length rule of the id. The code is valid here, so the id is
  // the one failure reported.
  error = endpoint_.CreateCallError(std::string(37, '1'), "GenericError", "");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().Text(),
            "Key: 'CallError.UniqueId' Error:Field validation for 'UniqueId' failed on the 'max' "
            "tag");
}

TEST(ErrorCodes, ExactlyTheElevenCodes) {
  for (std::string_view code : {"GenericError", "NotSupported", "InternalError", "ProtocolError",
                                "SecurityError", "NotImplemented", "FormationViolation",
                                "MessageTypeNotSupported", "TypeConstraintViolation",
                                "PropertyConstraintViolation", "OccurrenceConstraintViolation"}) {
    EXPECT_TRUE(tarvoj::IsErrorCodeValid(code)) << code;
  }
  // The match is exact: no case folding, no trimming of the trailing space, and the empty text is
  // no code.
  for (std::string_view code : {"", "genericError", "GenericError ", "Error"}) {
    EXPECT_FALSE(tarvoj::IsErrorCodeValid(code)) << code;
  }
}

TEST(MessageIds, DecimalTextOfRandom32BitNumbers) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = tarvoj::messageIdGenerator();
    // The order of the checks matters. Later lines read id[0] and call std::stoull, which throws
    // on text without digits or on a number too large for it, so emptiness, length and digits are
    // settled first.
    ASSERT_FALSE(id.empty());
    // The largest 32-bit number, 4294967295, has ten digits.
    ASSERT_LE(id.size(), 10u);
    ASSERT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    // No leading zeros, except that zero itself is written "0".
    ASSERT_TRUE(id == "0" || id[0] != '0') << id;
    ASSERT_LE(std::stoull(id), 4294967295ull) << id;
    seen.insert(id);
  }
  // Random ids may repeat, so a few duplicates among the 200 are tolerated. A constant or a very
  // narrow generator would still fall below the limit.
  EXPECT_GT(seen.size(), 190u);
}

// Builds one failure and derives the field name from the path: "Call.Payload.DeviceId" gives
// "DeviceId". A path without a dot is used whole, because npos + 1 wraps around to 0. Leaving out
// the value stands for a field whose value has no number to print.
FieldError failure(std::string ns, std::string tag, std::string param, FieldValue value = {}) {
  const auto dot = ns.rfind('.');
  return FieldError{ns, ns.substr(dot + 1), std::move(tag), std::move(param), std::move(value)};
}

// Keeps the order of the items, which matters because errorFromValidation goes by the first
// failure it has a mapping for.
ValidationErrors listOf(std::initializer_list<FieldError> items) {
  ValidationErrors errors;
  for (const auto& e : items) errors.push_back(e);
  return errors;
}

TEST(ErrorFromValidation, TheFirstMappedRuleDecides) {
  // An empty feature means that the expected text ends without the "for feature" part. The id in
  // each expected error is the "id" passed in the loop below.
  struct Case {
    ValidationErrors errors;
    std::string feature;
    tarvo::Error expected;
  };
  // The comparison and length rules map to PropertyConstraintViolation and "required" maps to
  // OccurrenceConstraintViolation, each with the rule's parameter or the field in the text. In the
  // "max" case, 21 letters and one two-byte character make 23 bytes, although there are 22
  // characters. "reason" and "uri" have no mapping and lead to GenericError when nothing else is
  // in the list.
  const Case cases[] = {
      {listOf({failure("Call.Payload.DeviceId", "gt", "0", std::int64_t{0})}),
       "StartTransaction",
       {"PropertyConstraintViolation",
        "Field Call.Payload.DeviceId must be > 0, but was 0 for feature StartTransaction", "id"}},
      {listOf({failure("R.A", "lt", "5", std::int64_t{9})}),
       "",
       {"PropertyConstraintViolation", "Field R.A must be < 5, but was 9", "id"}},
      {listOf({failure("R.A", "gte", "-1", std::int64_t{-2})}),
       "",
       {"PropertyConstraintViolation", "Field R.A must be >= -1, but was -2", "id"}},
      {listOf({failure("R.A", "lte", "3", std::int64_t{4})}),
       "",
       {"PropertyConstraintViolation", "Field R.A must be <= 3, but was 4", "id"}},
      // Text prints its length in bytes; lists and other values print 0.
      {listOf({failure("R.Tag", "max", "20", std::string(21, 'e') + "\xc3\xa9")}),
       "",
       {"PropertyConstraintViolation", "Field R.Tag must be maximum 20, but was 23", "id"}},
      {listOf({failure("R.List", "min", "1")}),
       "",
       {"PropertyConstraintViolation", "Field R.List must be minimum 1, but was 0", "id"}},
      // Unmapped rules before a mapped one are passed over.
      {listOf({failure("R.S", "reason", ""), failure("R.T", "required", "")}),
       "Reset",
       {"OccurrenceConstraintViolation", "Field R.T required but not found for feature Reset",
        "id"}},
      // Without a mapped rule: the validator's whole text, without the feature.
      {listOf({failure("R.S", "reason", ""), failure("R.U", "uri", "")}),
       "Reset",
       {"GenericError",
        "Key: 'R.S' Error:Field validation for 'S' failed on the 'reason' tag\n"
        "Key: 'R.U' Error:Field validation for 'U' failed on the 'uri' tag",
        "id"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarvoj::errorFromValidation(c.errors, "id", c.feature), c.expected);
  }
}

}  // namespace
}  // namespace tarvo::testing
