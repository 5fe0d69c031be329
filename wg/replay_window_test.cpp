#include "wg/replay_window.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace orvik::wg {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 60;

struct Step {
  uint64_t counter;
  bool accept;
};

// Numbered steps against one window, in order; a failure names its step.
void runSteps(const std::vector<Step>& steps) {
  replayWindow w;
  for (size_t i = 0; i < steps.size(); i++)
    EXPECT_EQ(w.check(steps[i].counter), steps[i].accept) << "step " << i + 1 << ": counter " << steps[i].counter;
}

TEST(ReplayWindowTest, NumberedSequence) {
  runSteps({
      {0, true},        // 1: first counter
      {1, true},        // 2
      {1, false},       // 3: replay
      {9, true},        // 4: jump ahead
      {8, true},        // 5: late but new
      {7, true},        // 6
      {7, false},       // 7: replay of a late one
      {9, false},       // 8: replay of the highest
      {2047, true},     // 9: one short of a full window ahead of 9
      {64, true},       // 10: 1983 below the highest
      {63, false},      // 11: 1984 below: too old
      {4095, true},     // 12: exactly 2048 ahead clears everything
      {2047, false},    // 13: now too old
      {2112, true},     // 14: 1983 below 4095
      {2111, false},    // 15: 1984 below
      {kLimit - 1, true},   // 16: the largest usable counter
      {kLimit, false},      // 17: at the limit
      {kLimit + 5, false},  // 18: above it
  });
}

TEST(ReplayWindowTest, DepthAroundFiveThousand) {
  runSteps({
      {5000, true},  // 1
      {3017, true},  // 2: 1983 below
      {3017, false}, // 3: once only
      {3016, false}, // 4: 1984 below, too old
      {5000, false}, // 5: the highest again
  });
}

TEST(ReplayWindowTest, FirstCounterMayBeAnything) {
  runSteps({{1000000, true}, {999999, true}, {1000000, false}});
  runSteps({{kLimit, false}, {0, true}});  // a refused first counter leaves the window unused
}

TEST(ReplayWindowTest, LargeJumpClearsWholeWindow) {
  replayWindow w;
  for (uint64_t c = 0; c < 2048; c++) ASSERT_TRUE(w.check(c));
  ASSERT_TRUE(w.check(2047 + 3000));
  for (auto word : w.bits) EXPECT_EQ(word & ~(uint64_t{1} << ((2047 + 3000) % 64)), 0u);
  EXPECT_TRUE(w.check(2047 + 3000 - 1983));
}

// Against the plain rule: new, below the limit, and not 1984 or more below the highest accepted.
TEST(ReplayWindowTest, MatchesModelOnRandomTraffic) {
  std::mt19937_64 rng(7);
  for (int run = 0; run < 20; run++) {
    replayWindow w;
    std::set<uint64_t> seen;
    uint64_t last = 0;
    bool any = false;
    uint64_t base = run * 100000;
    for (int i = 0; i < 20000; i++) {
      uint64_t c;
      switch (rng() % 4) {
        case 0: c = base + rng() % 64; break;                         // dense near the start
        case 1: c = last + rng() % 300; break;                        // moving forward
        case 2: c = last > 2100 ? last - 2100 + rng() % 2100 : rng() % 2100; break;  // around the edge
        default: c = last + rng() % 5000; break;                      // jumps
      }
      bool want = c < kLimit && !seen.count(c) && (!any || c > last || last - c < 1984);
      ASSERT_EQ(w.check(c), want) << "run " << run << " step " << i << " counter " << c << " last " << last;
      if (want) {
        seen.insert(c);
        if (!any || c > last) last = c;
        any = true;
      }
    }
  }
}

}  // namespace
}  // namespace orvik::wg
