// Decoding frame text and parsing it into checked frames against the gateway's profiles.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tarvo_frames.hpp"
#include "support/tarvo_logger.hpp"
#include "tarvo/tarvoj/log.hpp"
#include "tarvo/v10/core/messages.hpp"

namespace tarvo::testing {
namespace {

using namespace testsupport;

using tarvoj::Call;
using tarvoj::CallError;
using tarvoj::CallResult;

// Frame text goes through two stages here: ParseRawJsonMessage turns it into an array of JSON
// values, and the endpoint checks those values and builds a typed message. The fixture pairs a
// gateway endpoint with a client state that holds waiting requests, because an answer frame
// carries no feature name and is understood through the request that has its id. GoogleTest builds
// the fixture anew for each TEST_F, so a request added in one test is not seen by the next. The
// plain TEST cases exercise the raw decoding, and an endpoint without a dialect, on their own.
class ParseTest : public ::testing::Test {
 protected:
  // Answer frames in the tables quote these ids. An answer under an id that is not registered is
  // discarded and reported as a success, so a row meant to fail would no longer give an error.
  ParseTest() {
    state_.AddPendingRequest("hb", std::make_shared<v10::core::HeartbeatRequest>());
    state_.AddPendingRequest("auth", v10::core::NewAuthorizationRequest("TAG"));
  }
  // There are three outcomes: an error, a success holding a message, and a success holding
  // nothing, which means the answer was discarded. Check has_value before dereferencing wherever
  // the last one is possible.
  common::Result<std::optional<tarvoj::Message>> parse(std::string_view text) {
    return ParseText(endpoint_, text, state_);
  }

