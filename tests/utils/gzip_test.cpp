#include "utils/gzip.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

// A failure of the sink shows up in the step that made the bytes: Write while data is compressed,
// Close while the stream is finished; a stream that failed keeps failing.
TEST(GzipWriterTest, SinkFailuresSurfaceInTheStepThatFailed) {
  // Bytes deflate cannot shrink much, so output flows while writing and not only at the end.
  std::string data(256 * 1024, '\0');
  std::mt19937 random(7);
  for (auto& c : data) c = static_cast<char>(random());

  enum class Refuse { Never, FromTheStart, AfterTheWrite };
  struct Case {
    const char* name;
    std::string input;
    Refuse refuse;
    std::string wantWrite;  // empty: succeeds
    std::string wantClose;
  };
  const Case cases[] = {
      {"all taken", data, Refuse::Never, "", ""},
      {"empty input", "", Refuse::Never, "", ""},
      {"refused while writing", data, Refuse::FromTheStart, "write log.gz: disk full",
       "write log.gz: disk full"},
      {"refused while finishing", data, Refuse::AfterTheWrite, "", "write log.gz: disk full"},
      {"refused while finishing a short stream", "{}", Refuse::AfterTheWrite, "",
       "write log.gz: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    bool refusing = c.refuse == Refuse::FromTheStart;
    utils::GzipWriter gz([&](std::string_view bytes) -> common::Result<void> {
      if (refusing) return common::Error("write log.gz: disk full");
      out.append(bytes);
      return common::Ok();
    });
    auto written = gz.Write(c.input);
    EXPECT_EQ(written ? std::string() : written.error().Text(), c.wantWrite);
    refusing = refusing || c.refuse == Refuse::AfterTheWrite;
    auto closed = gz.Close();
    EXPECT_EQ(closed ? std::string() : closed.error().Text(), c.wantClose);
    auto again = gz.Close();
    EXPECT_EQ(again ? std::string() : again.error().Text(), c.wantClose);
    if (c.wantClose.empty()) {
      auto back = utils::Gunzip(out);
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(back.value(), c.input);
    }
  }
}

}  // namespace
