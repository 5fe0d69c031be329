#include "route/server_paths.h"

#include <gtest/gtest.h>

namespace orvik::route {
namespace {

TEST(ServerPathsTest, SetGetMoveAndFull) {
  serverPaths p;
  EXPECT_EQ(p.get(7), kPathPrimary) << "unknown: the primary";
  ASSERT_TRUE(p.set(7, 2));
  ASSERT_TRUE(p.set(7 + serverPaths::kSlots, 1));  // the same home slot
  ASSERT_TRUE(p.set(9, kPathDirect));
  EXPECT_EQ(p.get(7), 2);
  EXPECT_EQ(p.get(7 + serverPaths::kSlots), 1);
  EXPECT_EQ(p.get(9), kPathDirect);
  ASSERT_TRUE(p.set(7, 1));  // changed in place
  p.move(1, 0);
  EXPECT_EQ(p.get(7), 0);
  EXPECT_EQ(p.get(7 + serverPaths::kSlots), 0);
  EXPECT_EQ(p.get(9), kPathDirect);

  serverPaths full;
  for (uint32_t s = 1; s <= serverPaths::kSlots; s++) ASSERT_TRUE(full.set(s, 1));
  EXPECT_FALSE(full.set(100000, 2));
  EXPECT_EQ(full.get(100000), kPathPrimary);
  EXPECT_EQ(full.get(5), 1);
}

}  // namespace
}  // namespace orvik::route
