// The capture engine through the real WinDivert binding, loaded with fakedivert.
#include "route/engine.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <utility>

#include "base/log.h"
#include "route/test_packets.h"
#include "tools/fakedivert/control.h"

namespace orvik::route {
namespace {

using fakedivert::HandleState;
using testpkt::Flow;

constexpr Addr4 kTunIP = {10, 8, 0, 2};
constexpr Addr4 kGameIP = {192, 168, 1, 5};
constexpr Addr4 kRemote = {203, 0, 113, 7};
const std::vector<uint8_t> kServer = {203, 0, 113, 9};
constexpr uint16_t kServerPort = 51820;

// Open order of a start: the IPv4 handle, the IPv6 handle, the DNS handle.
constexpr uint32_t kH4 = 0, kH6 = 1, kHDNS = 2;

const std::string kMain =
    "outbound and !loopback and ip and (tcp or udp) and (tcp or ip.DstAddr != 203.0.113.9 or udp.DstPort != 51820) "
    "and ip.DstAddr < 224.0.0.0 and (ip.DstAddr < 10.0.0.0 or ip.DstAddr > 10.255.255.255) and (ip.DstAddr < "
    "172.16.0.0 or ip.DstAddr > 172.31.255.255) and (ip.DstAddr < 192.168.0.0 or ip.DstAddr > 192.168.255.255) and "
    "(ip.DstAddr < 100.64.0.0 or ip.DstAddr > 100.127.255.255) and (ip.DstAddr < 169.254.0.0 or ip.DstAddr > "
    "169.254.255.255)";
const std::string kSimple = "outbound and ip and (tcp or udp)";
const std::string kV6 = "outbound and !loopback and ipv6 and (tcp or udp)";
const std::string kDNS = "inbound and !loopback and (ip or ipv6) and udp.SrcPort == 53";

// The tunnel side: keeps what the engine hands it.
class recordingSender final : public Sender {
 public:
  void Send(std::span<const uint8_t> pkt) override {
    std::lock_guard lk(mu);
    got.emplace_back(pkt.begin(), pkt.end());
    cv.notify_all();
  }
  std::optional<std::vector<uint8_t>> next(std::chrono::milliseconds within = 10s) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, within, [&] { return taken < got.size(); })) return std::nullopt;
    return got[taken++];
  }
  size_t count() {
    std::lock_guard lk(mu);
    return got.size();
  }
  // A capture batch's tunnelled packets come in one call.
  void SendBatch(std::span<const std::span<const uint8_t>> pkts) override {
    {
      std::lock_guard lk(mu);
      batchSizes.push_back(pkts.size());
    }
    for (auto p : pkts) Send(p);
  }
  std::vector<size_t> batches() {
    std::lock_guard lk(mu);
    return batchSizes;
  }

 private:
  std::mutex mu;  // guards got, taken, batchSizes
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> got;
  std::vector<size_t> batchSizes;
  size_t taken = 0;
};

sys::divAddr outboundOn(uint32_t ifIdx, uint32_t subIfIdx) {
  sys::divAddr a;
  a.Timestamp = 0x1122334455;
  a.Flags = sys::kDivOutboundFlag | 0x00E00000;  // outbound, the three checksum-valid bits
  a.setIfIdx(ifIdx);
  a.setSubIfIdx(subIfIdx);
  return a;
}

std::vector<uint8_t> ipv6Packet(uint8_t next, uint16_t sport) {
  std::vector<uint8_t> b(48, 0);
  b[0] = 0x60;
  b[4] = 0, b[5] = 8;  // payload length
  b[6] = next;
  b[7] = 64;
  b[23] = 1, b[39] = 2;
  testpkt::put16(b, 40, sport);
  testpkt::put16(b, 42, 443);
  return b;
}

// A DNS answer from a resolver to the machine, with `payload` as its UDP payload.
std::vector<uint8_t> dnsAnswer(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> t(8 + payload.size(), 0);
  testpkt::put16(t, 4, uint16_t(t.size()));
  std::copy(payload.begin(), payload.end(), t.begin() + 8);
  return testpkt::ipv4(Flow{{8, 8, 8, 8}, 53, kGameIP, 53001}, 17, t);
}

