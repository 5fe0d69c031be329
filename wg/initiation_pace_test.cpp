#include "wg/initiation_pace.h"

#include <gtest/gtest.h>

namespace orvik::wg {
namespace {

using namespace std::chrono_literals;

TEST(InitiationPaceTest, WaitsOutTheSpacingPerPeer) {
  PublicKey peer{}, stranger{};
  peer[0] = 0x51;
  stranger[0] = 0x52;
  auto t0 = paceClock::time_point{} + 1000h;
  noteInitiation(peer, t0);
  struct {
    const PublicKey& who;
    paceClock::duration after, wait;
  } cases[] = {
      {peer, 0ms, 50ms},  {peer, 10ms, 40ms},  {peer, 49ms, 1ms}, {peer, 50ms, 0ms},
      {peer, 2s, 0ms},    {peer, -1ms, 0ms},   // a note from later than now: nothing to wait for
      {stranger, 0ms, 0ms},
  };
  for (auto& c : cases) EXPECT_EQ(initiationWait(c.who, t0 + c.after), c.wait) << c.after.count();
}

TEST(InitiationPaceTest, ATurnNotesOnlyWhatWasSent) {
  PublicKey unsent{}, sent{};
  unsent[0] = 0x61;
  sent[0] = 0x62;
  { initiationTurn turn(unsent); }  // e.g. the probe's time ran out inside its turn
  EXPECT_EQ(initiationWait(unsent, paceClock::now()), paceClock::duration::zero());
  {
    initiationTurn turn(sent);
    turn.sent();
  }
  EXPECT_GT(initiationWait(sent, paceClock::now()), paceClock::duration::zero());
}

}  // namespace
}  // namespace orvik::wg
