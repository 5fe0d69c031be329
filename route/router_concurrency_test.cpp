// Packet tasks and control tasks on one Router at once. Run under the sanitizers, this is where
// a missing lock or a lock held across the owner lookup shows up.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "route/router.h"
#include "route/test_packets.h"

namespace orvik::route {
namespace {

constexpr int kRounds = 3000;

TEST(RouterConcurrencyTest, PacketsWhilePolicyChanges) {
  ManualClock clock;
  const Addr4 tun = {10, 66, 66, 2};
  // Ports 50000-50063 belong to game.exe, the rest to nobody.
  auto owner = [](uint8_t, uint16_t port, bool) {
    return port >= 50000 && port < 50064 ? std::string("game.exe") : std::string();
  };
  auto router = NewRouter(tun, 1340, owner, clock);
  router->SetPolicy({{"game.exe", "full"}}, {"login.game.test"});

  std::atomic<uint64_t> decided{0};  // outbound packets that were not local or malformed
  std::atomic<uint64_t> tunnelled{0};
  std::atomic<int> badPackets{0};
  std::vector<std::jthread> tasks;

  for (int t = 0; t < 3; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const uint16_t sport = static_cast<uint16_t>(50000 + (i + t * 7) % 80);
        std::vector<uint8_t> b =
            i % 3 == 0 ? testpkt::tcp({{192, 168, 1, 5}, sport, {203, 0, 113, uint8_t(i)}, 443}, 0x02, {2, 4, 0x05, 0xb4})
                       : testpkt::udp({{192, 168, 1, 5}, sport, {203, 0, 113, uint8_t(i)}, 3074}, 100);
        auto r = router->Outbound(b, 1, 0);
        ++decided;
        if (r.tunnel) {
          ++tunnelled;
          if (parse4(r.pkt).first.src != tun || !testpkt::checksumsValid(r.pkt)) ++badPackets;
        }
      }
    });
  }
  tasks.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::vector<uint8_t> b = testpkt::udp({{203, 0, 113, 1}, 3074, tun, uint16_t(50000 + i % 80)}, 60);
      auto r = router->Inbound(b);
      if (r.ok && (parse4(r.pkt).first.dst != Addr4{192, 168, 1, 5} || !testpkt::checksumsValid(r.pkt))) ++badPackets;
    }
  });
  tasks.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i)
      router->LearnDNS(testpkt::dnsReply(i % 2 ? "eu.login.game.test" : "other.test", {{203, 0, 113, uint8_t(i)}}));
  });
  tasks.emplace_back([&] {
    std::vector<uint8_t> v6(56, 0);
    v6[0] = 0x60;
    v6[6] = 17;
    for (int i = 0; i < kRounds; ++i) {
      v6[40] = static_cast<uint8_t>(0xC3 + i % 2);  // ports 50000.. and 50176..
      router->OutboundV6(v6);
    }
  });
  tasks.emplace_back([&] {
    for (int i = 0; i < kRounds / 10; ++i) {
      router->SetPolicy(i % 2 ? std::map<std::string, std::string>{{"game.exe", "smart"}}
                              : std::map<std::string, std::string>{{"Game.exe", "full"}},
                        {"login.game.test", "extra.test"});
      router->SetSystemWide(i % 3 == 0, 51820, {198, 51, 100, 9});
      clock.advance(700s);
      router->Cleanup();
      (void)router->LoginIPCount();
      (void)router->ActivePrograms();
    }
  });
  tasks.clear();  // joins

  EXPECT_EQ(badPackets.load(), 0);
  EXPECT_EQ(router->TunPackets.load(), tunnelled.load());
  EXPECT_EQ(router->TunPackets.load() + router->DirectPackets.load(), decided.load());
  EXPECT_GT(router->TunPackets.load(), 0u);
}

}  // namespace
}  // namespace orvik::route
