#include "app/path_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "route/server_paths.h"

namespace orvik::app {
namespace {

constexpr uint8_t kDirect = route::kPathDirect;

TEST(PathChoiceTest, Hysteresis) {
  struct testCase {
    std::string name;
    uint8_t current;
    std::vector<pathFigures> paths;
    uint8_t want;
  };
  const std::vector<testCase> cases = {
      {"the nearer relay for the game wins", 0, {{0, 75, 0}, {1, 35, 0}}, 1},
      {"better by 10 % but not by 5 ms: stays", 0, {{0, 40, 0}, {1, 36, 0}}, 0},
      {"better by 5 ms but not by 10 %: stays", 0, {{0, 100, 0}, {1, 94, 0}}, 0},
      {"better by both, just", 0, {{0, 50, 0}, {1, 45, 0}}, 1},
      {"the current one is the best", 1, {{0, 75, 0}, {1, 35, 0}, {2, 40, 0}}, 1},
      {"the best of three", 0, {{0, 75, 0}, {1, 45, 0}, {2, 35, 0}}, 2},
      {"the current one unanswered: stays", 0, {{0, std::nullopt, 100}, {1, 80, 0}}, 0},
      {"nothing answered: stays", 1, {{0, std::nullopt, 100}, {1, std::nullopt, 100}}, 1},
      {"a path no longer held gives way", 2, {{0, 60, 0}, {1, 50, 0}}, 1},
      {"direct clearly faster and lossless", 0, {{0, 75, 0}, {kDirect, 40, 0}}, kDirect},
      {"direct faster but losing: not taken", 0, {{0, 75, 0}, {kDirect, 40, 8.3}}, 0},
      {"direct within the margin: stays", 0, {{0, 44, 0}, {kDirect, 41, 0}}, 0},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choosePath(c.current, c.paths), c.want);
  }
}

}  // namespace
}  // namespace orvik::app