// The same from an IPv6 resolver, behind a hop-by-hop options header.
std::vector<uint8_t> dnsAnswer6(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> b(40 + 8 + 8, 0);
  b[0] = 0x60;
  testpkt::put16(b, 4, uint16_t(8 + 8 + payload.size()));
  b[6] = 0;  // hop-by-hop options, then UDP
  b[7] = 64;
  b[8] = 0x20, b[9] = 0x01, b[10] = 0x0d, b[11] = 0xb8, b[23] = 0x53;  // 2001:db8::53
  b[24] = 0x20, b[25] = 0x01, b[26] = 0x0d, b[27] = 0xb8, b[39] = 2;   // 2001:db8::2
  b[40] = 17;
  b[42] = 1, b[43] = 4;  // PadN, 4 bytes
  testpkt::put16(b, 48, 53);
  testpkt::put16(b, 50, 53001);
  testpkt::put16(b, 52, uint16_t(8 + payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = fakedivert::Control::load();
    ASSERT_TRUE(c) << c.error().text();
    ctl = *c;
    ctl.reset();
    router = NewRouter(kTunIP, 1420, [this](uint8_t, uint16_t port, bool) { return owners.count(port) ? owners.at(port) : ""; },
                       clk);
    router->SetPolicy({{"game.exe", "full"}, {"login.exe", "smart"}}, {"login.game.example"});
  }
  void TearDown() override { log::setOutput(stderr); }

  Result<std::unique_ptr<Engine>> start(bool dns, std::span<const uint8_t> server = kServer) {
    return StartEngine(fakedivert::libraryDir(), router, tun, server, kServerPort, dns, clk);
  }
  // Hands `pkt` to the receives of handle `open` and returns the next packet sent through a handle.
  std::optional<fakedivert::SentPacket> through(uint32_t open, const std::vector<uint8_t>& pkt, const sys::divAddr& a) {
    EXPECT_TRUE(ctl.push(open, pkt, a));
    return ctl.takeSent();
  }

  fakedivert::Control ctl;
  ManualClock clk;
  std::map<uint16_t, std::string> owners = {{50000, "game.exe"}, {50001, "other.exe"}, {3074, "game.exe"}};
  std::shared_ptr<Router> router;
  recordingSender tun;
};

TEST_F(EngineTest, OpensTheExactFiltersAndItsTasks) {
  struct {
    bool dns;
    std::vector<uint8_t> server;
    std::vector<std::string> filters;
  } cases[] = {
      {true, kServer, {kMain, kV6, kDNS}},
      {false, kServer, {kMain, kV6}},
      {false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 9}, {kMain, kV6}},  // IPv4-mapped
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.filters.size());
    ctl.reset();
    auto e = start(c.dns, c.server);
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(ctl.filters(), c.filters);
    EXPECT_TRUE(ctl.waitReceivers(kH4, 3));
    EXPECT_TRUE(ctl.waitReceivers(kH6, 1));
    if (c.dns) {
      EXPECT_TRUE(ctl.waitReceivers(kHDNS, 1));
    }
    (*e)->Stop();
    for (uint32_t i = 0; i < c.filters.size(); i++) EXPECT_EQ(ctl.state(i), HandleState::Closed) << i;
  }
}

TEST_F(EngineTest, GamePacketGoesToTheTunnelAndItsReplyIsInjectedOnItsInterface) {
  auto e = start(false);
  ASSERT_TRUE(e) << e.error().text();
  auto out = testpkt::udp(Flow{kGameIP, 50000, kRemote, 3074}, 40);
  ASSERT_TRUE(ctl.push(kH4, out, outboundOn(7, 2)));
  auto sent = tun.next();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(std::equal(kTunIP.begin(), kTunIP.end(), sent->begin() + 12));
  EXPECT_TRUE(testpkt::checksumsValid(*sent));

  // The tunnelled packet was not sent on: the next packet on the handle is the one after it.
  auto other = testpkt::udp(Flow{kGameIP, 50001, kRemote, 443}, 10);
  auto passed = through(kH4, other, outboundOn(7, 2));
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->bytes, other);

  auto reply = testpkt::udp(Flow{kRemote, 3074, kTunIP, 50000}, 24);
  (*e)->Inject(reply);
  auto injected = ctl.takeSent();
  ASSERT_TRUE(injected);
  EXPECT_EQ(injected->open, kH4);
  EXPECT_TRUE(std::equal(kGameIP.begin(), kGameIP.end(), injected->bytes.begin() + 16));
  EXPECT_TRUE(testpkt::checksumsValid(injected->bytes));
  sys::divAddr want;  // all zero but the interface: network layer, inbound
  want.setIfIdx(7);
  want.setSubIfIdx(2);
  EXPECT_EQ(memcmp(&injected->addr, &want, sizeof(want)), 0);
  EXPECT_EQ(router->TunPackets.load(), 1u);
}

// An owner lookup that keeps chosen ports pending until the test answers them.
class pendingLookup final : public OwnerLookup {
 public:
  OwnerAnswer Owner(uint8_t, uint16_t port, bool) override {
    std::lock_guard lk(mu);
    if (pendingPorts.count(port)) {
      asked++;
      cv.notify_all();
      return OwnerAnswer::Pending();
    }
    auto it = names.find(port);
    return it == names.end() ? OwnerAnswer{} : OwnerAnswer::Known(it->second);
  }
  void SetListener(std::function<void()> fn) override {
    std::lock_guard lk(listenMu);
    listener = std::move(fn);
  }
  // The lookup's answer for `port` arrives; the listener runs on this thread.
  void answer(uint16_t port) {
    {
      std::lock_guard lk(mu);
      pendingPorts.erase(port);
    }
    std::lock_guard lk(listenMu);
    if (listener) listener();
  }
  bool waitAsked(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return asked >= n; });
  }

  std::mutex mu;  // guards pendingPorts, names, asked
  std::condition_variable cv;
  std::set<uint16_t> pendingPorts;
  std::map<uint16_t, std::string> names;
  int asked = 0;
  std::mutex listenMu;  // guards listener
  std::function<void()> listener;
};

