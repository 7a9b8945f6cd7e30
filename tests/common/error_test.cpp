/*
 * Checks that an Error keeps its text, cause and typed detail when wrapped, and that a Result
 * hands a failure up through its callers. Half and Quarter are small fallible functions for the
 * second part.
 */
#include <gtest/gtest.h>

#include "common/result.hpp"

namespace common {
namespace {

struct CodeDetail {
  int code;
};

Result<int> Half(int v) {
  if (v % 2 != 0) return Errorf("{} is odd", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  // Binds h to the value on success; on failure Quarter returns the error of Half at once.
  GW_TRY(h, Half(v));
  return Half(h);
}

TEST(ErrorTest, WrappedDetailIsFoundAlongTheCauseChain) {
  auto inner = Error::WithDetail("no gate", CodeDetail{90});
  auto outer = Wrapf(inner, "request failed: {}", inner);
  EXPECT_EQ(outer.Text(), "request failed: no gate");
  ASSERT_TRUE(outer.Cause().has_value());
  EXPECT_EQ(outer.Cause()->Text(), "no gate");
  // Detail looks only at the outermost error, whereas As goes on along the causes.
  EXPECT_EQ(outer.Detail<CodeDetail>(), nullptr);
  ASSERT_NE(outer.As<CodeDetail>(), nullptr);
  EXPECT_EQ(outer.As<CodeDetail>()->code, 90);
  EXPECT_EQ(Error("plain").As<CodeDetail>(), nullptr);
}

TEST(ErrorTest, DefaultErrorIsEmptyAndWrapsLikeAnyOther) {
  // Result makes one beside every value it holds; it shares nothing, so check it behaves as an
  // error with an empty text everywhere an error can go.
  const Error empty;
  EXPECT_EQ(empty.Text(), "");
  EXPECT_EQ(fmt::format("[{}]", empty), "[]");
  EXPECT_FALSE(empty.Cause().has_value());
  EXPECT_EQ(empty.As<CodeDetail>(), nullptr);
  auto wrapped = Wrapf(empty, "outer{}", empty);
  EXPECT_EQ(wrapped.Text(), "outer");
  ASSERT_TRUE(wrapped.Cause().has_value());
  EXPECT_EQ(wrapped.Cause()->Text(), "");
  // The third argument is the cause: even an empty Error counts as one.
  auto detailed = Error::WithDetail("with detail", CodeDetail{7}, Error());
  ASSERT_TRUE(detailed.Cause().has_value());
  EXPECT_EQ(detailed.As<CodeDetail>()->code, 7);
  Error copy = empty;
  copy = Errorf("now {}", 1);
  EXPECT_EQ(copy.Text(), "now 1");
  EXPECT_EQ(empty.Text(), "");
}

TEST(ResultTest, TryPropagatesTheFirstFailure) {
  EXPECT_EQ(Quarter(8).value(), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r);
  // 6 halves to 3, then halving 3 fails, so the text names 3.
  EXPECT_EQ(r.error().Text(), "3 is odd");
  EXPECT_EQ(fmt::format("{}", r.error()), "3 is odd");
}

}  // namespace
}  // namespace common
