// Reading, writing and validation of records driven by their field tables, on a fixture record
// that holds every kind of field the message records use.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "tarvo/tarvo/record_io.hpp"
#include "tarvo/tarvo/validation.hpp"

namespace tarvo::testing {
namespace {

struct Item {
  std::string Name;
  bool operator==(const Item&) const = default;
  static constexpr auto Fields() {
    using namespace schema;
    return Table(Field("Name", "name", &Item::Name, Always, required, max(3)));
  }
};

bool isColour(std::string_view v) {
  return v == "Red" || v == "Blue";
}
constexpr schema::CustomRule colour{"colour", &isColour};

// clang-format off
struct Sample final : tarvo::Request {
  TARVO_PAYLOAD(Sample, "Sample")
  std::string Text;
  std::int32_t Count = 0;
  std::optional<std::int32_t> Limit;
  bool Flag = false;
  std::optional<std::string> Note;
  std::string Colour;
  std::string Link;
  nlohmann::json Extra;
  std::optional<Item> Single;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<Item>> Items;

  static constexpr auto Fields() {
    using namespace schema;
    return Table(
        Field("Text",   "text",   &Sample::Text,   OmitEmpty, omitempty, max(5)),
        Field("Count",  "count",  &Sample::Count,  Always,    gte(0)),
        Field("Limit",  "limit",  &Sample::Limit,  OmitEmpty, omitempty, lte(10)),
        Field("Flag",   "flag",   &Sample::Flag,   OmitEmpty),
        Field("Note",   "note",   &Sample::Note,   OmitEmpty, omitempty, min(2)),
        Field("Colour", "colour", &Sample::Colour, Always,    required, colour),
        Field("Link",   "link",   &Sample::Link,   OmitEmpty, omitempty, uri),
        Field("Extra",  "extra",  &Sample::Extra,  OmitEmpty),
        Field("Single", "single", &Sample::Single, Always),
        Field("Tags",   "tags",   &Sample::Tags,   OmitEmpty, omitempty, unique, dive, max(3)),
        Field("Items",  "items",  &Sample::Items,  Always,    required, min(1), dive));
  }
};
// clang-format on

TARVO_DEFINE_PAYLOAD(Sample)

common::Result<Sample> readSample(std::string_view text) {
  Sample s;
  ReadContext ctx(Sample::kRecordName);
  if (!s.ReadJson(nlohmann::json::parse(text), ctx)) return common::Error(ctx.Error());
  return s;
}

std::string writeSample(const Sample& s) {
  std::string out;
  JsonWriter w(out);
  s.WriteJson(w);
  return out;
}

// Failures as "path tag=param" lines, for compact expectations.
std::vector<std::string> failures(const Sample& s) {
  ValidationErrors errors;
  ValidationContext ctx(Sample::kRecordName, errors);
  s.ValidateFields(ctx);
  std::vector<std::string> lines;
  for (const auto& e : errors) {
    lines.push_back(e.Namespace + " " + e.Tag + (e.Param.empty() ? "" : "=" + e.Param));
  }
  return lines;
}

TEST(RecordReading, KeysMatchWithoutCaseAndTheExactKeyWins) {
  auto s = readSample(R"({"TEXT":"a","CoLoUr":"Red","unknown":1})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s.value().Text, "a");
  EXPECT_EQ(s.value().Colour, "Red");

  s = readSample(R"({"TEXT":"other","text":"exact","Text":"third"})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s.value().Text, "exact");
}

TEST(RecordReading, NullOrMissingLeavesFieldsEmpty) {
  auto s = readSample(
      R"({"text":null,"limit":null,"note":null,"single":null,"tags":null,"extra":null})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s.value().Text, "");
  EXPECT_FALSE(s.value().Limit);
  EXPECT_FALSE(s.value().Note);
  EXPECT_FALSE(s.value().Single);
  EXPECT_FALSE(s.value().Tags);
  EXPECT_TRUE(s.value().Extra.is_null());
  // A null element of a list is an empty element.
  s = readSample(R"({"items":[null,{"name":"x"}]})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s.value().Items, (std::vector<Item>{{""}, {"x"}}));
}

TEST(RecordReading, WholeNumbersAre32BitWithoutFraction) {
  struct Case {
    std::string json;
    std::optional<std::int32_t> value;  // nullopt: reading fails
    std::string shown = {};             // the number in the failure text
  };
  const Case cases[] = {
      {"5", 5},
      {"-0", 0},
      {"5.0", 5},
      {"1e2", 100},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt, "2147483648"},
      {"-2147483649", std::nullopt, "-2147483649"},
      {"18446744073709551615", std::nullopt, "18446744073709551615"},
      {"3.5", std::nullopt, "3.5"},
      {"1e10", std::nullopt, "10000000000"},
  };
  for (const auto& c : cases) {
    auto s = readSample(R"({"count":)" + c.json + "}");
    if (c.value) {
      ASSERT_TRUE(s) << c.json << ": " << s.error();
      EXPECT_EQ(s.value().Count, *c.value) << c.json;
    } else {
      ASSERT_FALSE(s) << c.json;
      EXPECT_EQ(s.error().Text(),
                "json: field Sample.count: number " + c.shown + " is not a 32-bit whole number");
    }
  }
}

TEST(RecordReading, WrongTypesFailNamingTheField) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"count":"5"})", "json: field Sample.count: expected number, got string"},
      {R"({"text":5})", "json: field Sample.text: expected string, got number"},
      {R"({"flag":1})", "json: field Sample.flag: expected boolean, got number"},
      {R"({"tags":"a"})", "json: field Sample.tags: expected array, got string"},
      {R"({"single":[]})", "json: field Sample.single: expected object, got array"},
      {R"({"items":[{"name":"ok"},{"name":7}]})",
       "json: field Sample.items[1].name: expected string, got number"},
      {R"("text")", "json: Sample: expected object, got string"},
  };
  for (const auto& [json, text] : cases) {
    auto s = readSample(json);
    ASSERT_FALSE(s) << json;
    EXPECT_EQ(s.error().Text(), text);
  }
}

TEST(RecordReading, AnyJsonValueIsKeptAsItIs) {
  const auto extra = nlohmann::json::parse(R"({"b":[1,2.5,"x",true],"a":{"deep":null}})");
  auto s = readSample(R"({"extra":)" + extra.dump() + "}");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s.value().Extra, extra);
  EXPECT_EQ(writeSample(s.value()),
            R"({"count":0,"colour":"","extra":{"a":{"deep":null},"b":[1,2.5,"x",true]},)"
            R"("single":null,"items":null})");
}