TEST_F(EngineTest, PacketsOfAPendingOwnerWaitForItWhileOtherFlowsPass) {
  auto lookup = std::make_shared<pendingLookup>();
  lookup->names = {{50000, "game.exe"}, {50001, "other.exe"}};
  lookup->pendingPorts = {50000};
  router = NewRouter(kTunIP, 1420, OwnerFunc(lookup), clk);
  router->SetPolicy({{"game.exe", "full"}}, {});
  auto e = start(false);
  ASSERT_TRUE(e) << e.error().text();
  ASSERT_TRUE(ctl.waitReceivers(kH4, 3));

  const auto first = testpkt::udp(Flow{kGameIP, 50000, kRemote, 3074}, 40);
  const auto second = testpkt::udp(Flow{kGameIP, 50000, kRemote, 3074}, 41);
  ASSERT_TRUE(ctl.push(kH4, first, outboundOn(7, 2)));
  ASSERT_TRUE(lookup->waitAsked(1));
  ASSERT_TRUE(ctl.push(kH4, second, outboundOn(7, 2)));
  // Another program's packet is not stalled behind them, and is the only one sent on.
  const auto other = testpkt::udp(Flow{kGameIP, 50001, kRemote, 443}, 10);
  auto passed = through(kH4, other, outboundOn(7, 2));
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->bytes, other);
  EXPECT_EQ(tun.count(), 0u);

  lookup->answer(50000);
  std::vector<size_t> sizes;
  for (int i = 0; i < 2; i++) {
    auto sent = tun.next();
    ASSERT_TRUE(sent);
    EXPECT_TRUE(std::equal(kTunIP.begin(), kTunIP.end(), sent->begin() + 12));
    sizes.push_back(sent->size());
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{first.size(), second.size()}));
  EXPECT_FALSE(ctl.takeSent(0ms));  // neither took the direct path
  EXPECT_EQ(router->TunPackets.load(), 2u);
  (*e)->Stop();
}

// An owner lookup that answers a port at its first question, before the capture task that
// asked has held the packet (a refresher quicker than the capture task), and reports the answer
// to the listener it has at that moment (unless `reports` is off). `beforeListener` runs when the
// engine sets its listener, before the lookup stores it.
class quickLookup final : public OwnerLookup {
 public:
  OwnerAnswer Owner(uint8_t, uint16_t port, bool) override {
    {
      std::lock_guard lk(mu);
      if (askedPorts.insert(port).second) {
        asked++;
        cv.notify_all();
      } else {
        auto it = names.find(port);
        return it == names.end() ? OwnerAnswer{} : OwnerAnswer::Known(it->second);
      }
    }
    std::function<void()> report;
    {
      std::lock_guard lk(listenMu);
      report = listener;
    }
    if (report && reports) report();
    return OwnerAnswer::Pending();
  }
  void SetListener(std::function<void()> fn) override {
    if (fn && beforeListener) std::exchange(beforeListener, {})();
    std::lock_guard lk(listenMu);
    listener = std::move(fn);
  }
  bool waitAsked(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return asked >= n; });
  }

  std::function<void()> beforeListener;
  bool reports = true;  // fixed before the start
  std::mutex mu;        // guards askedPorts, asked
  std::condition_variable cv;
  std::set<uint16_t> askedPorts;
  int asked = 0;
  std::map<uint16_t, std::string> names;  // fixed before the start
  std::mutex listenMu;                    // guards listener
  std::function<void()> listener;
};

