#include "route/hold_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvik::route {
namespace {

using flow = holdQueue::flow;

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(HoldQueueTest, ReleasesInOrderAndKeepsAFlowBehindItsPendingPacket) {
  holdQueue q;
  const flow a{17, 50000, false}, b{17, 50001, false}, c{6, 50000, false};
  sys::divAddr addr;
  EXPECT_FALSE(q.any());
  EXPECT_EQ(q.add(a, bytes("a1"), addr, true), holdQueue::added::no);  // nothing of a held yet
  for (const char* p : {"a1", "b1"}) ASSERT_EQ(q.add(p[0] == 'a' ? a : b, bytes(p), addr, false), holdQueue::added::yes);
  EXPECT_EQ(q.add(a, bytes("a2"), addr, true), holdQueue::added::yes);  // joins a1
  ASSERT_EQ(q.add(c, bytes("c1"), addr, false), holdQueue::added::yes);
  EXPECT_TRUE(q.any());

  std::vector<std::string> offered, sent;
  auto release = [&](bool aKnown) {
    q.release([&](std::span<uint8_t> p, sys::divAddr&, bool) {
      std::string s(p.begin(), p.end());
      offered.push_back(s);
      if (s[0] == 'a' && !aKnown) return false;
      sent.push_back(s);
      return true;
    });
  };
  release(false);  // a's owner still pending: a2 is not even offered
  EXPECT_EQ(offered, (std::vector<std::string>{"a1", "b1", "c1"}));
  EXPECT_EQ(sent, (std::vector<std::string>{"b1", "c1"}));
  release(true);
  EXPECT_EQ(sent, (std::vector<std::string>{"b1", "c1", "a1", "a2"}));
  EXPECT_FALSE(q.any());
}

TEST(HoldQueueTest, FullQueueOrFlowRefusesThePacket) {
  holdQueue q;
  sys::divAddr addr;
  const auto pkt = bytes("x");
  for (size_t i = 0; i < holdQueue::kPerFlow; i++) ASSERT_EQ(q.add({17, 1, false}, pkt, addr, false), holdQueue::added::yes);
  EXPECT_EQ(q.add({17, 1, false}, pkt, addr, true), holdQueue::added::full);
  EXPECT_EQ(q.add({17, 1, true}, pkt, addr, false), holdQueue::added::yes);  // IPv6 is a flow of its own
  for (size_t i = holdQueue::kPerFlow + 1; i < holdQueue::kSlots; i++)
    ASSERT_EQ(q.add({6, uint16_t(i), false}, pkt, addr, false), holdQueue::added::yes);
  EXPECT_EQ(q.add({6, 9999, false}, pkt, addr, false), holdQueue::added::full);
}

}  // namespace
}  // namespace orvik::route
