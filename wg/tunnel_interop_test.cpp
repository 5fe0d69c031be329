// The tunnel and the probe against wireguard-go as a real server (Linux, root).
#ifndef _WIN32

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "base/testing/testing.h"
#include "wg/config.h"
#include "wg/errors.h"
#include "wg/handshake.h"
#include "wg/probe.h"
#include "wg/testing/build_time_clock.h"
#include "wg/testing/responder.h"
#include "wg/testing/wg_server.h"
#include "wg/tunnel.h"
#include "wg/tunnel_test_access.h"

namespace orvik::wg {
namespace {

using namespace std::chrono_literals;
using testing::WgServer;
using testing::WgServerOptions;

bool haveWireguardGo() {
  for (const char* d : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/bin"})
    if (std::filesystem::exists(std::string(d) + "/wireguard-go")) return true;
  return false;
}

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

class WgInteropTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!orvik::testing::isRoot()) GTEST_SKIP() << "needs root: network namespaces and wireguard-go";
    if (!haveWireguardGo()) GTEST_SKIP() << "needs wireguard-go";
  }
  void TearDown() override {
    if (tun_) tun_->Close();
    tun_.reset();
    server_.reset();
  }

  void startServer(bool psk, bool oneCpu = false) {
    auto s = WgServer::start(WgServerOptions{.withPsk = psk, .oneCpu = oneCpu});
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
  }
  Config config(std::chrono::seconds keepalive = 25s) {
    auto c = ParseConfig(server_->clientConfig(keepalive));
    EXPECT_TRUE(c) << c.error().text();
    return *c;
  }
  void newTunnel(const Config& cfg, Clock& clock = Clock::real()) {
    auto t = Tunnel::New(
        [this](std::span<uint8_t> p) {
          std::lock_guard lk(mu_);
          received_.push_back(testing::udpPayload(p));
          cv_.notify_all();
        },
        [this](const Error& e) {
          std::lock_guard lk(mu_);
          errors_.push_back(e.text());
        },
        cfg, clock);
    ASSERT_TRUE(t) << t.error().text();
    tun_ = std::move(*t);
    cfg_ = cfg;
  }
  void sendText(std::string_view s) {
    tun_->Send(testing::udpPacket(*cfg_.Address, 4000, server_->tunnelAddr(), server_->echoPort(), bytes(s)));
  }
  // Waits (bounded) until `n` echoes arrived; returns what arrived.
  std::vector<std::string> waitEchoes(size_t n, std::chrono::seconds limit = 5s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return received_.size() >= n; });
    std::vector<std::string> out;
    for (const auto& r : received_) out.push_back(text(r));
    return out;
  }
  template <class Pred>
  bool eventually(Pred p, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (p()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return p();
  }
  // One timer period on a manual clock, then a moment of real time for the network.
  void tick(testing::BuildTimeClock& clock) {
    ASSERT_TRUE(eventually([&] { return clock.tickerWaits() > 0; }));
    uint64_t before = clock.tickerWaits();
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return clock.tickerWaits() > before; }));
    std::this_thread::sleep_for(25ms);
  }

  testing::BuildTimeClock manual_{Clock::Duration::zero()};  // outlives tun_, which may run on it
  std::unique_ptr<WgServer> server_;
  std::unique_ptr<Tunnel> tun_;
  Config cfg_;
  std::mutex mu_;  // guards received_, errors_
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> received_;
  std::vector<std::string> errors_;
};

TEST_P(WgInteropTest, ProbeMeasuresRoundTrip) {
  startServer(GetParam());
  ASSERT_TRUE(server_->countMessages());
  auto rtt = Probe(4s, config());
  ASSERT_TRUE(rtt) << rtt.error().text();
  EXPECT_GT(*rtt, Clock::Duration::zero());
  // Both initiations answered: one dropped as a flood would have cost a 1.5 s retry (and a third).
  EXPECT_LT(*rtt, 500ms);
  auto m = server_->messages();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->initiationsIn, 2u);
  EXPECT_EQ(m->responsesOut, 2u);
}