TEST_F(EngineTest, AnOwnerAnsweredAsTheCaptureStartsReleasesTheFlow) {
  // A connection's engine starts while a game is sending: its first packet is captured at once
  // and its owner is answered before the packet is held. The answer must still reach the
  // engine; lost, the packet and every later one of its flow would stay held.
  auto lookup = std::make_shared<quickLookup>();
  quickLookup* l = lookup.get();
  l->names = {{50000, "game.exe"}};
  const auto first = testpkt::udp(Flow{kGameIP, 50000, kRemote, 3074}, 40);
  const auto second = testpkt::udp(Flow{kGameIP, 50000, kRemote, 3074}, 41);
  bool pushed = false;
  l->beforeListener = [&] {
    // Where the capture tasks already receive when the engine sets its listener, the packet
    // comes now and its answer finds no listener.
    if (!ctl.waitReceivers(kH4, 1, 300ms)) return;
    pushed = ctl.push(kH4, first, outboundOn(7, 2));
    EXPECT_TRUE(l->waitAsked(1));
  };
  router = NewRouter(kTunIP, 1420, OwnerFunc(lookup), clk);
  router->SetPolicy({{"game.exe", "full"}}, {});
  auto e = start(false);
  ASSERT_TRUE(e) << e.error().text();
  if (!pushed) {
    ASSERT_TRUE(ctl.push(kH4, first, outboundOn(7, 2)));
  }
  ASSERT_TRUE(l->waitAsked(1));
  ASSERT_TRUE(ctl.push(kH4, second, outboundOn(7, 2)));
  std::vector<size_t> sizes;
  for (int i = 0; i < 2; i++) {
    auto sent = tun.next();
    ASSERT_TRUE(sent) << "the game's flow stayed held";
    sizes.push_back(sent->size());
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{first.size(), second.size()}));
  EXPECT_FALSE(ctl.takeSent(0ms));  // neither took the direct path
  (*e)->Stop();
}

// One batch of mixed packets is decided in order: tunnelled ones go to the tunnel one by one,
// those of a pending owner are held (later ones of their flow behind them), and the rest leave
// in one batched send, in their order and each with the record it came with.
TEST_F(EngineTest, BatchIsDecidedInOrderAndWhatPassesLeavesInOneSend) {
  auto lookup = std::make_shared<pendingLookup>();
  lookup->names = {{50000, "game.exe"}, {50001, "other.exe"}, {50002, "game.exe"}};
  lookup->pendingPorts = {50002};
  router = NewRouter(kTunIP, 1420, OwnerFunc(lookup), clk);
  router->SetPolicy({{"game.exe", "full"}}, {});
  auto e = start(false);
  ASSERT_TRUE(e) << e.error().text();
  ASSERT_TRUE(ctl.pause(kH4, true));
  const auto p1 = testpkt::udp(Flow{kGameIP, 50000, kRemote, 3074}, 40);
  const auto d1 = testpkt::tcp(Flow{kGameIP, 50001, kRemote, 443}, 0x18);
  const auto h1 = testpkt::udp(Flow{kGameIP, 50002, kRemote, 3074}, 50);
  const auto p2 = testpkt::udp(Flow{kGameIP, 50000, kRemote, 3074}, 41);
  const auto h2 = testpkt::udp(Flow{kGameIP, 50002, kRemote, 3074}, 51);
  const auto d2 = testpkt::udp(Flow{kGameIP, 50001, kRemote, 443}, 1200);
  const auto local = testpkt::udp(Flow{kGameIP, 50001, {10, 0, 0, 5}, 53}, 30);
  const std::vector<std::pair<const std::vector<uint8_t>*, sys::divAddr>> batch = {
      {&p1, outboundOn(7, 2)}, {&d1, outboundOn(7, 1)}, {&h1, outboundOn(7, 2)}, {&p2, outboundOn(7, 2)},
      {&h2, outboundOn(7, 2)}, {&d2, outboundOn(8, 2)}, {&local, outboundOn(9, 3)}};
  for (const auto& [pkt, a] : batch) ASSERT_TRUE(ctl.push(kH4, *pkt, a));
  ASSERT_TRUE(ctl.pause(kH4, false));

  for (const auto* want : {&d1, &d2, &local}) {
    auto sent = ctl.takeSent();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->bytes, *want);
  }
  EXPECT_FALSE(ctl.takeSent(20ms));
  EXPECT_EQ(ctl.batches(kH4), std::make_pair(uint64_t{1}, uint64_t{7})) << "one receive took the batch";
  for (const auto* want : {&p1, &p2}) {
    auto sent = tun.next();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->size(), want->size());
    EXPECT_TRUE(std::equal(kTunIP.begin(), kTunIP.end(), sent->begin() + 12));
  }
  EXPECT_EQ(tun.count(), 2u) << "the pending flow is held";
  EXPECT_EQ(tun.batches(), std::vector<size_t>{2}) << "both in one call, in their order";
  lookup->answer(50002);
  for (const auto* want : {&h1, &h2}) {
    auto sent = tun.next();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->size(), want->size()) << "held packets leave in their order";
  }
  (*e)->Stop();
}

