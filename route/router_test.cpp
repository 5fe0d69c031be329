#include "route/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "route/constants.h"
#include "route/test_packets.h"

namespace orvik::route {
namespace {

using testpkt::checksumsValid;
using testpkt::Flow;

const Addr4 kTun = {10, 66, 66, 2};
const Addr4 kLan = {192, 168, 1, 5};
const Addr4 kGameServer = {203, 0, 113, 7};
const Addr4 kRelay = {198, 51, 100, 9};
constexpr uint16_t kRelayPort = 51820;

// Answers like the owner lookup: port → program, and records what it was asked.
class FakeOwner {
 public:
  void set(uint8_t proto, uint16_t port, bool v6, std::string name) {
    std::lock_guard lk(mu_);
    names_[{proto, port, v6}] = std::move(name);
  }
  std::string operator()(uint8_t proto, uint16_t port, bool v6) {
    std::lock_guard lk(mu_);
    ++calls_;
    auto it = names_.find({proto, port, v6});
    return it == names_.end() ? std::string() : it->second;
  }
  int calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;  // guards names_, calls_
  std::map<std::tuple<uint8_t, uint16_t, bool>, std::string> names_;
  int calls_ = 0;
};

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router = NewRouter(kTun, 1340, [this](uint8_t p, uint16_t port, bool v6) { return owner(p, port, v6); }, clock);
    owner.set(17, 50000, false, "game.exe");
    owner.set(6, 50001, false, "game.exe");
    owner.set(17, 40000, false, "login.exe");
    owner.set(17, 41000, false, "browser.exe");
    router->SetPolicy({{"game.exe", "full"}, {"login.exe", "smart"}}, {"login.game.test"});
  }

  OutboundResult out(std::vector<uint8_t>& b, uint32_t ifIdx = 7, uint32_t sub = 3) {
    return router->Outbound(b, ifIdx, sub);
  }

  ManualClock clock;
  FakeOwner owner;
  std::shared_ptr<Router> router;
};

TEST_F(RouterTest, FullGameRoundTrip) {
  std::vector<uint8_t> b = testpkt::udp({kLan, 50000, kGameServer, 3074}, 72);
  auto r = out(b, 7, 3);
  ASSERT_TRUE(r.tunnel);
  ASSERT_EQ(r.pkt.size(), 100u);
  EXPECT_EQ(r.pkt.data(), b.data());
  auto [p, ok] = parse4(r.pkt);
  ASSERT_TRUE(ok);
  EXPECT_EQ(p.src, kTun);
  EXPECT_EQ(p.sport, 50000);
  EXPECT_EQ(p.dst, kGameServer);
  EXPECT_TRUE(checksumsValid(r.pkt));
  EXPECT_EQ(router->TunPackets.load(), 1u);
  EXPECT_EQ(router->TunBytes.load(), 100u);
  EXPECT_EQ(router->DirectPackets.load(), 0u);
  EXPECT_EQ(router->ActivePrograms(), std::vector<std::string>{"game.exe"});

  std::vector<uint8_t> reply = testpkt::udp({kGameServer, 3074, kTun, 50000}, 20);
  auto in = router->Inbound(reply);
  ASSERT_TRUE(in.ok);
  EXPECT_EQ(in.IfIdx, 7u);
  EXPECT_EQ(in.SubIfIdx, 3u);
  auto [q, qok] = parse4(in.pkt);
  ASSERT_TRUE(qok);
  EXPECT_EQ(q.dst, kLan);
  EXPECT_EQ(q.dport, 50000);
  EXPECT_EQ(q.src, kGameServer);  // the reply's source is not examined or changed
  EXPECT_TRUE(checksumsValid(in.pkt));
}

TEST_F(RouterTest, LocalDestinationPassesWithoutCounting) {
  std::vector<uint8_t> b = testpkt::udp({kLan, 50000, {192, 168, 1, 1}, 53}, 10);
  const std::vector<uint8_t> before = b;
  EXPECT_FALSE(out(b).tunnel);
  EXPECT_EQ(b, before);
  EXPECT_EQ(router->TunPackets.load() + router->DirectPackets.load(), 0u);
  EXPECT_EQ(owner.calls(), 0);
}