TEST_P(WgInteropTest, EchoComesBackAndQueuedPacketsKeepTheirOrder) {
  startServer(GetParam());
  newTunnel(config());
  tun_->Start();
  // Sent before any response can have arrived: all wait in the queue.
  const std::vector<std::string> want{"first", "second", "third", "fourth", "fifth"};
  for (const auto& s : want) sendText(s);
  EXPECT_EQ(waitEchoes(want.size()), want);
  EXPECT_TRUE(tun_->Up());
  sendText("after");
  auto got = waitEchoes(want.size() + 1);
  ASSERT_EQ(got.size(), want.size() + 1);
  EXPECT_EQ(got.back(), "after");
  auto st = tun_->Stats();
  EXPECT_GT(st.HandshakeRTT, Clock::Duration::zero());
  EXPECT_GT(st.RxBytes, 0u);
  EXPECT_TRUE(errors_.empty());
}

INSTANTIATE_TEST_SUITE_P(Psk, WgInteropTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithPresharedKey" : "WithoutPresharedKey"; });

class WgServerTest : public WgInteropTest {};

TEST_F(WgServerTest, KeepalivesReachTheServer) {
  startServer(false);
  testing::BuildTimeClock& clock = manual_;
  newTunnel(config(10s), clock);
  tun_->Start();
  ASSERT_TRUE(eventually([&] { return tun_->Up(); }));
  // The first keepalive follows the handshake at once.
  ASSERT_TRUE(eventually([&] { return server_->peerTransfer().has_value() && server_->peerTransfer()->rx > 0; }));
  auto before = *server_->peerTransfer();
  for (int i = 0; i < 10; i++) tick(clock);
  ASSERT_TRUE(eventually([&] { return server_->peerTransfer()->rx > before.rx; })) << "no keepalive arrived";
  auto after = *server_->peerTransfer();
  EXPECT_GE(after.rx - before.rx, messageKeepaliveSize);
}

// Without persistent keepalives, data from the relay that we do not answer is acknowledged by a
// keepalive 10 s on, so that wireguard-go does not start handshakes of its own 15 s on.
TEST_F(WgServerTest, DataFromTheRelayIsAcknowledgedByAKeepalive) {
  startServer(false);
  testing::BuildTimeClock& clock = manual_;
  newTunnel(config(0s), clock);
  tun_->Start();
  ASSERT_TRUE(eventually([&] { return tun_->Up(); }));
  ASSERT_TRUE(eventually([&] { return server_->peerTransfer().has_value() && server_->peerTransfer()->rx > 0; }));
  ASSERT_TRUE(server_->sendToClient(4000, bytes("news")));
  ASSERT_EQ(waitEchoes(1), (std::vector<std::string>{"news"}));
  auto before = *server_->peerTransfer();
  for (int i = 0; i < 9; i++) tick(clock);
  EXPECT_EQ(server_->peerTransfer()->rx, before.rx) << "a keepalive before 10 s";
  tick(clock);
  ASSERT_TRUE(eventually([&] { return server_->peerTransfer()->rx > before.rx; })) << "no keepalive arrived";
  EXPECT_EQ(server_->peerTransfer()->rx - before.rx, messageKeepaliveSize);
}

// The relay cannot be reached while the game goes on sending: what waited for keys more than a
// second is dropped when the handshake finally completes, and only the fresh packets arrive.
TEST_F(WgServerTest, NothingStaleIsDeliveredWhenTheRelayComesBack) {
  startServer(false);
  const std::string port = std::to_string(server_->endpoint().port);
  ASSERT_TRUE(server_->nsRun({"nft", "add table inet orvikcut; add chain inet orvikcut in { type filter hook input "
                              "priority -10; }; add rule inet orvikcut in udp dport " + port + " drop"}));
  testing::BuildTimeClock& clock = manual_;
  newTunnel(config(0s), clock);
  tun_->Start();
  for (int i = 0; i < 20; i++) sendText("stale " + std::to_string(i));
  tick(clock);
  tick(clock);
  ASSERT_TRUE(server_->nsRun({"nft", "delete", "table", "inet", "orvikcut"}));
  tick(clock);
  tick(clock);
  sendText("fresh");
  tick(clock);  // 5 s: the retransmission gets through
  ASSERT_TRUE(eventually([&] { return tun_->Up(); }));
  EXPECT_EQ(waitEchoes(1), (std::vector<std::string>{"fresh"}));
  EXPECT_EQ(waitEchoes(2, 0s).size(), 1u);
  EXPECT_EQ(tun_->Stats().Dropped.Stale, 20u);
}

TEST_F(WgServerTest, WrongPresharedKeyNeverComesUp) {
  startServer(true);
  Key wrong;
  wrong.data()[0] = 7;
  auto cfg = ParseConfig(server_->clientConfigWithPsk(wrong));
  ASSERT_TRUE(cfg) << cfg.error().text();
  auto rtt = Probe(1500ms, *cfg);
  ASSERT_FALSE(rtt);
  EXPECT_TRUE(rtt.error().is(ProbeNoResponse));

  testing::BuildTimeClock& clock = manual_;
  newTunnel(*cfg, clock);
  tun_->Start();
  sendText("never");
  for (int i = 0; i < 12; i++) tick(clock);  // the first initiation and two retransmissions
  EXPECT_FALSE(tun_->Up());
  EXPECT_TRUE(waitEchoes(1, 0s).empty());
}

TEST_F(WgServerTest, HandshakeCompletesThroughLoss) {
  startServer(false);
  ASSERT_TRUE(server_->dropTowardServer(30));
  // Handshakes until two of them needed retransmissions (every 5 s of the manual clock): each
  // comes up all the same.
  int retransmitted = 0;
  for (int round = 0; round < 40 && retransmitted < 2; round++) {
    testing::BuildTimeClock& clock = manual_;
    newTunnel(config(0s), clock);
    tun_->Start();
    int s = 0;
    for (; s < 80 && !tun_->Up(); s++) tick(clock);
    ASSERT_TRUE(tun_->Up()) << "round " << round;
    if (s >= 5) retransmitted++;
    tun_.reset();
  }
  EXPECT_EQ(retransmitted, 2);
  auto dropped = server_->droppedTowardServer();
  ASSERT_TRUE(dropped);
  std::cout << "datagrams dropped toward the server: " << *dropped << "\n";
}

TEST_F(WgServerTest, LoadedServerIsProbedAndConnectedThroughItsCookies) {
  // wireguard-go counts itself under load while 128 or more initiations wait for its handshake
  // worker (one, on one CPU) and for a second after; then it answers an initiation without a
  // valid mac2 by a cookie reply only. One initiation of another key, valid as far as mac1
  // goes, sent 256 times at once four times a second keeps it there, and leaves room in its
  // 1024-entry queue for ours (a steady stream above the worker's rate would fill it, and then
  // our initiations would be lost before any cookie check).
  startServer(false, true);
  auto cfg = config(0s);
  ASSERT_TRUE(server_->countMessages());
  auto stranger = testing::newX25519KeyPair();
  auto load = createInit(stranger.priv, cfg.PeerPublic);
  ASSERT_TRUE(load);
  ASSERT_TRUE(server_->flood(load->msg, 256, 250ms));
  ASSERT_TRUE(eventually([&] { auto m = server_->messages(); return m && m->cookiesAll > 0; }, 10000ms))
      << "the server never came under load";

  auto rtt = Probe(4s, cfg);
  auto probed = server_->messages();
  ASSERT_TRUE(rtt) << rtt.error().text() << "; to us: " << probed->initiationsIn << " initiations in, "
                   << probed->responsesOut << " responses, " << probed->cookiesOut << " cookies; cookies to anyone: "
                   << probed->cookiesAll;
  ASSERT_TRUE(probed);
  EXPECT_GE(probed->cookiesOut, 1u) << "the probe was never sent a cookie";

  testing::BuildTimeClock& clock = manual_;
  newTunnel(cfg, clock);
  tun_->Start();
  for (int s = 0; s < 30 && !tun_->Up(); s++) tick(clock);
  ASSERT_TRUE(tun_->Up());
  sendText("under load");
  EXPECT_EQ(waitEchoes(1), (std::vector<std::string>{"under load"}));
  auto m = server_->messages();
  server_->stopFlood();
  ASSERT_TRUE(m);
  EXPECT_GT(m->cookiesOut, probed->cookiesOut) << "the tunnel was never sent a cookie";
  std::cout << "probe rtt " << std::chrono::duration_cast<std::chrono::microseconds>(*rtt).count()
            << " us; to us: " << m->initiationsIn << " initiations in, " << m->responsesOut << " responses, "
            << m->cookiesOut << " cookies; cookies to anyone: " << m->cookiesAll << "\n";
}

TEST_F(WgServerTest, ReplayedTransportMessageIsDeliveredOnce) {
  startServer(false);
  newTunnel(config());
  tun_->Start();
  sendText("one");
  ASSERT_EQ(waitEchoes(1).size(), 1u);
  ASSERT_TRUE(server_->replayNextData());
  sendText("two");
  ASSERT_TRUE(eventually([&] { return server_->replayed(); })) << "nothing captured to replay";
  // The replay left the server before "three" was even sent; arrival order is kept.
  sendText("three");
  EXPECT_EQ(waitEchoes(3), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(waitEchoes(4, 0s).size(), 3u);
}

TEST_F(WgServerTest, CloseWhileTrafficFlowsEndsBothTasks) {
  startServer(false);
  newTunnel(config());
  tun_->Start();
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (int i = 0; !stop; i++) {
      sendText("flow " + std::to_string(i));
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_GE(waitEchoes(20).size(), 20u);
  auto closed = std::async(std::launch::async, [&] {
    tun_->Close();
    std::this_thread::sleep_for(20ms);  // Send keeps being called on the closed tunnel
    stop = true;
    sender.join();
    tun_.reset();  // joins the receive and timer tasks
  });
  EXPECT_EQ(closed.wait_for(10s), std::future_status::ready) << "tunnel tasks did not end";
  closed.wait();
}

// The address the tunnel's socket sends from is removed while a game's flow runs and another
// route to the relay remains: the first write that fails re-opens the socket, the relay follows
// the new address at its first message, and the flow goes on. What can be lost is what was
// already on its way back to the old address.
TEST_F(WgServerTest, AnAddressChangeThatLeavesAnotherRouteLosesNothing) {
  startServer(false);
  auto spare = server_->addSpareClientAddress();
  ASSERT_TRUE(spare) << spare.error().text();
  newTunnel(config(0s));
  tun_->Start();
  constexpr int kPackets = 400, kRemoveAt = 100;
  for (int i = 0; i < kPackets; i++) {
    if (i == kRemoveAt) {
      ASSERT_TRUE(server_->removeClientAddress());
    }
    sendText("play " + std::to_string(i));
    std::this_thread::sleep_for(5ms);
  }
  auto got = waitEchoes(kPackets, 3s);
  std::set<std::string> back(got.begin(), got.end());
  int lost = 0;
  for (int i = 0; i < kPackets; i++) lost += back.count("play " + std::to_string(i)) == 0;
  std::printf("address change: %d of %d echoes lost\n", lost, kPackets);
  RecordProperty("lost", std::to_string(lost));
  EXPECT_LE(lost, 2) << "the flow stalled until a later look at the network";
  EXPECT_NE(tun_->LocalPort(), 0);
  EXPECT_TRUE(tun_->Up());
}

// wireguard-go starts a handshake itself when it has a packet for us and no keys (here: it
// forgot ours): the tunnel answers it, the packet arrives under the new keys, and what we send
// next goes under them too, without an initiation of ours.
TEST_F(WgServerTest, TheRelaysOwnHandshakeIsAnsweredAndItsPacketArrives) {
  startServer(true);
  newTunnel(config(0s));
  tun_->Start();
  sendText("hello");
  ASSERT_EQ(waitEchoes(1), (std::vector<std::string>{"hello"}));
  ASSERT_TRUE(server_->countMessages());
  ASSERT_TRUE(server_->forgetClient(uint16_t(tun_->LocalPort())));
  ASSERT_TRUE(server_->sendToClient(4000, bytes("from the relay")));
  EXPECT_EQ(waitEchoes(2, 3s), (std::vector<std::string>{"hello", "from the relay"}));
  sendText("and back");
  EXPECT_EQ(waitEchoes(3, 3s).back(), "and back");
  auto m = server_->messages();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->initiationsOut, 1u);
  EXPECT_EQ(m->responsesIn, 1u);
  EXPECT_EQ(m->initiationsIn, 0u) << "the relay's keys needed no handshake of ours";
}

// A flow that nothing comes back for (its packets dropped behind the relay): the relay answers
// the first check, and the flow counts as one-way: no further initiation in the seconds that
// would have cost one every 3 s (wireguard-go's own keepalive 10 s on keeps it quiet after).
TEST_F(WgServerTest, AOneWayFlowCostsOneHandshakeNotOneEveryThreeSeconds) {
  startServer(false);
  ASSERT_TRUE(server_->nsRun({"nft", "add table inet orvikoneway; add chain inet orvikoneway in { type filter hook "
                              "input priority -10; }; add rule inet orvikoneway in udp dport 9 drop"}));
  newTunnel(config(0s));
  tun_->Start();
  ASSERT_TRUE(eventually([&] { return tun_->Up(); }));
  ASSERT_TRUE(server_->countMessages());
  for (int i = 0; i < 60; i++) {  // 6 s, a datagram every 100 ms: checks at 2 and 5 s before
    tun_->Send(testing::udpPacket(*cfg_.Address, 4000, server_->tunnelAddr(), 9, bytes("report")));
    std::this_thread::sleep_for(100ms);
  }
  auto m = server_->messages();
  ASSERT_TRUE(m) << m.error().text();
  std::printf("one-way flow: %llu initiations in 6 s\n", (unsigned long long)m->initiationsIn);
  RecordProperty("initiations", std::to_string(m->initiationsIn));
  EXPECT_LE(m->initiationsIn, 1u);
  EXPECT_TRUE(tun_->Live());
}

// A link far slower than the game fills the socket's send buffer: the packets it cannot take
// are dropped and counted at once, the senders are not held, and the receive task goes on
// delivering (a write under the tunnel's lock that waited for room would hold it up).
TEST_F(WgServerTest, AFullSendBufferDropsAndHoldsNobodyUp) {
  startServer(false);
  newTunnel(config(0s));
  tun_->Start();
  sendText("before");
  ASSERT_EQ(waitEchoes(1), (std::vector<std::string>{"before"}));
  ASSERT_TRUE(server_->throttleTowardServer());
  const std::string filler(1000, 'x');
  auto pkt = testing::udpPacket(*cfg_.Address, 4000, server_->tunnelAddr(), 9, bytes(filler));
  auto flood = std::async(std::launch::async, [&] {
    std::vector<std::span<const uint8_t>> batch(32, std::span<const uint8_t>(pkt));
    for (int i = 0; i < 400; i++) tun_->SendBatch(batch);  // 12800 packets, 13 MB
  });
  ASSERT_EQ(flood.wait_for(20s), std::future_status::ready) << "senders were held up by the full buffer";
  EXPECT_GT(tun_->Stats().Dropped.BufferFull, 0u);
  ASSERT_TRUE(server_->sendToClient(4000, bytes("still delivered")));
  EXPECT_TRUE(eventually([&] {
    auto got = waitEchoes(0, 0s);  // ICMP answers to the filler come back too
    return std::find(got.begin(), got.end(), "still delivered") != got.end();
  }));
  std::printf("full send buffer: %llu of 12800 packets dropped\n",
              (unsigned long long)tun_->Stats().Dropped.BufferFull);
}

// Liveness on the real clock against wireguard-go: a game-like flow (a datagram every 100 ms)
// that the relay answers costs it no extra initiation; once everything toward the relay is
// dropped the loss is reported, and the first answer after the drop ends makes it live again.
// Neither a 3 s outage nor 30 % loss counts as a loss.
TEST_F(WgServerTest, ASilencedRelayIsReportedLostAndAnAnsweringOneNever) {
  startServer(false);
  newTunnel(config(0s));
  std::atomic<int> lost{0};
  std::atomic<int64_t> lostAt{0};
  tun_->OnLost([&](const Error& e) {
    EXPECT_TRUE(e.is(errs::RelayLost));
    lostAt = std::chrono::steady_clock::now().time_since_epoch().count();
    lost++;
  });
  ASSERT_TRUE(server_->countMessages());
  tun_->Start();
  int sent = 0;
  auto play = [&](int datagrams) {
    for (int i = 0; i < datagrams; i++, sent++) {
      sendText("tick " + std::to_string(sent));
      std::this_thread::sleep_for(100ms);
    }
  };
  play(40);
  EXPECT_GE(waitEchoes(size_t(sent) - 1).size(), size_t(sent) - 1);
  auto m = server_->messages();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->initiationsIn, 1u) << "an answered flow needs no checks";
  EXPECT_EQ(lost.load(), 0);
  EXPECT_TRUE(tun_->Live());

  const std::string port = std::to_string(server_->endpoint().port);
  auto cutOff = [&] {
    return server_->nsRun({"nft", "add table inet orvikcut; add chain inet orvikcut in { type filter hook input "
                                  "priority -10; }; add rule inet orvikcut in udp dport " + port + " drop"});
  };
  auto dropped = cutOff();
  ASSERT_TRUE(dropped) << dropped.error().text();
  const auto cut = std::chrono::steady_clock::now();
  for (int i = 0; i < 300 && lost.load() == 0; i++) play(1);
  ASSERT_EQ(lost.load(), 1) << "no loss reported within 30 s of silence";
  auto detected = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lostAt.load())) - cut;
  std::printf("liveness: silence reported after %.2f s\n", std::chrono::duration<double>(detected).count());
  RecordProperty("lost_after_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(detected).count()));
  EXPECT_FALSE(tun_->Live());

  ASSERT_TRUE(server_->nsRun({"nft", "delete", "table", "inet", "orvikcut"}));
  size_t before = waitEchoes(0, 0s).size();
  bool back = false;
  for (int i = 0; i < 100 && !back; i++) {
    play(1);
    back = waitEchoes(before + 1, 0s).size() > before;
  }
  EXPECT_TRUE(back) << "the relay's answers did not come back";
  EXPECT_TRUE(eventually([&] { return tun_->Live(); }));
  EXPECT_EQ(lost.load(), 1);

  // A 3 s total outage: the checks bridge it and nothing is reported.
  ASSERT_TRUE(cutOff());
  play(30);
  ASSERT_TRUE(server_->nsRun({"nft", "delete", "table", "inet", "orvikcut"}));
  play(40);
  EXPECT_EQ(lost.load(), 1) << "a 3 s outage was reported as a lost relay";
  // 30 % of the datagrams toward the relay lost for 6 s: answers keep coming.
  ASSERT_TRUE(server_->dropTowardServer(30));
  play(60);
  ASSERT_TRUE(server_->nsRun({"nft", "delete", "table", "inet", "orvikloss"}));
  EXPECT_EQ(lost.load(), 1) << "30 % loss was reported as a lost relay";
  EXPECT_TRUE(tun_->Live());
}

}  // namespace
}  // namespace orvik::wg

#endif  // _WIN32
