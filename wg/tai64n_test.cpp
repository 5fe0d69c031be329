#include "wg/tai64n.h"

#include <gtest/gtest.h>

#include "base/hex.h"

namespace orvik::wg {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Tai64nTest, EncodingTable) {
  struct Case {
    Clock::Wall t;
    const char* want;
  } cases[] = {
      {Clock::Wall{}, "400000000000000a00000000"},
      {Clock::Wall{seconds(1)}, "400000000000000b00000000"},
      // 1700000000 s = 0x6553f100; 123456789 ns = 0x075bcd15, low 24 bits cleared.
      {Clock::Wall{seconds(1700000000) + nanoseconds(123456789)}, "400000006553f10a07000000"},
      {Clock::Wall{seconds(1700000000) + nanoseconds(999999999)}, "400000006553f10a3b000000"},
      {Clock::Wall{seconds(1700000000) + nanoseconds(0x00ffffff)}, "400000006553f10a00000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(toHex(encodeTai64n(c.t)), c.want);
}

TEST(Tai64nTest, SequenceSpacesChosenTimesByTwentyMilliseconds) {
  ManualClock clock;
  TimestampSequence seq(clock);
  const Clock::Wall wall0 = clock.wallNow();
  const Clock::Mono mono0 = clock.now();
  struct Step {
    Clock::Duration advance;   // before the call
    Clock::Duration chosen;    // chosen time, from the start
  } steps[] = {
      {0ms, 0ms},      // first call: the current time
      {0ms, 20ms},     // same instant: 20 ms after the last one
      {0ms, 40ms},
      {5ms, 60ms},     // still before the candidate
      {100ms, 105ms},  // now (105) is past the candidate (80): the current time
      {20ms, 125ms},   // exactly at the candidate
  };
  for (const auto& s : steps) {
    clock.advance(s.advance);
    Clock::Mono chosen;
    Timestamp ts = seq.next(&chosen);
    EXPECT_EQ(chosen - mono0, s.chosen);
    // The label carries the wall-clock time of the chosen point.
    EXPECT_EQ(toHex(ts), toHex(encodeTai64n(wall0 + std::chrono::duration_cast<Clock::Wall::duration>(s.chosen))));
    EXPECT_EQ(ts[11], 0);
    EXPECT_EQ(ts[10], 0);
    EXPECT_EQ(ts[9], 0);
  }
}

TEST(Tai64nTest, LabelsKeepGrowingWhenTheWallClockIsSetBack) {
  ManualClock clock;
  TimestampSequence seq(clock);
  const Clock::Wall wall0 = clock.wallNow();
  Timestamp first = seq.next();
  EXPECT_EQ(toHex(first), toHex(encodeTai64n(wall0)));
  clock.advance(1s);
  clock.stepWall(-1h);
  Timestamp afterStep = seq.next();
  EXPECT_GT(toHex(afterStep), toHex(first)) << "a label below the last one sent";
  EXPECT_EQ(toHex(afterStep), toHex(encodeTai64n(wall0 + 20ms)));
  clock.advance(10ms);
  EXPECT_GT(toHex(seq.next()), toHex(afterStep));
  // Once the wall clock is ahead of the labels again, they follow it.
  clock.advance(2h);
  EXPECT_EQ(toHex(seq.next()), toHex(encodeTai64n(clock.wallNow())));
}

TEST(Tai64nTest, ProcessSequenceIncreases) {
  Timestamp prev = nextTimestamp();
  for (int i = 0; i < 5; i++) {
    Timestamp next = nextTimestamp();
    // 20 ms apart is more than one step of the truncated nanoseconds (2^24 ns), so labels grow.
    EXPECT_GT(toHex(next), toHex(prev));
    prev = next;
  }
}

}  // namespace
}  // namespace orvik::wg
