// The protocol error, the JSON writer and profiles.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "tarvo/tarvo/error.hpp"
#include "tarvo/tarvo/json_writer.hpp"
#include "tarvo/tarvo/profile.hpp"
#include "tarvo/tarvo/record_io.hpp"

namespace tarvo::testing {
namespace {

// Covers the protocol error and its trip through common::Error, the exact text JsonWriter
// produces, and how a profile finds features and builds their records. The writer cases go through
// written(), which gives each its own output string and turns a failed writer into "error: ..."
// text, so one string comparison covers both outcomes. The two Ping records have empty field
// tables and serve to be paired into features for the profile tests. The tests share no state.
TEST(ProtocolError, TextFormAndErrorValue) {
  const Error e = NewError(GenericError, "Request timed out", "42");
  EXPECT_EQ(e.String(), "tarvo message (42): GenericError - Request timed out");
  const common::Error wrapped = e;
  EXPECT_EQ(wrapped.Text(), e.String());
  ASSERT_NE(AsProtocolError(wrapped), nullptr);
  EXPECT_EQ(*AsProtocolError(wrapped), e);
  EXPECT_EQ(AsProtocolError(common::Error("plain")), nullptr);
}

std::string written(const std::function<void(JsonWriter&)>& f) {
  std::string out;
  JsonWriter w(out);
  f(w);
  return w.Failed() ? "error: " + w.Error() : out;
}

TEST(JsonWriter, EscapesForSafeEmbedding) {
  const std::pair<std::string, std::string> cases[] = {
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"quote\" backslash\\", R"("quote\" backslash\\")"},
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")"},
      {"Grüße €", "\"Grüße €\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      // Bytes that are no UTF-8 (a lone continuation byte, a truncated sequence, an overlong
      // form) are replaced, one U+FFFD per byte.
      {"a\x80z", R"("a\ufffdz")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
  };
  for (const auto& [text, json] : cases) {
    // The init-capture gives the lambda an ordinary reference, since not every compiler accepts
    // capturing a structured binding by its own name.
    EXPECT_EQ(written([&text = text](JsonWriter& w) { w.String(text); }), json);
  }
}

TEST(JsonWriter, NumbersAndAnyValues) {
  EXPECT_EQ(written([](JsonWriter& w) {
              w.BeginArray();
              w.Int(-7);
              w.Double(2.5);
              // A whole double is written without a fraction, so 5.0 becomes 5. JSON has no
              // infinity or NaN, hence the two nulls below.
              w.Double(5.0);
              w.Double(std::numeric_limits<double>::infinity());
              w.Double(std::nan(""));
              w.EndArray();
            }),
            "[-7,2.5,5,null,null]");
  // The number is the largest unsigned 64-bit value; passing it through a double would change its
  // digits. The keys come out sorted because nlohmann's default object is an ordered map, so "z"
  // moves from first to last.
  const auto v = nlohmann::json::parse(R"({"z":[{},[]],"a":"<","m":18446744073709551615})");
  EXPECT_EQ(written([&](JsonWriter& w) { w.Value(v); }),
            R"({"a":"\u003c","m":18446744073709551615,"z":[{},[]]})");

  nlohmann::json deep = 1;
  // Wraps the 1 in one array more than the limit, 257 for a limit of 256. json::array is spelled
  // out because a bare {deep} may be taken as a copy instead of a one-element array.
  for (int i = 0; i < JsonWriter::kMaxDepth + 1; ++i) deep = nlohmann::json::array({deep});
  EXPECT_EQ(written([&](JsonWriter& w) { w.Value(deep); }),
            "error: json: value nested deeper than 256 levels");
}

TEST(JsonWriter, PlainValueForm) {
  const std::pair<nlohmann::json, std::string> cases[] = {
      {nullptr, "<nil>"},
      {"text", "text"},
      {true, "true"},
      {7, "7"},
      {-3.7, "-3.7"},
      {1234567.0, "1234567"},
      {nlohmann::json::parse(R"({"a":[1]})"), R"({"a":[1]})"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(FormatPlainValue(value), text);
}

// Two record types make a feature.
struct PingRequest final : Request {
  TARVO_PAYLOAD(PingRequest, "Ping")
  static constexpr auto Fields() { return schema::Table(); }
};
struct PingConfirmation final : Response {
  TARVO_PAYLOAD(PingConfirmation, "Ping")
  static constexpr auto Fields() { return schema::Table(); }
};
TARVO_DEFINE_PAYLOAD(PingRequest)
TARVO_DEFINE_PAYLOAD(PingConfirmation)
struct PingFeature : FeatureOf<PingRequest, PingConfirmation> {};
// A distinct type over the same records, so its feature name collides with that of PingFeature.
struct OtherPingFeature : FeatureOf<PingRequest, PingConfirmation> {};

TEST(Profile, FeaturesByNameLaterReplacesEarlier) {
  auto first = std::make_shared<PingFeature>();
  auto second = std::make_shared<OtherPingFeature>();
  auto profile = NewProfile("Test", {first, second});
  EXPECT_EQ(profile->Name, "Test");
  // Both features are called "Ping", so the second takes the first one's place instead of adding
  // an entry.
  ASSERT_EQ(profile->Features.size(), 1u);
  EXPECT_EQ(profile->GetFeature("Ping"), second.get());
  EXPECT_TRUE(profile->SupportsFeature("Ping"));
  EXPECT_FALSE(profile->SupportsFeature("ping"));
  EXPECT_EQ(second->GetRequestType(), "PingRequest");
  EXPECT_EQ(second->GetResponseType(), "PingConfirmation");
}

TEST(Profile, ParseRequestUsesTheFeatureRecordType) {
  auto profile = NewProfile("Test", {std::make_shared<PingFeature>()});
  const auto parser = [](const nlohmann::json&,
                         const Feature& f) -> common::Result<std::shared_ptr<Request>> {
    // The JSON is ignored on purpose: the record type can then come only from the feature that the
    // profile looked up.
    return f.NewRequest();
  };
  auto request = profile->ParseRequest("Ping", nlohmann::json::object(), parser);
  ASSERT_TRUE(request);
  EXPECT_EQ(request.value()->GetRecordName(), "PingRequest");

  auto missing = profile->ParseRequest("Pong", nlohmann::json::object(), parser);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "Feature Pong not found");
}

}  // namespace
}  // namespace tarvo::testing