  tarvoj::Endpoint endpoint_ = NewGatewayEndpoint();
  FakeClientState state_;
};

TEST(ParseRawJsonMessage, AcceptsOnlyOneJsonArray) {
  auto ok = tarvoj::ParseRawJsonMessage(R"([2,"1","Heartbeat",{"a":[1,2.5,null]}])");
  ASSERT_TRUE(ok) << ok.error();
  // An assertion rather than an expectation, since the next line indexes element 3.
  ASSERT_EQ(ok.value().size(), 4u);
  EXPECT_EQ(ok.value()[3]["a"][1], 2.5);

  // Offsets are zero-based. The unfinished frame is six characters long, so its end is reported at
  // 6; in the trailing-text row offset 3 is a skipped space and 4 is the first letter. A bad byte
  // is reported where it stands, an overflowing number where it starts.
  const std::pair<std::string, std::string> failures[] = {
      {R"({"a":1})", "json: a frame must be an array, got object"},
      {"42", "json: a frame must be an array, got number"},
      {"", "json: unexpected end of input at offset 0"},
      {"[2,\"1\"", "json: unexpected end of input at offset 6"},
      {"[2] trailing", "json: unexpected text after the value at offset 4"},
      {"[\"\xff\"]", "json: invalid UTF-8 in string at offset 2"},
      {"[1e400]", "json: number overflow at offset 1"},
  };
  for (const auto& [text, error] : failures) {
    auto r = tarvoj::ParseRawJsonMessage(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), error);
  }
}

TEST(ParseRawJsonMessage, BoundsNestingButNotSize) {
  // A depth of 2 gives "[[]]": balanced, so that depth is the one thing that can make it fail.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The limit itself is accepted: 128 levels pass and 129 fail.
  EXPECT_TRUE(tarvoj::ParseRawJsonMessage(nested(tarvoj::kMaxJsonDepth)));
  auto deep = tarvoj::ParseRawJsonMessage(nested(tarvoj::kMaxJsonDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "json: nesting deeper than 128 levels");
  // 1 << 20 is 1048576 opening brackets with no closing one. Just the refusal is checked, not
  // which message it carries.
  EXPECT_FALSE(tarvoj::ParseRawJsonMessage(std::string(1 << 20, '[')));

  // One string of 1048576 characters in a shallow frame, so size is tested apart from depth.
  const std::string big(1 << 20, 'x');
  auto r = tarvoj::ParseRawJsonMessage("[2,\"1\",\"DataTransfer\",{\"vendorId\":\"" + big + "\"}]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value()[3]["vendorId"].get_ref<const std::string&>().size(), big.size());
}

// The error carries a message id once the id element has been accepted as a non-empty string.
// Before that it is empty, even for [2,"1"], where the length check fails first although an id is
// present.
TEST_F(ParseTest, MalformedFramesGetTheirCodeDescriptionAndId) {
  // One over the limit of 36. The error still carries the overlong id in full, so the sender can
  // match it.
  const std::string id37(37, '7');
  struct Case {
    std::string frame, code, description, messageId;
  };
  // The type number is cut to an integer before it is judged: -0.5 becomes 0, and 1e300 is held at
  // the largest 64-bit value. A null payload counts as an empty object and fails on the required
  // field, while [] is refused for its type. A missing required field maps to an occurrence
  // violation and a length limit to a property violation; other rules give GenericError with the
  // validator's own text.
  const Case cases[] = {
      {R"([2,"1"])", "FormationViolation", "Invalid message. Expected array length >= 3", ""},
      {R"(["2","1","Heartbeat",{}])", "FormationViolation",
       "Invalid element 2 at 0, expected message type (int)", ""},
      {R"([2,5,"Heartbeat",{}])", "FormationViolation",
       "Invalid element 5 at 1, expected unique ID (string)", ""},
      {R"([2,null,"Heartbeat",{}])", "FormationViolation",
       "Invalid element <nil> at 1, expected unique ID (string)", ""},
      {R"([2,"","Heartbeat",{}])", "FormationViolation", "Invalid unique ID, cannot be empty", ""},
      {R"([2,"1","Heartbeat"])", "FormationViolation",
       "Invalid Call message. Expected array length 4", "1"},
      {R"([2,"1","Heartbeat",{},{}])", "FormationViolation",
       "Invalid Call message. Expected array length 4", "1"},
      {R"([2,"1",{"a":1},{}])", "FormationViolation",
       R"(Invalid element {"a":1} at 2, expected action (string))", "1"},
      {R"([2,"1","Fly",{}])", "NotSupported", "Unsupported feature Fly", "1"},
      {R"([2,"1","heartbeat",{}])", "NotSupported", "Unsupported feature heartbeat", "1"},
      {R"([2,"1","Authorize",{"idTag":5}])", "FormationViolation",
       "json: field AuthorizeRequest.idTag: expected string, got number", "1"},
      {R"([2,"1","Heartbeat",[]])", "FormationViolation",
       "json: HeartbeatRequest: expected object, got array", "1"},
      {R"([7,"1",{}])", "MessageTypeNotSupported", "Invalid message type ID 7", "1"},
      {R"([-0.5,"1",{}])", "MessageTypeNotSupported", "Invalid message type ID 0", "1"},
      {R"([1e300,"1",{}])", "MessageTypeNotSupported",
       "Invalid message type ID 9223372036854775807", "1"},
      {R"([3,"hb",{"currentTime":5}])", "FormationViolation",
       "timestamp not enclosed in double quotes", "hb"},
      {R"([4,"hb","GenericError"])", "FormationViolation",
       "Invalid Call Error message. Expected array length >= 4", "hb"},
      {R"([4,"hb",5,"x"])", "FormationViolation",
       "Invalid element 5 at 2, expected rawErrorCode (string)", "hb"},
      // Validation failures, mapped.
      {R"([2,")" + id37 + R"(","Heartbeat",{}])", "PropertyConstraintViolation",
       "Field Call.UniqueId must be maximum 36, but was 37 for "
       "feature Heartbeat",
       id37},
      {R"([2,"1","Authorize",{}])", "OccurrenceConstraintViolation",
       "Field Call.Payload.IdTag required but not found for "
       "feature Authorize",
       "1"},
      {R"([2,"1","Authorize",null])", "OccurrenceConstraintViolation",
       "Field Call.Payload.IdTag required but not found for "
       "feature Authorize",
       "1"},
      {R"([2,"1","Authorize",{"idTag":"ABCDEFGHIJKLMNOPQRSTUVWXY"}])",
       "PropertyConstraintViolation",
       "Field Call.Payload.IdTag must be maximum 20, but was 25 for "
       "feature Authorize",
       "1"},
      {R"([3,"auth",{"idTagInfo":{"status":"accepted"}}])", "GenericError",
       "Key: 'CallResult.Payload.IdTagInfo.Status' Error:Field validation for "
       "'Status' failed on the 'authorizationStatus16' tag",
       "auth"},
      {R"([4,"hb","NoSuchCode","x"])", "GenericError",
       "Key: 'CallError.ErrorCode' Error:Field validation for 'ErrorCode' failed "
       "on the 'errorCode' tag",
       "hb"},
  };
  for (const auto& c : cases) {
    // Code, description and id are compared as one value, so a right code with a wrong id fails
    // too.
    const tarvo::Error got = ProtocolErrorOf(parse(c.frame));
    EXPECT_EQ(got, (tarvo::Error{c.code, c.description, c.messageId})) << c.frame;
  }
}

// A date-time is read from the characters between its quotes as they stand: an escape sequence is
// no part of it, even one that stands for a character a date-time may hold. Other texts are read
// with their escapes decoded.
TEST_F(ParseTest, DateTimesAreReadAsWrittenBetweenTheQuotes) {
  // Needed for the "boot" row below, whose escaped status must decode to Accepted to pass its
  // check.
  state_.AddPendingRequest("boot", v10::core::NewBootNotificationRequest("VG"));
  struct Case {
    std::string frame;
    std::string description;  // empty: parses
  };
  const Case cases[] = {
      {R"([3,"hb",{"currentTime":"2024-05-17T06:30:05\u005a"}])",
       R"(cannot parse "2024-05-17T06:30:05\u005a" as an ISO 8601 date-time: unexpected text )"
       "after the date-time"},
      {R"([3,"hb",{"currentTime":"\u0032024-05-17T06:30:05Z"}])",
       R"(cannot parse "\u0032024-05-17T06:30:05Z" as an ISO 8601 date-time: expected a )"
       "four-digit year"},
      {R"([3,"hb",{"currentTime":"2024-05-17T06:30:05\/"}])",
       R"(cannot parse "2024-05-17T06:30:05\/" as an ISO 8601 date-time: unexpected text after )"
       "the date-time"},
      {R"([3,"hb",{"currentTime":"2024-05-17T06:30:05Z","note":"\u005a"}])", ""},
      {R"([3,"boot",{"currentTime":"2024-05-17T06:30:05Z","interval":300,"status":"\u0041ccepted"}])",
       ""},
      // The last of a repeated member counts, as written.
      {R"([3,"hb",{"currentTime":"\u0032024-05-17T06:30:05Z","currentTime":"2024-05-17T06:30:05Z"}])",
       ""},
  };
  for (const auto& c : cases) {
    // Adds the frame to any failure reported in this pass of the loop, since the expectations
    // below do not print it.
    SCOPED_TRACE(c.frame);
    auto r = parse(c.frame);
    if (c.description.empty()) {
      ASSERT_TRUE(r) << r.error();
      continue;
    }
    const tarvo::Error got = ProtocolErrorOf(r);
    EXPECT_EQ(got.Code, "FormationViolation");
    EXPECT_EQ(got.Description, c.description);
  }
}

// Member names match whatever their case, so IDTAG fills IdTag, and unknown members are skipped.
// Action names are stricter: "heartbeat" is unsupported in the table above.
TEST_F(ParseTest, CallCarriesTheRequestRecordOfItsFeature) {
  auto r = parse(R"([2,"19223201","Authorize",{"IDTAG":"B4A63CDF","unknown":{}}])");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r.value().has_value());
  const auto& call = std::get<Call>(*r.value());
  EXPECT_EQ(call.UniqueId, "19223201");
  EXPECT_EQ(call.Action, "Authorize");
  // A cast to a reference throws std::bad_cast if another record was built, which fails the test.
  const auto& request = dynamic_cast<const v10::core::AuthorizeRequest&>(*call.Payload);
  EXPECT_EQ(request.IdTag, "B4A63CDF");
}

TEST_F(ParseTest, AnswersParseIntoTheWaitingRequestsConfirmation) {
  // 3.7 is a CallResult: the fraction is dropped. Elements after the payload are ignored.
  auto r = parse(R"([3.7,"hb",{"currentTime":"2024-05-17T06:30:05Z"},"extra"])");
  ASSERT_TRUE(r) << r.error();
  const auto& result = std::get<CallResult>(*r.value());
  const auto& conf = dynamic_cast<const v10::core::HeartbeatConfirmation&>(*result.Payload);
  EXPECT_EQ(conf.CurrentTime->FormatTimestamp(), "2024-05-17T06:30:05Z");

  // The references taken above reach into r, so they must not be used after this assignment. The
  // element 5 is not a string, yet as a description it is read as empty, whereas a code that is
  // not a string is an error.
  r = parse(R"([4,"auth","NotSupported",5])");
  ASSERT_TRUE(r) << r.error();
  // A copy, so it does not depend on r, which is assigned again below.
  auto error = std::get<CallError>(*r.value());
  EXPECT_EQ(error.ErrorCode, "NotSupported");
  EXPECT_EQ(error.ErrorDescription, "");
  EXPECT_TRUE(error.ErrorDetails.is_null());

  // The same id is answered a second time and still finds its request: parsing does not remove it
  // from the state.
  r = parse(R"([4,"auth","SecurityError","denied",{"why":["x"]},"ignored"])");
  ASSERT_TRUE(r) << r.error();
  error = std::get<CallError>(*r.value());
  EXPECT_EQ(error.ErrorDescription, "denied");
  EXPECT_EQ(error.ErrorDetails, nlohmann::json::parse(R"({"why":["x"]})"));
}

// Under the waiting id "hb" the frame [4,"hb","GenericError"] is a formation violation; under
// "other" the same shape is a success without a message.
TEST_F(ParseTest, AnswersNobodyWaitsForAreDiscardedWithANote) {
  testsupport::RecordingTarvoLogger logger;
  tarvoj::SetLogger(&logger);
  // Nothing waits under "other"; even a malformed answer is dropped before it is checked.
  auto result = parse(R"([3,"other",{"currentTime":5}])");
  auto error = parse(R"([4,"other","GenericError"])");
  auto shortError = parse(R"([4,"other",7])");
  // Detach the local logger before the assertions: a failing ASSERT returns at once and would
  // leave the library pointing at a destroyed object.
  tarvoj::SetLogger(nullptr);

  for (const auto* r : {&result, &error, &shortError}) {
    ASSERT_TRUE(*r) << r->error();
    EXPECT_FALSE(r->value().has_value());
  }
  EXPECT_EQ(logger.Messages("info"),
            (std::vector<std::string>{"No previous request other sent. Discarding response message",
                                      "No previous request other sent. Discarding error message",
                                      "No previous request other sent. Discarding error message"}));
}

TEST(ParseMessage, FormatErrorsNeedADialect) {
  tarvoj::Endpoint endpoint;
  FakeClientState state;
  // Valid JSON, so decoding succeeds, but one element is below the minimum of three. Parsing must
  // then pick a formation error code, which depends on the dialect.
  auto values = tarvoj::ParseRawJsonMessage("[2]");
  ASSERT_TRUE(values);
  EXPECT_THROW(
      {
        try {
          (void)endpoint.ParseMessage(values.value(), state);
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "invalid dialect: 0");
          // Rethrown so that the enclosing EXPECT_THROW sees the exception; the catch is there to
          // check its text.
          throw;
        }
      },
      std::logic_error);
}

}  // namespace
}  // namespace tarvo::testing