TEST(RecordWriting, KeysInFieldOrderWithOmissionRules) {
  const std::pair<std::function<void(Sample&)>, std::string> cases[] = {
      {[](Sample&) {}, R"({"count":0,"colour":"","single":null,"items":null})"},
      // A present 0, a present empty text and an empty present list of an always-written field
      // are written; an empty list under omitempty is not.
      {[](Sample& s) {
         s.Limit = 0;
         s.Note = "";
         s.Tags = std::vector<std::string>{};
         s.Items = std::vector<Item>{};
       },
       R"({"count":0,"limit":0,"note":"","colour":"","single":null,"items":[]})"},
      {[](Sample& s) {
         s.Text = "a<b>&c";
         s.Flag = true;
         s.Extra = false;
         s.Single = Item{"x"};
         s.Items = std::vector<Item>{{"y"}};
       },
       R"({"text":"a\u003cb\u003e\u0026c","count":0,"flag":true,"colour":"","extra":false,)"
       R"("single":{"name":"x"},"items":[{"name":"y"}]})"},
  };
  for (const auto& [setup, text] : cases) {
    Sample s;
    setup(s);
    EXPECT_EQ(writeSample(s), text);
  }
}

TEST(RecordValidation, RulesReportTheFirstFailureOfEachFieldInFieldOrder) {
  const std::string valid = R"("colour":"Red","items":[{"name":"ab"}])";
  struct Case {
    std::string fields;  // added to the valid ones
    std::vector<std::string> failures;
  };
  const Case cases[] = {
      {"", {}},
      {R"("text":"abcdef")", {"Sample.Text max=5"}},
      {R"("text":"ééééé")", {}},  // five code points, ten bytes
      {R"("text":"")", {}},
      {R"("count":-1)", {"Sample.Count gte=0"}},
      {R"("limit":11)", {"Sample.Limit lte=10"}},
      {R"("limit":0)", {}},
      {R"("note":"x")", {"Sample.Note min=2"}},
      {R"("link":"nope")", {"Sample.Link uri"}},
      {R"("link":"/firmware.bin")", {}},
      {R"("single":{"name":""})", {"Sample.Single.Name required"}},
      {R"("tags":["a","a"])", {"Sample.Tags unique"}},
      {R"("tags":["a","abcd","b","efgh"])", {"Sample.Tags[1] max=3", "Sample.Tags[3] max=3"}},
      {R"("tags":[])", {}},
  };
  for (const auto& c : cases) {
    auto s = readSample("{" + valid + (c.fields.empty() ? "" : "," + c.fields) + "}");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(failures(s.value()), c.failures) << c.fields;
  }

  const std::pair<std::string, std::vector<std::string>> whole[] = {
      {R"({"text":"abcdef","colour":"red"})",
       {"Sample.Text max=5", "Sample.Colour colour", "Sample.Items required"}},
      {R"({"colour":"Blue","items":[]})", {"Sample.Items min=1"}},
      {R"({"colour":"Blue","items":[{"name":"abcd"},{}]})",
       {"Sample.Items[0].Name max=3", "Sample.Items[1].Name required"}},
  };
  for (const auto& [json, expected] : whole) {
    auto s = readSample(json);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(failures(s.value()), expected) << json;
  }
}

