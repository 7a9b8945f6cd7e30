// The build's treatment of fmt's format strings: clang before 17 ended the temporaries of a
// statement that checks a format string at compile time at the end of the enclosing block, so a
// switch case entered below such a statement destroyed an object that was never made. The
// WebSocket writer's "ping sent" note released the logger a second time that way. Such builds
// turn the compile-time check off (cmake/Gateway.cmake); this test tells whether one still has
// to.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace common {
namespace {

// Counts the objects alive and formats a note as the loggers do.
class Counted {
 public:
  Counted(int& live, std::string& note) : live_(live), note_(note) { ++live_; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { --live_; }

  template <class... A>
  void Note(fmt::format_string<A...> f, A&&... args) {
    note_ = fmt::format(f, std::forward<A>(args)...);
  }

 private:
  int& live_;
  std::string& note_;
};

TEST(FormatStringTest, TemporariesOfAFormattingStatementEndWithIt) {
  for (int entered : {0, 1}) {
    SCOPED_TRACE(entered);
    int live = 0;
    int liveAfterTheStatement = -1;
    std::string note;
    const int size = 7;  // an lvalue argument, as in Log()->Debugf("written {} bytes", size)
    switch (entered) {
      case 0:
        Counted(live, note).Note("written {} bytes", size);
        liveAfterTheStatement = live;
        break;
      case 1:  // passes over the statement above
        break;
    }
    if (entered == 0) {
      EXPECT_EQ(note, "written 7 bytes");
      EXPECT_EQ(liveAfterTheStatement, 0);
    }
    EXPECT_EQ(live, 0);
  }
}

}  // namespace
}  // namespace common