TEST_F(RouterTest, UnparsedPacketPassesWithoutCounting) {
  std::vector<uint8_t> b = testpkt::udp({kLan, 50000, kGameServer, 3074}, 10);
  b[9] = 1;  // ICMP
  EXPECT_FALSE(out(b).tunnel);
  EXPECT_EQ(router->TunPackets.load() + router->DirectPackets.load(), 0u);
}

struct DecisionCase {
  std::string name;
  bool systemWide;
  uint8_t proto;
  uint16_t sport;
  Addr4 dst;
  uint16_t dport;
  bool tunnel;
  std::string active;  // the program ActivePrograms lists afterwards, if any
};

TEST_F(RouterTest, Decisions) {
  const DecisionCase cases[] = {
      {"full game", false, 17, 50000, kGameServer, 3074, true, "game.exe"},
      {"full game over TCP", false, 6, 50001, kGameServer, 443, true, "game.exe"},
      {"program without a mode", false, 17, 41000, kGameServer, 443, false, ""},
      {"owner unknown", false, 17, 42000, kGameServer, 443, false, ""},
      {"smart game, unlearned address", false, 17, 40000, kGameServer, 443, false, ""},
      {"system-wide, owner unknown", true, 17, 42000, kGameServer, 443, true, "system"},
      {"system-wide, program without a mode", true, 17, 41000, kGameServer, 443, true, "system"},
      {"system-wide, UDP to the relay endpoint, owner unknown", true, 17, 42000, kRelay, kRelayPort, false, ""},
      {"system-wide, UDP to the relay endpoint, full game", true, 17, 50000, kRelay, kRelayPort, true, "game.exe"},
      {"system-wide, TCP to the relay address", true, 6, 42000, kRelay, kRelayPort, true, "system"},
      {"system-wide, UDP to another relay port", true, 17, 42000, kRelay, 53, true, "system"},
  };
  for (const auto& c : cases) {
    SetUp();
    router->SetSystemWide(c.systemWide, kRelayPort, kRelay);
    const Flow f{kLan, c.sport, c.dst, c.dport};
    std::vector<uint8_t> b = c.proto == 6 ? testpkt::tcp(f, 0x10) : testpkt::udp(f, 30);
    const std::vector<uint8_t> before = b;
    EXPECT_EQ(out(b).tunnel, c.tunnel) << c.name;
    EXPECT_EQ(router->TunPackets.load(), c.tunnel ? 1u : 0u) << c.name;
    EXPECT_EQ(router->DirectPackets.load(), c.tunnel ? 0u : 1u) << c.name;
    if (!c.tunnel) {
      EXPECT_EQ(b, before) << c.name;
    }
    const auto active = router->ActivePrograms();
    EXPECT_EQ(active, c.active.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.active}) << c.name;
  }
}

// A connection that moved to another relay skips both relays' endpoints: neither tunnel's own
// datagrams go into the other one.
TEST_F(RouterTest, SystemWideSkipsEveryServerOfTheConnection) {
  const Addr4 second = {198, 51, 100, 10};
  router->SetSystemWide(true, kRelayPort, kRelay);
  router->SetSystemWide(true, kRelayPort, second);
  owner.set(17, 41001, false, "");
  for (const Addr4& dst : {kRelay, second}) {
    std::vector<uint8_t> b = testpkt::udp({kLan, 41001, dst, kRelayPort}, 30);
    EXPECT_FALSE(out(b).tunnel);
  }
  std::vector<uint8_t> b = testpkt::udp({kLan, 41001, second, 443}, 30);
  EXPECT_TRUE(out(b).tunnel) << "only the server's own port is skipped";
}

