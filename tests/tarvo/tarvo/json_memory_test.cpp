// Memory taken by reading frames: the values of a frame cost a bounded multiple of its text, and
// a list read into records takes room as its elements read, not by its length up front.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/alloc/peak_alloc.hpp"
#include "tarvo/tarvo/json_reader.hpp"
#include "tarvo/tarvo/record_io.hpp"

namespace tarvo::testing {
namespace {

// A quarter of the largest frame the link takes; the costs per byte do not depend on the size.
constexpr std::size_t kFrameSize = std::size_t{1} << 18;

// "[item,item,...]" of about kFrameSize bytes.
std::string Frame(std::string_view item) {
  std::string s = "[";
  while (s.size() + item.size() + 2 < kFrameSize) {
    s += item;
    s += ',';
  }
  s += item;
  s += ']';
  return s;
}

TEST(JsonMemory, FramesOfShortArraysCostABoundedMultipleOfTheirText) {
  // An empty array is a 16-byte value in its parent and a 24-byte vector of its own, for three
  // bytes of text. The parent's values live in a vector that doubles as it grows, so it holds up
  // to three 16-byte slots per value while it moves them: (24 + 3 * 16) / 3 bytes per byte.
  constexpr std::size_t kMaxBytesPerByte = 24;
  for (std::string_view item : {"[]", "[0]", "[[]]"}) {
    const std::string text = Frame(item);
    std::size_t peak = 0;
    {
      testsupport::PeakAllocation measure;
      auto values = ParseJson(text, 128);
      ASSERT_TRUE(values) << values.error();
      peak = measure.Bytes();
    }
    EXPECT_LE(peak, kMaxBytesPerByte * text.size())
        << item << ": " << peak << " bytes for " << text.size();
  }
}

struct Person {
  std::string Name, Street, Town, Country;
  static constexpr auto Fields() {
    using namespace schema;
    return Table(Field("Name", "name", &Person::Name, Always),
                 Field("Street", "street", &Person::Street, Always),
                 Field("Town", "town", &Person::Town, Always),
                 Field("Country", "country", &Person::Country, Always));
  }
};

TEST(JsonMemory, ListOfTheWrongElementsTakesNoRoomForThemAll) {
  const auto values = ParseJson(Frame("1"), 128).value();
  std::vector<Person> people;
  ReadContext ctx("People");
  std::size_t peak = 0;
  {
    testsupport::PeakAllocation measure;
    EXPECT_FALSE(schema::readJsonValue(values, people, ctx));
    peak = measure.Bytes();
  }
  // Room for its 130,000 elements of 128 bytes each would be 16 MiB.
  EXPECT_LE(peak, 4096u);
}

}  // namespace
}  // namespace tarvo::testing
