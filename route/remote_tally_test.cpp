#include "route/remote_tally.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "route/router.h"
#include "route/test_packets.h"

namespace orvik::route {
namespace {

using namespace std::chrono_literals;

Addr4 ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

TEST(RemoteTallyTest, BusiestActiveFirstAtMostN) {
  ManualClock clock;
  remoteTally t;
  const Clock::Mono t0 = clock.now();
  for (int i = 0; i < 5; i++) t.count(ip(203, 0, 113, 7), "game.exe", t0);
  for (int i = 0; i < 9; i++) t.count(ip(203, 0, 113, 9), "game.exe", t0);
  t.count(ip(198, 51, 100, 1), "voice.exe", t0);
  t.count(ip(198, 51, 100, 2), "voice.exe", t0);

  auto top = t.busiest(t0 + 1s, 60s, 3);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].ip, ip(203, 0, 113, 9));
  EXPECT_EQ(top[0].packets, 9u);
  EXPECT_EQ(top[1].ip, ip(203, 0, 113, 7));
  EXPECT_EQ(top[1].program, "game.exe");

  // A minute later only what kept sending is listed, and an address back from silence starts anew.
  t.count(ip(198, 51, 100, 2), "voice.exe", t0 + 61s);
  top = t.busiest(t0 + 62s, 60s, 3);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].ip, ip(198, 51, 100, 2));
  EXPECT_EQ(top[0].packets, 1u) << "counting starts anew after a silent minute";
  for (int i = 0; i < 2; i++) t.count(ip(203, 0, 113, 9), "game.exe", t0 + 63s);
  top = t.busiest(t0 + 63s, 60s, 3);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].ip, ip(203, 0, 113, 9));
  EXPECT_EQ(top[0].packets, 2u) << "the 9 old packets were forgotten";
}

TEST(RemoteTallyTest, FullTableKeepsCountingNewAddressesAndLongNamesAreCut) {
  ManualClock clock;
  remoteTally t;
  Clock::Mono now = clock.now();
  // Far more addresses than slots: the least recently used give way.
  for (int i = 0; i < 1000; i++) t.count(ip(100, 64, uint8_t(i >> 8), uint8_t(i)), "scan.exe", now + i * 1ms);
  const std::string longName(100, 'v');
  t.count(ip(203, 0, 113, 7), longName, now + 2s);
  t.count(ip(203, 0, 113, 7), longName, now + 2s);
  auto top = t.busiest(now + 2s, 60s, 1);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].ip, ip(203, 0, 113, 7));
  EXPECT_EQ(top[0].program, longName.substr(0, remoteTally::kNameMax));
  EXPECT_LE(t.busiest(now + 2s, 60s, 10000).size(), remoteTally::kSlots);
  t.count(ip(0, 0, 0, 0), "x.exe", now);  // never a peer: not counted, no crash
}

TEST(RemoteTallyTest, RouterCountsOnlyTunnelledPackets) {
  ManualClock clock;
  auto router = NewRouter(ip(10, 7, 0, 2), 1340, [](uint8_t, uint16_t port, bool) {
    return std::string(port == 50000 ? "game.exe" : "browser.exe");
  }, clock);
  router->SetPolicy({{"game.exe", "full"}}, {});
  for (int i = 0; i < 3; i++) {
    auto b = testpkt::udp({ip(192, 168, 1, 5), 50000, ip(203, 0, 113, 7), 7777}, 40);
    ASSERT_TRUE(router->Outbound(b, 1, 0).tunnel);
    auto d = testpkt::udp({ip(192, 168, 1, 5), 41000, ip(93, 184, 216, 34), 443}, 40);
    ASSERT_FALSE(router->Outbound(d, 1, 0).tunnel);
  }
  auto top = router->BusyRemotes();
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].ip, ip(203, 0, 113, 7));
  EXPECT_EQ(top[0].program, "game.exe");
  EXPECT_EQ(top[0].packets, 3u);
}

}  // namespace
}  // namespace orvik::route