// The kill switch: while the link is down a tunnel-bound packet is dropped (hold) or leaves
// unchanged on the direct path; packets the policy leaves direct are not affected, and nothing
// is translated either way.
TEST_F(RouterTest, LinkDownHoldsOrLetsGoTunnelBoundPackets) {
  struct {
    const char* name;
    bool hold, down;
    uint16_t sport;
    bool tunnel, drop;
    uint64_t direct, held;
  } cases[] = {
      {"link up, hold on", true, false, 50000, true, false, 0, 0},
      {"link up, hold off", false, false, 50000, true, false, 0, 0},
      {"link down, hold on", true, true, 50000, false, true, 0, 1},
      {"link down, hold off", false, true, 50000, false, false, 1, 0},
      {"link down, hold on, a program without a mode", true, true, 41000, false, false, 1, 0},
  };
  for (const auto& c : cases) {
    SetUp();
    router->SetHoldWhenDown(c.hold);
    router->SetLinkDown(c.down);
    std::vector<uint8_t> b = testpkt::udp({kLan, c.sport, kGameServer, 3074}, 30);
    const std::vector<uint8_t> before = b;
    auto r = out(b);
    EXPECT_EQ(r.tunnel, c.tunnel) << c.name;
    EXPECT_EQ(r.drop, c.drop) << c.name;
    EXPECT_EQ(router->DirectPackets.load(), c.direct) << c.name;
    EXPECT_EQ(router->HeldPackets.load(), c.held) << c.name;
    if (!c.tunnel) {
      EXPECT_EQ(b, before) << c.name;
      EXPECT_EQ(router->TranslationCount(), 0u) << c.name;
    }
  }
  // Back up: the same flow is tunnelled again.
  router->SetLinkDown(false);
  std::vector<uint8_t> b = testpkt::udp({kLan, 50000, kGameServer, 3074}, 30);
  EXPECT_TRUE(out(b).tunnel);
}

TEST_F(RouterTest, SmartGameTunnelsOnlyLearnedLoginAddresses) {
  std::vector<uint8_t> b = testpkt::udp({kLan, 40000, kGameServer, 443}, 30);
  EXPECT_FALSE(out(b).tunnel);
  EXPECT_EQ(router->DirectPackets.load(), 1u);

  router->LearnDNS(testpkt::dnsReply("eu.login.game.test", {kGameServer}));
  EXPECT_EQ(router->LoginIPCount(), 1u);
  b = testpkt::udp({kLan, 40000, kGameServer, 443}, 30);
  EXPECT_TRUE(out(b).tunnel);
  b = testpkt::udp({kLan, 40000, {203, 0, 113, 8}, 443}, 30);
  EXPECT_FALSE(out(b).tunnel);
}

TEST_F(RouterTest, ExpiredButUncleanedLoginAddressStillCounts) {
  router->LearnDNS(testpkt::dnsReply("login.game.test", {kGameServer}));
  clock.advance(13h);
  EXPECT_EQ(router->LoginIPCount(), 1u);
  std::vector<uint8_t> b = testpkt::udp({kLan, 40000, kGameServer, 443}, 30);
  EXPECT_TRUE(out(b).tunnel);
  router->Cleanup();
  EXPECT_EQ(router->LoginIPCount(), 0u);
  b = testpkt::udp({kLan, 40000, kGameServer, 443}, 30);
  EXPECT_FALSE(out(b).tunnel);
}

// Forged answers with thousands of records: the learned set stays bounded, the oldest go first,
// and a renewed address counts as new.
TEST_F(RouterTest, LearnedLoginAddressesAreCappedOldestFirst) {
  const auto addr = [](int i) { return Addr4{45, 10, uint8_t(i >> 8), uint8_t(i)}; };
  router->LearnDNS(testpkt::dnsReply("login.game.test", {kGameServer}));
  for (int batch = 0; batch < 42; batch++) {
    clock.advance(1s);
    std::vector<Addr4> many;
    for (int i = 0; i < 100; i++) many.push_back(addr(batch * 100 + i));
    router->LearnDNS(testpkt::dnsReply("login.game.test", many));
    if (batch == 20) router->LearnDNS(testpkt::dnsReply("login.game.test", {kGameServer}));  // renewed
  }
  EXPECT_EQ(router->LoginIPCount(), kMaxLoginIPs);
  auto tunnelled = [&](const Addr4& dst) {
    std::vector<uint8_t> b = testpkt::udp({kLan, 40000, dst, 443}, 30);
    return out(b).tunnel;
  };
  EXPECT_FALSE(tunnelled(addr(0))) << "among the oldest: dropped";
  EXPECT_TRUE(tunnelled(addr(4199))) << "the newest stays";
  EXPECT_TRUE(tunnelled(kGameServer)) << "renewed halfway, so not among the oldest";
  clock.advance(13h);
  router->Cleanup();
  EXPECT_EQ(router->LoginIPCount(), 0u);
}

