#include "app/version.h"

#include <gtest/gtest.h>

namespace orvik::app {
namespace {

TEST(VersionLessTest, ComparesThreeNumericParts) {
  struct {
    const char *a, *b;
    bool less;
  } cases[] = {
      {"1.6.0", "1.6.1", true},   {"1.6.1", "1.6.0", false}, {"1.6", "1.6.0", false},  {"1.6.0", "1.6", false},
      {"1.9.9", "1.10.0", true},  {"1.6.0.9", "1.6.0", false}, {"1.6.0", "1.6.0.9", false},
      {"1.6.0", "2", true},       {"", "0.0.1", true},       {"x.y.z", "0.0.0", false}, {" 1.6.0", "1.6.0", false},
      {"1.6.0", "1.6.0-beta", false}, {"1.5.9rc", "1.6", true}, {"-1.0.0", "0.0.0", true}, {"1.6.0", "1.6.0", false},
  };
  for (auto& c : cases) EXPECT_EQ(versionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

}  // namespace
}  // namespace orvik::app