TEST(RecordValidation, UniqueOnLongLists) {
  Sample s;
  s.Colour = "Red";
  s.Items = std::vector<Item>{{"a"}};
  s.Tags.emplace();
  for (int i = 0; i < 60000; ++i) {
    s.Tags->push_back({static_cast<char>('0' + i % 40), static_cast<char>('0' + i / 40 % 40),
                       static_cast<char>('0' + i / 1600)});
  }
  EXPECT_EQ(failures(s), std::vector<std::string>{});
  s.Tags->push_back((*s.Tags)[12345]);
  EXPECT_EQ(failures(s), std::vector<std::string>{"Sample.Tags unique"});
}

TEST(RecordValidation, FailuresCarryFieldNameAndValue) {
  auto s = readSample(R"({"colour":"Red","count":-4,"items":[{"name":"abcd"}]})");
  ASSERT_TRUE(s) << s.error();
  ValidationErrors errors;
  ValidationContext ctx("Call", errors);
  ctx.Enter("Payload");
  s.value().ValidateFields(ctx);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], (FieldError{"Call.Payload.Count", "Count", "gte", "0", std::int64_t{-4}}));
  EXPECT_EQ(errors[1],
            (FieldError{"Call.Payload.Items[0].Name", "Name", "max", "3", std::string("abcd")}));
  EXPECT_EQ(errors.Text(),
            "Key: 'Call.Payload.Count' Error:Field validation for 'Count' failed on the 'gte' tag\n"
            "Key: 'Call.Payload.Items[0].Name' Error:Field validation for 'Name' failed on the "
            "'max' tag");
}

TEST(UriRule, AcceptsAbsoluteUrisAndAbsolutePaths) {
  const std::pair<std::string, bool> cases[] = {
      {"https://example.com/firmware/v2.bin", true},
      {"ftp://user:secret@files.example.com:21/diag", true},
      {"http://[::1]:8080/x", true},
      {"http://example.com/x#fragment", true},
      {"/var/log/diag.tgz", true},
      {"/a%20b", true},
      {"mailto:ops@example.com", true},
      {"firmware.bin", false},
      {"", false},
      {"#only-fragment", false},
      {":no-scheme", false},
      {"1http://example.com/", false},
      {"http://example.com:port/", false},
      {"http://exa mple.com/", false},
      {"/a%zz", false},
      {"/a\x01", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(IsRequestUri(text), ok) << text;
}

}  // namespace
}  // namespace tarvo::testing