// The records of a batched send are the ones the packets came with.
TEST_F(EngineTest, BatchedSendKeepsEachPacketsRecord) {
  auto e = start(false);
  ASSERT_TRUE(e);
  ASSERT_TRUE(ctl.pause(kH4, true));
  std::vector<std::vector<uint8_t>> pkts;
  for (uint16_t i = 0; i < 20; i++) {
    pkts.push_back(testpkt::udp(Flow{kGameIP, 50001, kRemote, uint16_t(1000 + i)}, size_t(10 + 70 * i)));
    ASSERT_TRUE(ctl.push(kH4, pkts.back(), outboundOn(100 + i, i)));
  }
  ASSERT_TRUE(ctl.pause(kH4, false));
  for (uint32_t i = 0; i < 20; i++) {
    auto sent = ctl.takeSent();
    ASSERT_TRUE(sent) << i;
    EXPECT_EQ(sent->bytes, pkts[i]) << i;
    EXPECT_EQ(sent->addr.ifIdx(), 100 + i) << i;
    EXPECT_EQ(sent->addr.subIfIdx(), i) << i;
    EXPECT_EQ(sent->addr.Timestamp, 0x1122334455) << i;
  }
}

// A send that fails inside a batch costs that batch's rest, as a failed single send costs its
// packet; the task goes on with the next batch.
TEST_F(EngineTest, FailingSendInABatchDoesNotStopTheTask) {
  auto e = start(false);
  ASSERT_TRUE(e);
  ASSERT_TRUE(ctl.failSendAt(kH4, 1, 1232));
  ASSERT_TRUE(ctl.pause(kH4, true));
  std::vector<std::vector<uint8_t>> pkts;
  for (uint16_t i = 0; i < 4; i++) {
    pkts.push_back(testpkt::udp(Flow{kGameIP, 50001, kRemote, uint16_t(1000 + i)}, 20));
    ASSERT_TRUE(ctl.push(kH4, pkts.back(), outboundOn(7, 2)));
  }
  ASSERT_TRUE(ctl.pause(kH4, false));
  auto first = ctl.takeSent();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, pkts[0]);
  EXPECT_FALSE(ctl.takeSent(30ms));
  auto later = testpkt::udp(Flow{kGameIP, 50001, kRemote, 2000}, 20);
  auto sent = through(kH4, later, outboundOn(7, 2));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->bytes, later);
}

// Stop while the tasks are in the middle of batches: every handle shut down before any is
// closed, nothing sent on a closed handle, and Stop returns.
TEST_F(EngineTest, StopInTheMiddleOfBatches) {
  auto e = start(true);
  ASSERT_TRUE(e);
  ASSERT_TRUE(ctl.pause(kH4, true));
  for (uint16_t i = 0; i < 600; i++)
    ASSERT_TRUE(ctl.push(kH4, testpkt::udp(Flow{kGameIP, uint16_t(i % 2 ? 50000 : 50001), kRemote, 3074}, 200),
                         outboundOn(7, 2)));
  ASSERT_TRUE(ctl.pause(kH4, false));
  (*e)->Stop();
  EXPECT_EQ(ctl.sendsAfterClose(), 0u);
  EXPECT_EQ(ctl.earlyCloses(), 0u);
  for (uint32_t h : {kH4, kH6, kHDNS}) EXPECT_EQ(ctl.state(h), HandleState::Closed) << h;
}

// A WinDivert library without the batched calls serves as before, one packet at a time.
TEST_F(EngineTest, RunsOnALibraryWithoutTheBatchedCalls) {
  auto single = fakedivert::Control::load(fakedivert::singleLibraryDir());
  ASSERT_TRUE(single) << single.error().text();
  single->reset();
  auto e = StartEngine(fakedivert::singleLibraryDir(), router, tun, kServer, kServerPort, false, clk);
  ASSERT_TRUE(e) << e.error().text();
  ASSERT_TRUE(single->push(kH4, testpkt::udp(Flow{kGameIP, 50000, kRemote, 3074}, 40), outboundOn(7, 2)));
  ASSERT_TRUE(tun.next());
  const auto other = testpkt::udp(Flow{kGameIP, 50001, kRemote, 443}, 10);
  ASSERT_TRUE(single->push(kH4, other, outboundOn(7, 2)));
  auto passed = single->takeSent();
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->bytes, other);
  auto reply = testpkt::udp(Flow{kRemote, 3074, kTunIP, 50000}, 24);
  (*e)->Inject(reply);
  auto injected = single->takeSent();
  ASSERT_TRUE(injected);
  EXPECT_EQ(injected->addr.ifIdx(), 7u);
  (*e)->Stop();
  EXPECT_EQ(single->state(kH4), HandleState::Closed);
  EXPECT_EQ(single->earlyCloses(), 0u);
}

