#include "base/clock.h"

#include "base/stop_wake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvik {
namespace {

TEST(ManualClockTest, SleepWakesOnlyWhenTimeReachesDeadline) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  std::jthread t([&] {
    EXPECT_TRUE(clock.sleepFor(2s));
    woke = true;
  });
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(1999ms);
  EXPECT_FALSE(woke);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1ms);
  t.join();
  EXPECT_TRUE(woke);
}

TEST(ManualClockTest, StopEndsSleepEarly) {
  ManualClock clock;
  std::stop_source stop;
  std::jthread t([&] { EXPECT_FALSE(clock.sleepFor(1h, stop.get_token())); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  stop.request_stop();
  t.join();
}

TEST(ManualClockTest, TickerDropsMissedTicks) {
  ManualClock clock;
  auto ticker = clock.ticker(1s);
  auto start = clock.now();
  clock.advance(3500ms);
  EXPECT_TRUE(ticker->wait());  // one tick for the three that passed
  std::atomic<bool> ticked{false};
  std::jthread t([&] {
    EXPECT_TRUE(ticker->wait());
    ticked = true;
  });
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(400ms);  // 3.9 s: next tick is at 4 s
  EXPECT_FALSE(ticked);
  clock.advance(100ms);
  t.join();
  EXPECT_EQ(clock.now() - start, 4s);
}

TEST(RealClockTest, SleepAndStop) {
  Clock& c = Clock::real();
  auto t0 = c.now();
  EXPECT_TRUE(c.sleepFor(5ms));
  EXPECT_GE(c.now() - t0, 5ms);
  std::stop_source s;
  s.request_stop();
  EXPECT_FALSE(c.sleepFor(1h, s.get_token()));
}

// A stop ends long real waits at once: were they sliced or timed out instead, these joins would
// wait out the hour.
TEST(RealClockTest, StopWakesLongWaits) {
  Clock& c = Clock::real();
  std::stop_source stop;
  auto ticker = c.ticker(1h);
  std::jthread sleeper([&] { EXPECT_FALSE(c.sleepFor(1h, stop.get_token())); });
  std::jthread ticking([&] { EXPECT_FALSE(ticker->wait(stop.get_token())); });
  std::this_thread::yield();
  requestStop(stop);
  sleeper.join();
  ticking.join();
}

}  // namespace
}  // namespace orvik