TEST_F(RouterTest, SetPolicyNormalises) {
  router->SetPolicy({{"Login.EXE", "Smart"}, {"GAME.exe", ""}}, {"  .Login.Game.TEST.  ", "   ", "..", ""});
  // "Smart" is not "smart": the program is in full mode.
  std::vector<uint8_t> b = testpkt::udp({kLan, 40000, kGameServer, 443}, 30);
  EXPECT_TRUE(out(b).tunnel);
  b = testpkt::udp({kLan, 50000, kGameServer, 3074}, 30);
  EXPECT_TRUE(out(b).tunnel);
  // The domain was trimmed and lower-cased.
  router->LearnDNS(testpkt::dnsReply("x.login.game.test", {{1, 1, 1, 1}}));
  EXPECT_EQ(router->LoginIPCount(), 1u);
  // Blank domains were dropped: an empty domain would match the root name.
  router->LearnDNS(testpkt::dnsReply("", {{2, 2, 2, 2}}));
  EXPECT_EQ(router->LoginIPCount(), 1u);
}

TEST_F(RouterTest, PolicyChangeKeepsTranslations) {
  std::vector<uint8_t> b = testpkt::udp({kLan, 50000, kGameServer, 3074}, 30);
  ASSERT_TRUE(out(b).tunnel);
  router->SetPolicy({}, {});
  std::vector<uint8_t> reply = testpkt::udp({kGameServer, 3074, kTun, 50000}, 20);
  EXPECT_TRUE(router->Inbound(reply).ok);
  b = testpkt::udp({kLan, 50000, kGameServer, 3074}, 30);
  EXPECT_FALSE(out(b).tunnel);
}

TEST_F(RouterTest, CarriedFlowsContinueThroughTheNewRouter) {
  std::vector<uint8_t> b = testpkt::udp({kLan, 50000, kGameServer, 3074}, 30);
  ASSERT_TRUE(out(b, 7, 3).tunnel);
  router->LearnDNS(testpkt::dnsReply("login.game.test", {{203, 0, 113, 8}}));
  const Addr4 otherTun = {10, 9, 0, 2};
  auto next = NewRouter(otherTun, 1380, [this](uint8_t p, uint16_t port, bool v6) { return owner(p, port, v6); }, clock);
  next->SetPolicy({{"game.exe", "full"}, {"login.exe", "smart"}}, {"login.game.test"});
  next->CarryFlows(*router);

  // The running flow's reply through the new relay reaches the game on its interface.
  std::vector<uint8_t> reply = testpkt::udp({kGameServer, 3074, otherTun, 50000}, 20);
  auto in = next->Inbound(reply);
  ASSERT_TRUE(in.ok);
  EXPECT_EQ(in.IfIdx, 7u);
  EXPECT_EQ(in.SubIfIdx, 3u);
  EXPECT_EQ(parse4(in.pkt).first.dst, kLan);
  // The learned login address still steers the smart program.
  EXPECT_EQ(next->LoginIPCount(), 1u);
  b = testpkt::udp({kLan, 40000, {203, 0, 113, 8}, 443}, 30);
  auto r = next->Outbound(b, 7, 3);
  ASSERT_TRUE(r.tunnel);
  EXPECT_EQ(parse4(r.pkt).first.src, otherTun);
  // The next answer for the carried address renews it, and carried addresses expire.
  clock.advance(1h);
  next->LearnDNS(testpkt::dnsReply("login.game.test", {{203, 0, 113, 8}}));
  EXPECT_EQ(next->LoginIPCount(), 1u);
  clock.advance(12h);
  next->Cleanup();
  EXPECT_EQ(next->LoginIPCount(), 1u) << "renewed an hour in";
  clock.advance(1h);
  next->Cleanup();
  EXPECT_EQ(next->LoginIPCount(), 0u);
}