TEST_F(EngineTest, HeldPacketsAreDecidedAgainWhenTheirAnswerWentUnreported) {
  // The lookup knows the game's port at its second question but never reports the answer: the
  // flow's held first packet must still leave once the game sends on, not wait for good.
  auto lookup = std::make_shared<quickLookup>();
  quickLookup* l = lookup.get();
  l->names = {{50000, "game.exe"}};
  l->reports = false;
  router = NewRouter(kTunIP, 1420, OwnerFunc(lookup), clk);
  router->SetPolicy({{"game.exe", "full"}}, {});
  auto e = start(false);
  ASSERT_TRUE(e) << e.error().text();
  const Flow game{kGameIP, 50000, kRemote, 3074};
  const auto first = testpkt::udp(game, 40);
  ASSERT_TRUE(ctl.push(kH4, first, outboundOn(7, 2)));
  ASSERT_TRUE(l->waitAsked(1));
  bool firstOut = false;
  for (int i = 0; i < 20 && !firstOut; i++) {
    clk.advance(25ms);
    ASSERT_TRUE(ctl.push(kH4, testpkt::udp(game, 41), outboundOn(7, 2)));
    while (auto sent = tun.next(100ms)) firstOut = firstOut || sent->size() == first.size();
  }
  EXPECT_TRUE(firstOut) << "the flow's first packet stayed held";
  EXPECT_FALSE(ctl.takeSent(0ms));  // nothing took the direct path
  (*e)->Stop();
}

TEST_F(EngineTest, DirectPacketIsSentOnUnchangedWithTheRecordItCameWith) {
  auto e = start(false);
  ASSERT_TRUE(e);
  auto pkt = testpkt::tcp(Flow{kGameIP, 50001, kRemote, 443}, 0x18);
  auto a = outboundOn(4, 1);
  auto sent = through(kH4, pkt, a);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->bytes, pkt);
  EXPECT_EQ(memcmp(&sent->addr, &a, sizeof(a)), 0);
  EXPECT_EQ(router->DirectPackets.load(), 1u);
  EXPECT_EQ(tun.count(), 0u);
}

TEST_F(EngineTest, InjectDropsAPacketWithoutTranslation) {
  auto e = start(false);
  ASSERT_TRUE(e);
  auto reply = testpkt::udp(Flow{kRemote, 3074, kTunIP, 50999}, 24);
  (*e)->Inject(reply);
  EXPECT_FALSE(ctl.takeSent(0ms));  // Inject sends, if at all, before it returns
}

TEST_F(EngineTest, IPv6PacketsOfRoutedProgramsAreDropped) {
  auto e = start(false);
  ASSERT_TRUE(e);
  ASSERT_TRUE(ctl.push(kH6, ipv6Packet(17, 50000), outboundOn(3, 0)));  // game.exe: dropped
  auto pass = ipv6Packet(6, 50001);                                      // other.exe: sent on
  auto sent = through(kH6, pass, outboundOn(3, 0));
  ASSERT_TRUE(sent);  // one task serves the handle, so nothing sent before it means a drop
  EXPECT_EQ(sent->open, kH6);
  EXPECT_EQ(sent->bytes, pass);
}

TEST_F(EngineTest, DNSAnswersAreLearnedAndSentOn) {
  auto e = start(true);
  ASSERT_TRUE(e) << e.error().text();
  auto empty = dnsAnswer({});  // total length = header + 8: nothing to learn
  auto sent = through(kHDNS, empty, outboundOn(5, 0));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->bytes, empty);
  EXPECT_EQ(router->LoginIPCount(), 0u);

  auto answer = dnsAnswer(testpkt::dnsReply("login.game.example", {{198, 51, 100, 20}}));
  sent = through(kHDNS, answer, outboundOn(5, 0));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->open, kHDNS);
  EXPECT_EQ(sent->bytes, answer);
  EXPECT_EQ(router->LoginIPCount(), 1u);

  // The smart game's traffic to the learned address now goes to the tunnel.
  owners[50002] = "login.exe";
  ASSERT_TRUE(ctl.push(kH4, testpkt::udp(Flow{kGameIP, 50002, {198, 51, 100, 20}, 443}, 8), outboundOn(5, 0)));
  EXPECT_TRUE(tun.next());
}

TEST_F(EngineTest, DNSAnswersOverIPv6AreLearnedAndSentOn) {
  auto e = start(true);
  ASSERT_TRUE(e) << e.error().text();
  auto answer = dnsAnswer6(testpkt::dnsReply("eu.login.game.example", {{198, 51, 100, 21}, {198, 51, 100, 22}}));
  auto sent = through(kHDNS, answer, outboundOn(5, 0));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->open, kHDNS);
  EXPECT_EQ(sent->bytes, answer);
  EXPECT_EQ(router->LoginIPCount(), 2u);

  owners[50003] = "login.exe";
  ASSERT_TRUE(ctl.push(kH4, testpkt::udp(Flow{kGameIP, 50003, {198, 51, 100, 22}, 443}, 8), outboundOn(5, 0)));
  EXPECT_TRUE(tun.next());
}

