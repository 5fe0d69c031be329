#include "app/link_sender.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "route/test_packets.h"

namespace orvik::app {
namespace {

// Records what reached it: "send", "batch N", "turn T N".
class recorder final : public route::Sender {
 public:
  void Send(std::span<const uint8_t>) override { calls.push_back("send"); }
  void SendBatch(std::span<const std::span<const uint8_t>> p) override {
    calls.push_back("batch " + std::to_string(p.size()));
  }
  uint64_t TakeTurn() override { return next++; }
  void SendInTurn(uint64_t turn, std::span<const std::span<const uint8_t>> p) override {
    calls.push_back("turn " + std::to_string(turn) + " " + std::to_string(p.size()));
  }
  std::vector<std::string> calls;
  uint64_t next = 7;
};

using calls = std::vector<std::string>;

// Two sessions: port 50000's flow on the primary, 50001's on session 1 (its server's path).
TEST(LinkSenderTest, EachPacketToItsSessionsTunnelInItsTurnAcrossASwitch) {
  ManualClock clock;
  auto router = route::NewRouter({10, 7, 0, 2}, 1380, [](uint8_t, uint16_t, bool) { return std::string("game.exe"); },
                                 clock);
  router->SetPolicy({{"game.exe", "full"}}, {});
  router->SetPath(1, {10, 7, 0, 3}, 1360);
  ASSERT_TRUE(router->SetServerPath({203, 0, 113, 9}, 1));
  std::vector<uint8_t> onA = route::testpkt::udp({{192, 168, 1, 5}, 50000, {203, 0, 113, 7}, 7777}, 10);
  std::vector<uint8_t> onB = route::testpkt::udp({{192, 168, 1, 5}, 50001, {203, 0, 113, 9}, 7777}, 10);
  ASSERT_TRUE(router->Outbound(onA, 1, 0).tunnel);
  ASSERT_TRUE(router->Outbound(onB, 1, 0).tunnel);
  const std::span<const uint8_t> batch[] = {onA, onB, onA};

  auto a = std::make_shared<recorder>(), b = std::make_shared<recorder>(), c = std::make_shared<recorder>();
  linkSender s(router);
  s.Send(onA);  // nothing in place yet: dropped
  s.use(0, a);
  // One session: every packet goes to it, without a question to the router.
  s.Send(onB);
  s.SendInTurn(s.TakeTurn(), batch);
  EXPECT_EQ(a->calls, (calls{"send", "turn 7 3"}));
  a->calls.clear();

  s.use(1, b);
  s.SendInTurn(s.TakeTurn(), batch);
  s.Send(onB);
  EXPECT_EQ(a->calls, (calls{"turn 8 2"}));
  EXPECT_EQ(b->calls, (calls{"turn 7 1", "send"}));

  // A read before the switch of the primary, sent after it.
  const uint64_t early = s.TakeTurn();
  s.use(0, c);
  s.SendInTurn(early, batch);
  s.SendInTurn(s.TakeTurn(), std::span(batch).first(1));
  EXPECT_EQ(a->calls, (calls{"turn 8 2", "turn 9 0"}));
  EXPECT_EQ(c->calls, (calls{"batch 2", "turn 7 1"}));
  EXPECT_EQ(b->calls, (calls{"turn 7 1", "send", "turn 8 1", "turn 9 0"}));
}

}  // namespace
}  // namespace orvik::app
