#include "wg/liveness.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orvik::wg {
namespace {

// One scenario on a manual clock in steps of 100 ms from 0. Each second the timer looks (tick);
// the flow sends data every `sendEvery` steps while `sending` says so, and the relay answers with
// data (after the send of that step) whenever `answering` says so. The result names the second of each initiation ("i3") and of
// the loss ("L5").
struct Case {
  std::string name;
  int seconds;
  int sendEvery;                                // steps between data packets; 0: none
  std::function<bool(int step)> sending;        // data goes out at this step
  std::function<bool(int step)> answering;      // the relay's answer arrives at this step
  std::vector<std::string> want;
};

std::vector<std::string> run(const Case& c) {
  Liveness l;
  ManualClock clock;
  std::vector<std::string> got;
  for (int step = 0; step <= c.seconds * 10; step++) {
    if (step > 0) clock.advance(100ms);
    if (c.sendEvery > 0 && step % c.sendEvery == 0 && c.sending(step)) l.dataSent(clock.now());
    if (c.answering(step)) l.dataReceived();
    if (step > 0 && step % 10 == 0) {
      auto peeked = l.peek(clock.now());
      auto a = l.tick(clock.now());
      EXPECT_EQ(peeked, a) << c.name << ": peek must foretell tick";
      if (a == Liveness::Action::initiate) got.push_back("i" + std::to_string(step / 10));
      if (a == Liveness::Action::lost) got.push_back("L" + std::to_string(step / 10));
    }
  }
  return got;
}

auto always = [](int) { return true; };
auto never = [](int) { return false; };

TEST(LivenessTest, TimelinesOfSilenceAndAnswers) {
  Case cases[] = {
      // A steady flow (a packet every 100 ms) answered steadily: nothing ever fires.
      {"answered flow", 30, 1, always, always, {}},
      // The relay answers only every 1.5 s: still inside the window, nothing fires.
      {"slow answers", 30, 1, always, [](int s) { return s % 15 == 0; }, {}},
      // Silent from the start: checks at 2, 3 and 4 s, lost at 5 s, then nothing more.
      {"silent relay", 12, 1, always, never, {"i2", "i3", "i4", "L5"}},
      // Silent after 10 s of answers.
      {"goes silent", 20, 1, always, [](int s) { return s <= 100; }, {"i13", "i14", "i15", "L16"}},
      // The second check is answered: the episode ends without a loss; a later silence starts
      // a new one.
      {"answered check", 20, 1, always, [](int s) { return s == 35 || s > 75; }, {"i2", "i3", "i6", "i7"}},
      // Lost, then answered again: a later silence is a new episode with a loss of its own.
      {"lost twice", 25, 1, always, [](int s) { return s == 65; }, {"i2", "i3", "i4", "L5", "i9", "i10", "i11", "L12"}},
      // Nothing sent: a silent relay is nobody's business (keepalives do not count as data).
      {"idle", 30, 0, always, never, {}},
      // One packet at 0.5 s and no more: not a flow, so WireGuard's 15 s rule, then the checks.
      {"single packet", 22, 5, [](int s) { return s == 5; }, never, {"i16", "i17", "i18", "L19"}},
      // A packet every 3 s: the second one, unanswered 3 s after the first, makes it a flow.
      {"packet every 3 s", 10, 30, always, never, {"i3", "i4", "i5", "L6"}},
      // A one-second burst is a flow: its last packet is recent when the window closes.
      {"short burst", 10, 1, [](int s) { return s < 10; }, never, {"i2", "i3", "i4", "L5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c), c.want) << c.name;
}

// A relay that answers every check with a handshake but never with data: one check 2 s into the
// flow, then one per 15 s (16 here: the window opens with the first packet after the answer).
// From 70 s data comes back, and when the relay dies at 76 s the 2 s window finds it at once.
TEST(LivenessTest, AOneWayFlowIsCheckedOncePerFifteenSeconds) {
  Liveness l;
  ManualClock clock;
  std::vector<int> at;  // seconds of the checks, negative for the loss
  bool answerNext = false;
  for (int step = 0; step <= 900; step++) {  // 90 s in steps of 100 ms
    if (step > 0) clock.advance(100ms);
    l.dataSent(clock.now());
    if (answerNext) l.received();  // the response to the check
    answerNext = false;
    if (step >= 700 && step <= 760) l.dataReceived();
    if (step > 0 && step % 10 == 0) {
      auto a = l.tick(clock.now());
      if (a == Liveness::Action::lost) at.push_back(-step / 10);
      if (a == Liveness::Action::initiate) {
        at.push_back(step / 10);
        answerNext = step < 700;
      }
    }
  }
  EXPECT_EQ(at, (std::vector<int>{2, 18, 34, 50, 66, 79, 80, 81, -82}));
  EXPECT_FALSE(l.oneWay());
}

TEST(LivenessTest, ATickAFewMillisecondsEarlyStillChecks) {
  Liveness l;
  ManualClock clock;
  l.dataSent(clock.now());
  std::vector<int> at;
  // A ticker that runs 5 ms short each second, with the flow going on.
  for (int n = 1; n <= 8; n++) {
    clock.advance(995ms);
    l.dataSent(clock.now());
    auto a = l.tick(clock.now());
    if (a == Liveness::Action::initiate) at.push_back(n);
    if (a == Liveness::Action::lost) at.push_back(-n);
  }
  // The window of 2 s is passed at the third tick (2.985 s); then one tick apart each.
  EXPECT_EQ(at, (std::vector<int>{3, 4, 5, -6}));
}

TEST(LivenessTest, AtMostOneInitiationPerSecondOfSilence) {
  Liveness l;
  ManualClock clock;
  int inits = 0;
  for (int s = 1; s <= 100; s++) {
    clock.advance(1s);
    l.dataSent(clock.now());
    // The timer may look more often than once a second (a late tick, a test): no extra sends.
    for (int k = 0; k < 3; k++)
      if (l.tick(clock.now()) == Liveness::Action::initiate) inits++;
  }
  EXPECT_EQ(inits, livenessChecks);
  EXPECT_FALSE(l.live());
  l.received();
  EXPECT_TRUE(l.live());
}

}  // namespace
}  // namespace orvik::wg