// A connection moved to a relay that gives another address and MTU keeps its router: the
// running flow continues from the new address, with the new clamp, and a late reply to the old
// address is no longer restored.
TEST_F(RouterTest, SetTunnelKeepsTheFlowsOnTheNewAddress) {
  std::vector<uint8_t> b = testpkt::udp({kLan, 50000, kGameServer, 3074}, 30);
  ASSERT_TRUE(out(b, 7, 3).tunnel);
  const Addr4 otherTun = {10, 9, 0, 3};
  router->SetTunnel(otherTun, 1360);
  std::vector<uint8_t> reply = testpkt::udp({kGameServer, 3074, otherTun, 50000}, 20);
  auto in = router->Inbound(reply);
  ASSERT_TRUE(in.ok);
  EXPECT_EQ(in.IfIdx, 7u);
  EXPECT_EQ(parse4(in.pkt).first.dst, kLan);
  std::vector<uint8_t> late = testpkt::udp({kGameServer, 3074, kTun, 50000}, 20);
  EXPECT_FALSE(router->Inbound(late).ok);
  const std::vector<uint8_t> mss1460 = {2, 4, 0x05, 0xb4};
  std::vector<uint8_t> syn = testpkt::tcp({kLan, 50001, kGameServer, 443}, 0x02, mss1460);
  auto r = out(syn);
  ASSERT_TRUE(r.tunnel);
  EXPECT_EQ(parse4(r.pkt).first.src, otherTun);
  EXPECT_EQ(testpkt::get16(syn, 42), 1320);
  EXPECT_TRUE(checksumsValid(syn));
}

// Each server's new flows take its path; a young flow moves once, an older one keeps its
// session; replies are restored only through the session their flow took.
TEST_F(RouterTest, PathPerServerAndTranslationsPerSession) {
  const Addr4 second = {10, 9, 0, 3}, x = {203, 0, 113, 20}, y = {203, 0, 113, 21}, z = {203, 0, 113, 22};
  auto send = [&](uint16_t port, const Addr4& dst) {
    std::vector<uint8_t> b = testpkt::udp({kLan, port, dst, 3074}, 30);
    auto r = out(b);
    struct sent {
      bool tunnel;
      Addr4 src;
      uint8_t path;
    };
    return sent{r.tunnel, parse4(r.pkt).first.src, r.tunnel ? router->PathOf(r.pkt) : uint8_t(0xFF)};
  };
  for (uint16_t port : {50000, 50002, 50003, 50004, 50005}) owner.set(17, port, false, "game.exe");
  EXPECT_FALSE(router->SetServerPath(kGameServer, 1)) << "no session 1 yet";
  router->SetPath(1, second, 1360);
  ASSERT_TRUE(router->SetServerPath(kGameServer, 1));
  auto s = send(50000, kGameServer);
  EXPECT_EQ(s.src, second);
  EXPECT_EQ(s.path, 1);
  EXPECT_EQ(router->ServerPath(kGameServer), 1);
  std::vector<uint8_t> reply = testpkt::udp({kGameServer, 3074, second, 50000}, 20);
  EXPECT_FALSE(router->Inbound(reply, 0).ok) << "through another session";
  reply = testpkt::udp({kGameServer, 3074, second, 50000}, 20);
  EXPECT_TRUE(router->Inbound(reply, 1).ok);

  // A flow 10 s old moves once, and stays moved.
  EXPECT_EQ(send(50002, x).path, 0);
  clock.advance(10s);
  ASSERT_TRUE(router->SetServerPath(x, 1));
  EXPECT_EQ(send(50002, x).src, second);
  ASSERT_TRUE(router->SetServerPath(x, 0));
  EXPECT_EQ(send(50002, x).path, 1) << "a flow moves at most once";
  EXPECT_EQ(send(50003, x).path, 0) << "a new flow takes the server's path";

  // A flow older than the settling window keeps its session.
  EXPECT_EQ(send(50004, y).path, 0);
  clock.advance(16s);
  ASSERT_TRUE(router->SetServerPath(y, 1));
  EXPECT_EQ(send(50004, y).path, 0);

  // Direct takes the server's new flows only.
  ASSERT_TRUE(router->SetServerPath(z, kPathDirect));
  EXPECT_FALSE(send(50005, z).tunnel);
  EXPECT_TRUE(send(50004, z).tunnel) << "a running flow keeps its session";

  // Session 1 is lost: its flows and servers go to the primary at once.
  router->MovePath(1, 0);
  s = send(50000, kGameServer);
  EXPECT_EQ(s.src, kTun);
  EXPECT_EQ(s.path, 0);
  EXPECT_EQ(router->ServerPath(kGameServer), 0);
  reply = testpkt::udp({kGameServer, 3074, kTun, 50000}, 20);
  EXPECT_TRUE(router->Inbound(reply, 0).ok);

  // Session 1 becomes the connected one: a server with no path of its own follows it.
  router->SetPrimary(1);
  owner.set(17, 50006, false, "game.exe");
  EXPECT_EQ(send(50006, {203, 0, 113, 23}).path, 1);
}