TEST_F(EngineTest, RefusedMainFilterFallsBackToTheSimpleOne) {
  std::vector<std::string> lines;
  std::mutex linesMu;  // guards lines
  log::setSink([&](std::string_view l) {
    std::lock_guard lk(linesMu);
    lines.emplace_back(l);
  });
  ctl.refuseMainFilter(true);
  auto e = start(false);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(ctl.filters(), (std::vector<std::string>{kMain, kSimple, kV6}));
  {
    std::lock_guard lk(linesMu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("windivert main filter: WinDivert error 87; using the simple one"), std::string::npos)
        << lines[0];
  }
  const uint32_t h4 = 1;
  // A local destination still passes unchanged, now through the Router's own test.
  auto local = testpkt::udp(Flow{kGameIP, 50000, {10, 0, 0, 5}, 3074}, 8);
  auto sent = through(h4, local, outboundOn(1, 0));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->bytes, local);
  // The tunnel's own UDP to the server is captured now, and left on the direct path.
  owners[40000] = "orviklane.exe";
  auto own = testpkt::udp(Flow{kGameIP, 40000, {203, 0, 113, 9}, kServerPort}, 32);
  sent = through(h4, own, outboundOn(1, 0));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->bytes, own);
  EXPECT_EQ(tun.count(), 0u);
}

// A copy of the library without WinDivert64.sys beside it, in a folder of its own: a loaded
// copy must never be overwritten.
std::string libraryWithoutDriver() {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("orvik-engine-test-nodriver-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
#ifdef _WIN32
  const char* name = "WinDivert.dll";
#else
  const char* name = "WinDivert.so";
#endif
  std::error_code ec;
  fs::copy_file(fakedivert::libraryDir() + "/" + name, dir / name, ec);
  EXPECT_FALSE(ec) << ec.message();
  return dir.string();
}

TEST_F(EngineTest, FailedStartsReportTheHandleAndCloseWhatOpened) {
  const std::string admin = "برنامه باید با دسترسی Administrator اجرا بشه (5)";
  struct {
    std::string failing;  // part of the filter whose open fails
    uint32_t code;
    bool dns;
    std::string want;
    std::vector<HandleState> states;  // of every open, in order
  } cases[] = {
      {"ip and (tcp or udp)", 5, false, admin + " (capture)", {HandleState::Failed, HandleState::Failed}},
      {"ipv6", 1275, true, "درایور WinDivert بلاک شد؛ معمولاً آنتیویروس یا Memory Integrity (1275) (ipv6)",
       {HandleState::Closed, HandleState::Failed}},
      {"udp.SrcPort == 53", 1060, true, "سرویس درایور WinDivert نصب نشد؛ آنتیویروس رو چک کن (1060) (dns)",
       {HandleState::Closed, HandleState::Closed, HandleState::Failed}},
      {"ipv6", 31, false, "WinDivert error 31 (ipv6)", {HandleState::Closed, HandleState::Failed}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    ctl.reset();
    ctl.failOpen(c.failing, c.code);
    auto e = start(c.dns);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), c.want);
    std::vector<HandleState> states;
    for (uint32_t i = 0; i < ctl.filters().size(); i++) states.push_back(ctl.state(i));
    EXPECT_EQ(states, c.states);
  }
}

TEST_F(EngineTest, MissingDriverFileAndMissingLibraryFail) {
  const std::string bare = libraryWithoutDriver();
  auto e = StartEngine(bare, router, tun, kServer, kServerPort, false, clk);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "فایل WinDivert64.sys کنار برنامه نیست (2) (capture)");
  std::error_code ec;
  std::filesystem::remove_all(bare, ec);  // Windows keeps a loaded library; the folder may stay

  std::string nowhere = (std::filesystem::temp_directory_path() / "orvik-engine-test-nothing-here").string();
  e = StartEngine(nowhere, router, tun, kServer, kServerPort, false, clk);
  ASSERT_FALSE(e);
  const std::string prefix = "WinDivert.dll کنار برنامه پیدا نشد: ";
  EXPECT_EQ(e.error().text().substr(0, prefix.size()), prefix);
  EXPECT_GT(e.error().text().size(), prefix.size());  // the system's own text follows
}

TEST_F(EngineTest, StopTwiceClosesOnce) {
  auto e = start(false);
  ASSERT_TRUE(e);
  (*e)->Stop();
  (*e)->Stop();
  EXPECT_EQ(ctl.state(kH4), HandleState::Closed);
  EXPECT_EQ(ctl.state(kH6), HandleState::Closed);
}

// WinDivert's documented order: every handle shut down (its tasks then end and are joined)
// before any is closed, so no task can use a closed handle's value.
TEST_F(EngineTest, StopShutsEveryHandleDownBeforeClosingAny) {
  auto e = start(true);
  ASSERT_TRUE(e);
  (*e)->Stop();
  EXPECT_EQ(ctl.earlyCloses(), 0u);
  EXPECT_EQ(ctl.closedSends(), 0u);
  for (uint32_t h : {kH4, kH6, kHDNS}) EXPECT_EQ(ctl.state(h), HandleState::Closed) << h;
}

