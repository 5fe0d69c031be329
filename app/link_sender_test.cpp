#include "app/link_sender.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(LinkSenderTest, PacketsFollowTheLiveTunnelAndOldTurnsAreGivenBack) {
  auto a = std::make_shared<recorder>(), b = std::make_shared<recorder>();
  linkSender s;
  const uint8_t byte = 1;
  const std::span<const uint8_t> pkt(&byte, 1);
  const std::span<const uint8_t> two[] = {pkt, pkt};
  s.Send(pkt);  // nothing in place yet: dropped
  s.use(a);
  s.Send(pkt);
  const uint64_t early = s.TakeTurn();  // read before the switch, sent after it
  const uint64_t onA = s.TakeTurn();
  s.SendInTurn(onA, two);
  s.use(b);
  s.SendInTurn(early, two);
  s.SendBatch(two);
  s.SendInTurn(s.TakeTurn(), two);
  EXPECT_EQ(a->calls, (std::vector<std::string>{"send", "turn 8 2", "turn 7 0"}));
  EXPECT_EQ(b->calls, (std::vector<std::string>{"batch 2", "batch 2", "turn 7 2"}));
}

}  // namespace
}  // namespace orvik::app