TEST_F(RouterTest, InboundRefusals) {
  std::vector<uint8_t> b = testpkt::udp({kLan, 50000, kGameServer, 3074}, 30);
  ASSERT_TRUE(out(b).tunnel);
  const struct {
    std::string name;
    std::vector<uint8_t> pkt;
  } cases[] = {
      {"other port", testpkt::udp({kGameServer, 3074, kTun, 50002}, 20)},
      {"other protocol, same port", testpkt::tcp({kGameServer, 3074, kTun, 50000}, 0x10)},
      {"other destination", testpkt::udp({kGameServer, 3074, {10, 66, 66, 3}, 50000}, 20)},
      {"not parsed", std::vector<uint8_t>(19, 0x45)},
  };
  for (auto c : cases) {
    const std::vector<uint8_t> before = c.pkt;
    EXPECT_FALSE(router->Inbound(c.pkt).ok) << c.name;
    EXPECT_EQ(c.pkt, before) << c.name;
  }
}

TEST_F(RouterTest, LatestOutboundPacketSetsTheEntry) {
  std::vector<uint8_t> b = testpkt::udp({kLan, 50000, kGameServer, 3074}, 30);
  ASSERT_TRUE(out(b, 7, 3).tunnel);
  b = testpkt::udp({{192, 168, 1, 6}, 50000, kGameServer, 3074}, 30);
  ASSERT_TRUE(out(b, 9, 1).tunnel);
  std::vector<uint8_t> reply = testpkt::udp({kGameServer, 3074, kTun, 50000}, 20);
  auto in = router->Inbound(reply);
  ASSERT_TRUE(in.ok);
  EXPECT_EQ(in.IfIdx, 9u);
  EXPECT_EQ(in.SubIfIdx, 1u);
  EXPECT_EQ(parse4(in.pkt).first.dst, (Addr4{192, 168, 1, 6}));
}

TEST_F(RouterTest, ClampsSYNBothWays) {
  const std::vector<uint8_t> mss1460 = {2, 4, 0x05, 0xb4};
  std::vector<uint8_t> syn = testpkt::tcp({kLan, 50001, kGameServer, 443}, 0x02, mss1460);
  ASSERT_TRUE(out(syn).tunnel);
  EXPECT_EQ(testpkt::get16(syn, 42), 1300);
  EXPECT_TRUE(checksumsValid(syn));

  std::vector<uint8_t> synAck = testpkt::tcp({kGameServer, 443, kTun, 50001}, 0x12, mss1460);
  auto in = router->Inbound(synAck);
  ASSERT_TRUE(in.ok);
  EXPECT_EQ(testpkt::get16(synAck, 42), 1300);
  EXPECT_TRUE(checksumsValid(synAck));
}

TEST(NewRouterTest, MSSFromMTU) {
  const struct {
    int mtu;
    uint16_t want;
  } cases[] = {{1420, 1380}, {1340, 1300}, {0, 1300}, {-5, 1300}, {1280, 1240}, {30, 0}, {1 << 20, 0xFFFF}};
  ManualClock clock;
  for (const auto& c : cases) {
    auto r = NewRouter(kTun, c.mtu, [](uint8_t, uint16_t, bool) { return std::string("game.exe"); }, clock);
    r->SetPolicy({{"game.exe", "full"}}, {});
    std::vector<uint8_t> syn = testpkt::tcp({kLan, 50001, kGameServer, 443}, 0x02, {2, 4, 0xff, 0xff});
    ASSERT_TRUE(r->Outbound(syn, 1, 0).tunnel);
    EXPECT_EQ(testpkt::get16(syn, 42), c.want) << c.mtu;
  }
}

TEST_F(RouterTest, CleanupKeepsEntriesUpTo1800Seconds) {
  std::vector<uint8_t> b = testpkt::udp({kLan, 50000, kGameServer, 3074}, 30);
  ASSERT_TRUE(out(b).tunnel);
  std::vector<uint8_t> reply = testpkt::udp({kGameServer, 3074, kTun, 50000}, 20);

  clock.advance(1800s);
  router->Cleanup();
  ASSERT_TRUE(router->Inbound(reply).ok);  // exactly 1800 s stays, and the reply refreshes it

  clock.advance(1801s);
  router->Cleanup();
  reply = testpkt::udp({kGameServer, 3074, kTun, 50000}, 20);
  EXPECT_FALSE(router->Inbound(reply).ok);
}