TEST_F(EngineTest, InjectAfterStopSendsNothing) {
  auto e = start(false);
  ASSERT_TRUE(e);
  // A translation, so that the reply would be injected.
  ASSERT_TRUE(ctl.push(kH4, testpkt::udp(Flow{kGameIP, 50000, kRemote, 3074}, 40), outboundOn(7, 2)));
  ASSERT_TRUE(tun.next());
  (*e)->Stop();
  auto reply = testpkt::udp(Flow{kRemote, 3074, kTunIP, 50000}, 24);
  (*e)->Inject(reply);  // the tunnel's receive task, late
  EXPECT_EQ(ctl.closedSends(), 0u);
}

// A capture handle whose receives fail while it stays open: each task tries again 1 ms later (on
// the engine's clock, not in a spin), carries on once the driver recovers, and still stops.
TEST_F(EngineTest, FailingReceivesAreRetriedEveryMillisecondUntilStop) {
  auto e = start(false);
  ASSERT_TRUE(e);
  ASSERT_TRUE(ctl.waitReceivers(kH4, 3));
  // The cleanup task's ticker is the one sleeper of an idle engine; counted before it waits, the
  // wait below would pass with one task still short of its back-off.
  ASSERT_TRUE(clk.waitForSleepers(1));
  const size_t idle = clk.sleepers();
  const uint64_t before = ctl.recvCalls(kH4);  // the three tasks' blocked receives
  ASSERT_TRUE(ctl.failRecv(kH4, 31));           // ERROR_GEN_FAILURE
  ASSERT_TRUE(clk.waitForSleepers(idle + 3)) << "each task waits out its back-off";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ctl.recvCalls(kH4), before) << "no retry before the clock moved";
  clk.advance(1ms);
  for (int i = 0; i < 2000 && ctl.recvCalls(kH4) < before + 3; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ctl.recvCalls(kH4), before + 3) << "one retry per task and millisecond";

  ASSERT_TRUE(ctl.failRecv(kH4, 0));
  clk.advance(1ms);
  ASSERT_TRUE(ctl.waitReceivers(kH4, 3));
  ASSERT_TRUE(ctl.push(kH4, testpkt::udp(Flow{kGameIP, 50000, kRemote, 3074}, 40), outboundOn(7, 2)));
  EXPECT_TRUE(tun.next()) << "the capture carried on";

  ASSERT_TRUE(ctl.failRecv(kH4, 31));
  (*e)->Stop();  // returns although the receives keep failing
  EXPECT_EQ(ctl.state(kH4), HandleState::Closed);
}

// The cleanup task runs every 60 s, the first time 60 s after the start. Translations idle for
// more than 1800 s show each run: made before the engine starts, they come due at chosen times.
TEST_F(EngineTest, CleanupRunsEvery60sFirstAMinuteAfterTheStart) {
  owners[50001] = owners[50002] = owners[50003] = "game.exe";
  auto translate = [&](uint16_t port) {
    auto b = testpkt::udp(Flow{kGameIP, port, kRemote, 3074}, 10);
    ASSERT_TRUE(router->Outbound(b, 7, 2).tunnel);
  };
  auto translated = [&](uint16_t port) {  // a reply finds its translation (and renews it)
    auto reply = testpkt::udp(Flow{kRemote, 3074, kTunIP, port}, 10);
    return router->Inbound(reply).ok;
  };
  // Idle for more than 1800 s after start + 30 s, + 59 s and + 119 s respectively.
  translate(50001);
  clk.advance(30s);
  translate(50002);
  clk.advance(60s);
  translate(50003);
  clk.advance(1681s);
  auto e = start(false);
  ASSERT_TRUE(e);

  auto step = [&](std::chrono::seconds d) {
    ASSERT_TRUE(clk.waitForSleepers(1));
    clk.advance(d);
  };
  // Waits (real time, bounded) until the runs due so far have left `n` translations.
  auto left = [&](size_t n) {
    for (int i = 0; i < 2000 && router->TranslationCount() != n; i++) std::this_thread::sleep_for(5ms);
    return router->TranslationCount();
  };
  step(45s);
  std::this_thread::sleep_for(50ms);  // a run due now would have removed the first by then
  EXPECT_EQ(router->TranslationCount(), 3u) << "no run before 45 s";
  EXPECT_TRUE(translated(50001));  // renewed: it stays from here on
  step(15s);  // start + 60 s
  EXPECT_EQ(left(2), 2u) << "the run at 60 s removed the second";
  step(59s);  // start + 119 s
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(router->TranslationCount(), 2u) << "no run between 60 s and 120 s";
  step(1s);  // start + 120 s
  EXPECT_EQ(left(1), 1u) << "the next run, at 120 s, removed the third";
  EXPECT_TRUE(translated(50001));
  EXPECT_FALSE(translated(50002));
  EXPECT_FALSE(translated(50003));
}

}  // namespace
}  // namespace orvik::route
