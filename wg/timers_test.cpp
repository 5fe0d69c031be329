#include "wg/timers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orvik::wg {
namespace {

using namespace std::chrono_literals;

// Drives Timers as the tunnel does, one tick a second from 1 to `seconds`: `before(s)` feeds what
// happened in the second before tick s; the tick's initiations and keepalives are acted on (sent
// at the tick's time) and named with the second: "i5" an initiation, "k10" a keepalive, "G91" a
// give-up. Times come from a fixed origin, so each rule shows on the tick it falls on.
struct Script {
  Clock::Duration keepalive = 0s;
  int seconds = 0;
  std::function<void(Timers&, Clock::Mono at, int s)> before = [](Timers&, Clock::Mono, int) {};
  bool answer = false;  // each initiation is answered at once (keys made from it)
};

std::vector<std::string> run(const Script& sc) {
  const Clock::Mono t0 = Clock::Mono{} + std::chrono::hours(1000);
  Timers t(sc.keepalive);
  std::vector<std::string> got;
  auto initiate = [&](Clock::Mono at) {
    t.initiationSent(at);
    if (sc.answer) {
      t.keysMade(at);
      t.sent(at);  // the first keepalive under the new keys
    }
  };
  initiate(t0);  // the start's first initiation
  for (int s = 1; s <= sc.seconds; s++) {
    const auto at = t0 + std::chrono::seconds(s);
    sc.before(t, at - 500ms, s);
    auto a = t.tick(at, true);
    if (a.giveUp) got.push_back("G" + std::to_string(s));
    if (a.initiate) {
      got.push_back("i" + std::to_string(s));
      initiate(at);
    }
    if (a.keepalive) {
      got.push_back("k" + std::to_string(s));
      t.sent(at);
    }
  }
  return got;
}

TEST(TimersTest, RetransmitsEveryRekeyTimeoutAndGivesUpAfterTheAttemptTime) {
  // A packet waits for keys at 120.5 s: only then does a new attempt start.
  auto packetAt120 = [](Timers& t, Clock::Mono, int s) {
    if (s == 121) t.packetWaiting();
  };
  auto got = run({.seconds = 130, .before = packetAt120});
  std::vector<std::string> want;
  for (int s = 5; s <= 90; s += 5) want.push_back("i" + std::to_string(s));
  want.push_back("G91");   // more than 90 s after the attempt began; then nothing until new data
  want.push_back("i121");  // a new attempt
  want.push_back("i126");
  EXPECT_EQ(got, want);
}

TEST(TimersTest, KeysAreWipedAtThreeTimesTheRejectAge) {
  const Clock::Mono t0 = Clock::Mono{} + std::chrono::hours(1);
  Timers t(0s);
  t.initiationSent(t0);
  t.keysMade(t0);
  EXPECT_FALSE(t.tick(t0 + zeroKeysAfter - 1s, false).zeroKeys);
  EXPECT_TRUE(t.tick(t0 + zeroKeysAfter, false).zeroKeys);
  EXPECT_FALSE(t.keysAge(t0 + zeroKeysAfter));
  EXPECT_FALSE(t.tick(t0 + zeroKeysAfter + 1s, false).zeroKeys) << "once";
  EXPECT_EQ(zeroKeysAfter, 540s);
}

TEST(TimersTest, RekeysWhenTheKeysAreRekeyAfterTimeOld) {
  EXPECT_EQ(run({.seconds = 250, .answer = true}), (std::vector<std::string>{"i120", "i240"}));
}

TEST(TimersTest, PersistentKeepaliveAfterTheIntervalWithoutASend) {
  // Keys at 0 and a keepalive then; data sent at 11.5 s resets the idle time.
  auto sendAt11 = [](Timers& t, Clock::Mono at, int s) {
    if (s == 12) t.sent(at);
  };
  EXPECT_EQ(run({.keepalive = 10s, .seconds = 40, .before = sendAt11, .answer = true}),
            (std::vector<std::string>{"k10", "k22", "k32"}));
  EXPECT_EQ(run({.keepalive = 0s, .seconds = 40, .before = sendAt11, .answer = true}), std::vector<std::string>{});
}

TEST(TimersTest, PassiveKeepaliveTenSecondsAfterDataWithNothingSent) {
  // Data from the relay every second from 0.5 s to 25.5 s; nothing of ours but the keepalives,
  // each due at the first tick 10 s after the first data that followed the one before.
  auto stream = [](Timers& t, Clock::Mono at, int s) {
    if (s <= 26) t.dataReceived(at);
  };
  EXPECT_EQ(run({.seconds = 60, .before = stream, .answer = true}), (std::vector<std::string>{"k11", "k22", "k33"}));
  // Whatever goes out in between settles what is owed.
  auto answered = [](Timers& t, Clock::Mono at, int s) {
    t.dataReceived(at);
    if (s % 5 == 0) t.sent(at + 1ms);
  };
  EXPECT_EQ(run({.seconds = 60, .before = answered, .answer = true}), std::vector<std::string>{});
}

TEST(TimersTest, AnInitiationDueOnlyWhenNoneIsInFlightOrTheLastIsOld) {
  const Clock::Mono t0 = Clock::Mono{} + std::chrono::hours(1);
  Timers t(0s);
  EXPECT_TRUE(t.initiationDue(t0));
  t.initiationSent(t0);
  EXPECT_FALSE(t.initiationDue(t0 + 4999ms));
  EXPECT_TRUE(t.initiationDue(t0 + 5s));
  t.keysMade(t0);
  EXPECT_TRUE(t.initiationDue(t0 + 1s));
  EXPECT_EQ(t.keysAge(t0 + 7s), Clock::Duration(7s));
}

}  // namespace
}  // namespace orvik::wg