// Switching a game off takes it off the list at once, not a minute after its last packet.
TEST_F(RouterTest, ActiveProgramsOnlyTheStillRouted) {
  std::vector<uint8_t> b = testpkt::udp({kLan, 50000, kGameServer, 3074}, 30);
  ASSERT_TRUE(out(b).tunnel);
  router->SetSystemWide(true, kRelayPort, kRelay);
  b = testpkt::udp({kLan, 42000, kGameServer, 443}, 30);
  ASSERT_TRUE(out(b).tunnel);  // as "system"
  EXPECT_EQ(router->ActivePrograms().size(), 2u);
  router->SetPolicy({{"login.exe", "smart"}}, {});
  EXPECT_EQ(router->ActivePrograms(), std::vector<std::string>{"system"});
  router->SetSystemWide(false, kRelayPort, kRelay);
  EXPECT_TRUE(router->ActivePrograms().empty());
  router->SetPolicy({{"game.exe", "full"}}, {});
  EXPECT_EQ(router->ActivePrograms(), std::vector<std::string>{"game.exe"}) << "back on within the window";
}

TEST_F(RouterTest, ActiveProgramsWindow) {
  EXPECT_TRUE(router->ActivePrograms().empty());
  std::vector<uint8_t> b = testpkt::udp({kLan, 50000, kGameServer, 3074}, 30);
  ASSERT_TRUE(out(b).tunnel);
  clock.advance(59s);
  EXPECT_EQ(router->ActivePrograms(), std::vector<std::string>{"game.exe"});
  clock.advance(1s);
  EXPECT_TRUE(router->ActivePrograms().empty());
  b = testpkt::udp({kLan, 50000, kGameServer, 3074}, 30);
  ASSERT_TRUE(out(b).tunnel);  // an old entry comes back with its next packet
  EXPECT_EQ(router->ActivePrograms(), std::vector<std::string>{"game.exe"});
}

// An IPv6 packet with TCP or UDP right after the fixed header, from 2001:db8:50::2 to `dst`
// (default 2001:db8:113::7, an Internet address).
std::vector<uint8_t> ipv6(uint8_t next, uint16_t sport, std::vector<uint8_t> dst = {0x20, 0x01, 0x0d, 0xb8, 0, 0x13, 0x01, 0x13, 0, 0, 0, 0, 0, 0, 0, 7}) {
  std::vector<uint8_t> b(48 + 8, 0);
  b[0] = 0x60;  // version 6
  b[5] = 16;    // payload length
  b[6] = next;
  b[7] = 64;  // hop limit
  const uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  std::copy(std::begin(src), std::end(src), b.begin() + 8);
  std::copy(dst.begin(), dst.end(), b.begin() + 24);
  testpkt::put16(b, 40, sport);
  testpkt::put16(b, 42, 443);
  return b;
}

