#include "base/error.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/format.h"

namespace orvik {
namespace {

TEST(ErrorTest, WrappingKeepsIdentityAndEndsWithInnerText) {
  Error inner("handshake timed out");
  Error outer = errorf("connect %s: %w", "relay1", inner);
  EXPECT_EQ(outer.text(), "connect relay1: handshake timed out");
  EXPECT_TRUE(outer.is(inner));
  Error twice = errorf("start: %w", outer);
  EXPECT_TRUE(twice.is(inner));
  EXPECT_TRUE(twice.is(outer));
  // Same text is not the same error.
  EXPECT_FALSE(twice.is(Error("handshake timed out")));
  EXPECT_FALSE(Error("x").is(inner));
}

TEST(ErrorTest, SharedValuesAreFoundThroughWrapping) {
  Error e = errorf("fetch config: %w", errs::WrongKey);
  EXPECT_TRUE(e.is(errs::WrongKey));
  Result<int> r = fail(e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errs::WrongKey));
}

TEST(ErrorTest, FormatWithoutWrapVerbDoesNotWrap) {
  Error inner("boom");
  Error e = errorf("saw %v", inner);
  EXPECT_EQ(e.text(), "saw boom");
  EXPECT_FALSE(e.is(inner));
}

}  // namespace
}  // namespace orvik
