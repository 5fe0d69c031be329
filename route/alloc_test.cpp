// The per-packet paths allocate nothing once their tables hold the flow: this executable's global
// operator new (base/testing/alloc_count.h) counts the allocations a thread makes while it has
// asked for counting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "base/testing/alloc_count.h"
#include "route/engine.h"
#include "route/owner_cache.h"
#include "route/router.h"
#include "route/test_packets.h"
#include "tools/fakedivert/control.h"

namespace orvik::route {
namespace {

using testing::allThreadsAllocations;
using testing::countAllThreads;

class Counting {
 public:
  Counting() {
    testing::thisThreadAllocations = 0;
    testing::countThisThread = true;
  }
  ~Counting() { testing::countThisThread = false; }
  long stop() {
    testing::countThisThread = false;
    return testing::thisThreadAllocations;
  }
};

TEST(AllocTest, CountingSeesAllocations) {
  Counting c;
  std::string* s = new std::string(100, 'x');
  const long n = c.stop();
  delete s;
  EXPECT_GE(n, 2);
}

TEST(AllocTest, PacketPathsAllocateNothingAfterWarmUp) {
  ManualClock clock;
  const Addr4 tun = {10, 66, 66, 2};
  auto router = NewRouter(tun, 1340, [](uint8_t, uint16_t port, bool) {
    return port == 50000 || port == 40000 ? std::string("game.exe") : std::string();
  }, clock);
  router->SetPolicy({{"game.exe", "full"}}, {"login.game.test"});

  const std::vector<uint8_t> full = testpkt::udp({{192, 168, 1, 5}, 50000, {203, 0, 113, 7}, 3074}, 72);
  const std::vector<uint8_t> syn =
      testpkt::tcp({{192, 168, 1, 5}, 50000, {203, 0, 113, 7}, 443}, 0x02, {2, 4, 0x05, 0xb4});
  const std::vector<uint8_t> direct = testpkt::udp({{192, 168, 1, 5}, 41000, {203, 0, 113, 7}, 3074}, 72);
  const std::vector<uint8_t> reply = testpkt::udp({{203, 0, 113, 7}, 3074, tun, 50000}, 72);
  std::vector<uint8_t> v6(56, 0);
  v6[0] = 0x60, v6[6] = 17, v6[40] = 0xC3, v6[41] = 0x50;  // UDP from port 50000
  // A question name longer than any short-string buffer, answered by two addresses.
  const std::vector<uint8_t> dns =
      testpkt::dnsReply("a-rather-long-region-name.eu.login.game.test", {{1, 1, 1, 1}, {2, 2, 2, 2}});
  std::vector<uint8_t> buf(1500);

  auto run = [&] {
    int tunnelled = 0;
    for (const auto* pkt : {&full, &syn, &direct}) {
      std::copy(pkt->begin(), pkt->end(), buf.begin());
      tunnelled += router->Outbound(std::span(buf).first(pkt->size()), 1, 0).tunnel;
    }
    std::copy(reply.begin(), reply.end(), buf.begin());
    tunnelled += router->Inbound(std::span(buf).first(reply.size())).ok;
    tunnelled += router->OutboundV6(v6);
    router->LearnDNS(dns);
    return tunnelled;
  };
  ASSERT_EQ(run(), 4);  // warm-up: the tables learn the flows, the buffers grow

  Counting c;
  int tunnelled = 0;
  for (int i = 0; i < 100; ++i) tunnelled += run();
  const long n = c.stop();
  EXPECT_EQ(n, 0);
  EXPECT_EQ(tunnelled, 400);
  EXPECT_EQ(router->LoginIPCount(), 2u);

  // The kill switch holding the game's packets while the link is down.
  router->SetLinkDown(true);
  Counting held;
  int dropped = 0;
  for (int i = 0; i < 100; ++i) {
    std::copy(full.begin(), full.end(), buf.begin());
    dropped += router->Outbound(std::span(buf).first(full.size()), 1, 0).drop;
  }
  EXPECT_EQ(held.stop(), 0);
  EXPECT_EQ(dropped, 100);
}

// Port 50000 is the game's, every other port explorer's: names kept here, as the owner cache
// keeps its own.
class namedOwners final : public OwnerLookup {
 public:
  OwnerAnswer Owner(uint8_t, uint16_t port, bool) override {
    return OwnerAnswer::Known(port == 50000 ? "valorant-win64-shipping.exe" : "explorer.exe");
  }
  void SetListener(std::function<void()>) override {}
};

// The tunnel side of the capture test: counts, keeps nothing.
class countingSender final : public Sender {
 public:
  void Send(std::span<const uint8_t>) override { sent.fetch_add(1); }
  std::atomic<uint64_t> sent{0};
};

// The capture tasks as they run: batches received through the WinDivert binding, decided,
// tunnelled and sent on in batches, on the IPv4 and the IPv6 handle, with no allocation on any
// thread once the flows are known. fakedivert hands out the same packets over and over and only
// counts what is sent, so that it allocates nothing itself.
TEST(AllocTest, CaptureTasksAllocateNothingPerPacket) {
  auto ctl = orvik::fakedivert::Control::load();
  ASSERT_TRUE(ctl) << ctl.error().text();
  ctl->reset();
  ManualClock clock;
  const Addr4 tunIP = {10, 66, 66, 2};
  auto router = NewRouter(tunIP, 1340, OwnerFunc(std::shared_ptr<OwnerLookup>(std::make_shared<namedOwners>())), clock);
  router->SetPolicy({{"valorant-win64-shipping.exe", "full"}}, {});
  countingSender tun;
  const std::vector<uint8_t> server = {203, 0, 113, 9};
  auto e = StartEngine(orvik::fakedivert::libraryDir(), router, tun, server, 51820, false, clock);
  ASSERT_TRUE(e) << e.error().text();

  sys::divAddr out;
  out.Flags = sys::kDivOutboundFlag;
  out.setIfIdx(7);
  const std::vector<uint8_t> game = testpkt::udp({{192, 168, 1, 5}, 50000, {203, 0, 113, 7}, 3074}, 72);
  const std::vector<uint8_t> bulk = testpkt::udp({{192, 168, 1, 5}, 50000, {203, 0, 113, 7}, 3074}, 1300);
  const std::vector<uint8_t> direct = testpkt::udp({{192, 168, 1, 5}, 41000, {203, 0, 113, 7}, 443}, 1300);
  std::vector<uint8_t> v6(56, 0);
  v6[0] = 0x60, v6[5] = 16, v6[6] = 17, v6[40] = 0xA0, v6[41] = 0x28;  // UDP from port 41000
  // Queued whole before the receives may take them: the stream repeats all of them.
  for (uint32_t h : {0u, 1u}) ASSERT_TRUE(ctl->pause(h, true) && ctl->repeat(h, true));
  for (const auto* p : {&game, &bulk, &direct, &direct}) ASSERT_TRUE(ctl->push(0, *p, out));
  ASSERT_TRUE(ctl->push(1, v6, out));
  // Every task past its start (its buffers made): the capture tasks wait in their receives,
  // the cleanup task on its ticker.
  ASSERT_TRUE(ctl->waitReceivers(0, 3) && ctl->waitReceivers(1, 1));
  ASSERT_TRUE(clock.waitForSleepers(1));
  for (uint32_t h : {0u, 1u}) ASSERT_TRUE(ctl->pause(h, false));
  auto waitFor = [&](uint64_t sent, uint64_t tunnelled) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((ctl->sentCount() < sent || tun.sent.load() < tunnelled) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  waitFor(2000, 2000);  // warm-up: the router's tables learn the flows

  const uint64_t sent = ctl->sentCount(), tunnelled = tun.sent.load();
  allThreadsAllocations = 0;
  countAllThreads = true;
  waitFor(sent + 20000, tunnelled + 10000);
  countAllThreads = false;
  EXPECT_EQ(allThreadsAllocations.load(), 0);
  EXPECT_GE(ctl->sentCount(), sent + 20000) << "sent on";
  EXPECT_GE(tun.sent.load(), tunnelled + 10000) << "tunnelled";
  ctl->repeat(0, false);
  ctl->repeat(1, false);
  (*e)->Stop();
}

// One game: UDP and TCP port 50000 of process 100, whose name is far past any short-string buffer.
class longNameSource final : public ownerSource {
 public:
  uint32_t tcpTable(void* buf, uint32_t* size, uint32_t af, uint32_t) override { return table(buf, size, af, 24, 8, 20); }
  uint32_t udpTable(void* buf, uint32_t* size, uint32_t af, uint32_t) override { return table(buf, size, af, 12, 4, 8); }
  bool processes(std::vector<sys::ProcessEntry>& out) override {
    out = {{100, "VALORANT-Win64-Shipping.exe"}, {200, "explorer.exe"}};
    return true;
  }

 private:
  static uint32_t table(void* buf, uint32_t* size, uint32_t af, size_t row, size_t port, size_t pid) {
    auto* b = static_cast<uint8_t*>(buf);
    std::fill(b, b + *size, 0);
    if (af != 2) return 0;  // no IPv6 rows
    b[0] = 1;
    b[4 + port] = 50000 >> 8, b[4 + port + 1] = 50000 & 0xff;
    b[4 + pid] = 100;
    (void)row;
    return 0;
  }
};

TEST(AllocTest, OwnerCacheAnswersAllocateNothingWhateverTheNameLength) {
  ManualClock clock;
  longNameSource src;
  std::shared_ptr<ownerCache> cache = newOwnerCache(clock, src);
  auto router = NewRouter({10, 66, 66, 2}, 1340, OwnerFunc(std::shared_ptr<OwnerLookup>(cache)), clock);
  router->SetPolicy({{"VALORANT-Win64-Shipping.exe", "full"}}, {});
  const std::vector<uint8_t> udp = testpkt::udp({{192, 168, 1, 5}, 50000, {203, 0, 113, 7}, 3074}, 72);
  const std::vector<uint8_t> syn =
      testpkt::tcp({{192, 168, 1, 5}, 50000, {203, 0, 113, 7}, 443}, 0x02, {2, 4, 0x05, 0xb4});
  std::vector<uint8_t> buf(1500);
  auto out = [&](const std::vector<uint8_t>& pkt) {
    std::copy(pkt.begin(), pkt.end(), buf.begin());
    return router->Outbound(std::span(buf).first(pkt.size()), 1, 0);
  };
  // Warm-up: each port is pending once, until the refresher's round has read its table.
  for (const auto* pkt : {&udp, &syn}) {
    ASSERT_TRUE(out(*pkt).pending);
    cache->refresh();
    ASSERT_TRUE(out(*pkt).tunnel);
  }

  Counting c;
  int tunnelled = 0;
  for (int i = 0; i < 100; ++i) tunnelled += out(udp).tunnel + out(syn).tunnel;
  const long n = c.stop();
  EXPECT_EQ(n, 0);
  EXPECT_EQ(tunnelled, 200);
  EXPECT_EQ(router->ActivePrograms(), std::vector<std::string>{"valorant-win64-shipping.exe"});
}

}  // namespace
}  // namespace orvik::route