TEST_F(RouterTest, OutboundV6) {
  owner.set(17, 50000, true, "game.exe");
  owner.set(6, 40000, true, "login.exe");
  owner.set(17, 41000, true, "browser.exe");
  std::vector<uint8_t> extHeader = ipv6(17, 50000);
  extHeader[6] = 0;  // hop-by-hop options before UDP
  std::vector<uint8_t> version4 = ipv6(17, 50000);
  version4[0] = 0x40;
  std::vector<uint8_t> short47 = ipv6(17, 50000);
  short47.resize(47);
  const struct {
    std::string name;
    bool systemWide;
    std::vector<uint8_t> pkt;
    bool drop;
  } cases[] = {
      {"full game", false, ipv6(17, 50000), true},
      {"smart game", false, ipv6(6, 40000), true},
      {"program without a mode", false, ipv6(17, 41000), false},
      {"owner unknown", false, ipv6(17, 42000), false},
      {"owner asked with the IPv6 flag", false, ipv6(17, 40000), false},  // login.exe is TCP only
      {"extension header", false, extHeader, false},
      {"47 bytes", false, short47, false},
      {"version 4", false, version4, false},
      {"system-wide, owner unknown", true, ipv6(17, 42000), true},
      {"system-wide, extension header", true, extHeader, false},
      // The local network's own IPv6 keeps working, also for a routed program.
      {"full game to link-local", false, ipv6(17, 50000, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false},
      {"full game to fe80::/10's top", false, ipv6(17, 50000, {0xfe, 0xbf, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false},
      {"full game to fec0:: (not link-local)", false, ipv6(17, 50000, {0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), true},
      {"system-wide to unique-local fd00::1", true, ipv6(17, 42000, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false},
      {"system-wide to fc00::1", true, ipv6(6, 42000, {0xfc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false},
      {"system-wide to multicast ff02::fb", true, ipv6(17, 5353, {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb}), false},
      {"system-wide to ::1", true, ipv6(6, 42000, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false},
      {"system-wide to ::2", true, ipv6(6, 42000, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}), true},
  };
  for (const auto& c : cases) {
    router->SetSystemWide(c.systemWide, kRelayPort, kRelay);
    EXPECT_EQ(router->OutboundV6(c.pkt), c.drop) << c.name;
  }
  EXPECT_EQ(router->TunPackets.load() + router->DirectPackets.load(), 0u);
  EXPECT_TRUE(router->ActivePrograms().empty());
}

// The owner lookup must run with the Router's lock released: here it changes the policy from
// another task meanwhile, which would wait forever behind a held lock.
TEST_F(RouterTest, OwnerRunsWithoutTheLock) {
  std::shared_ptr<Router> r;
  bool writerFinished = false;
  r = NewRouter(kTun, 1340, [&](uint8_t, uint16_t, bool) {
    auto done = std::async(std::launch::async, [&] { r->SetSystemWide(false, 0, {}); });
    writerFinished = done.wait_for(30s) == std::future_status::ready;
    return std::string("game.exe");
  }, clock);
  r->SetPolicy({{"game.exe", "full"}}, {});
  std::vector<uint8_t> b = testpkt::udp({kLan, 50000, kGameServer, 3074}, 30);
  EXPECT_TRUE(r->Outbound(b, 1, 0).tunnel);
  EXPECT_TRUE(writerFinished);
  writerFinished = false;
  EXPECT_TRUE(r->OutboundV6(ipv6(17, 50000)));
  EXPECT_TRUE(writerFinished);
}

// The owner lookup hears which packet asks: its source as the local address, its destination
// and destination port as the remote end.
TEST_F(RouterTest, OwnerLookupHearsTheAskingPacketsAddresses) {
  class flowLookup final : public OwnerLookup {
   public:
    OwnerAnswer Owner(uint8_t, uint16_t, bool) override { return OwnerAnswer::Known("other.exe"); }
    OwnerAnswer OwnerOfFlow(uint8_t proto, uint16_t port, bool v6, const OwnerFlow& f) override {
      asked.push_back({proto, port, v6, f});
      return Owner(proto, port, v6);
    }
    void SetListener(std::function<void()>) override {}
    struct question {
      uint8_t proto;
      uint16_t port;
      bool v6;
      OwnerFlow flow;
    };
    std::vector<question> asked;
  };
  auto lookup = std::make_shared<flowLookup>();
  auto r = NewRouter(kTun, 1340, OwnerFunc(lookup), clock);
  std::vector<uint8_t> b = testpkt::udp({kLan, 50000, kGameServer, 3074}, 30);
  r->Outbound(b, 1, 0);
  r->OutboundV6(ipv6(6, 40000));
  ASSERT_EQ(lookup->asked.size(), 2u);
  const auto& q4 = lookup->asked[0];
  EXPECT_EQ(std::tuple(q4.proto, q4.port, q4.v6, q4.flow.remotePort), std::tuple(uint8_t(17), uint16_t(50000), false, uint16_t(3074)));
  EXPECT_TRUE(std::equal(kLan.begin(), kLan.end(), q4.flow.local.begin()));
  EXPECT_TRUE(std::equal(kGameServer.begin(), kGameServer.end(), q4.flow.remote.begin()));
  const auto& q6 = lookup->asked[1];
  EXPECT_EQ(std::tuple(q6.proto, q6.port, q6.v6, q6.flow.remotePort), std::tuple(uint8_t(6), uint16_t(40000), true, uint16_t(443)));
  const std::array<uint8_t, 16> src6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const std::array<uint8_t, 16> dst6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0x13, 0x01, 0x13, 0, 0, 0, 0, 0, 0, 0, 7};
  EXPECT_EQ(q6.flow.local, src6);
  EXPECT_EQ(q6.flow.remote, dst6);
}

}  // namespace
}  // namespace orvik::route
