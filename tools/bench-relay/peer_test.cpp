// The relay's session rules, against our own initiator's handshake functions.
#include "tools/bench-relay/peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "wg/crypto.h"
#include "wg/handshake.h"

namespace orvik::benchrelay {
namespace {

using wg::testing::x25519KeyPair;
using wg::testing::newX25519KeyPair;

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The client's side: handshakes with the peer and seals transport messages as the tunnel does.
class PeerTest : public ::testing::Test {
 protected:
  PeerTest() : peer_(server_.priv, client_.pub, wg::Key(), {*parsePrefix4("10.7.0.2/32")}) {}

  wg::keypair handshake() {
    auto init = wg::createInit(client_.priv, server_.pub);
    EXPECT_TRUE(init);
    auto resp = peer_.answer(init->msg);
    EXPECT_TRUE(resp) << resp.error().text();
    auto kp = wg::consumeResponse(init->hs, client_.priv, *resp, client_.pub, wg::Key());
    EXPECT_TRUE(kp) << kp.error().text();
    return *kp;
  }
  // A transport message under kp with counter `c` carrying `plain` (no padding).
  static std::vector<uint8_t> transport(const wg::keypair& kp, uint64_t c, std::span<const uint8_t> plain) {
    std::vector<uint8_t> m(16 + plain.size() + 16);
    m[0] = 4;                                                  // type: transport
    for (int i = 0; i < 4; i++) m[4 + i] = uint8_t(kp.remoteIndex >> (8 * i));  // receiver
    for (int i = 0; i < 8; i++) m[8 + i] = uint8_t(c >> (8 * i));               // counter
    EXPECT_TRUE(wg::aeadSeal(c, plain, {}, kp.send, std::span<uint8_t>(m).subspan(16)));
    return m;
  }
  static std::vector<uint8_t> packetFrom(std::array<uint8_t, 4> src) {
    return wg::testing::udpPacket(src, 4000, {10, 7, 0, 1}, 7, bytes("ping"));
  }
  verdict open(std::vector<uint8_t> m) { return peer_.open(m).v; }

  x25519KeyPair server_ = newX25519KeyPair();
  x25519KeyPair client_ = newX25519KeyPair();
  Peer peer_;
};

TEST_F(PeerTest, SendsOnlyOnceTheInitiatorConfirmed) {
  auto kp = handshake();
  EXPECT_EQ(peer_.sending(), nullptr);
  EXPECT_EQ(open(transport(kp, 0, {})), verdict::keepalive);
  auto s = peer_.sending();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->remoteIndex, kp.localIndex);
}

TEST_F(PeerTest, DeliversThePacketWithoutItsPadding) {
  auto kp = handshake();
  auto pkt = packetFrom({10, 7, 0, 2});
  auto padded = pkt;
  padded.resize((pkt.size() + 15) / 16 * 16, 0);
  auto m = transport(kp, 0, padded);
  opened o = peer_.open(m);
  ASSERT_EQ(o.v, verdict::delivered);
  EXPECT_EQ(std::vector<uint8_t>(o.packet.begin(), o.packet.end()), pkt);
}

TEST_F(PeerTest, NewSessionReplacesTheOldOnItsFirstMessage) {
  auto a = handshake();
  ASSERT_EQ(open(transport(a, 0, {})), verdict::keepalive);
  auto b = handshake();
  // Until b is confirmed, a still sends and receives.
  EXPECT_EQ(peer_.sending()->remoteIndex, a.localIndex);
  EXPECT_EQ(open(transport(a, 1, {})), verdict::keepalive);
  EXPECT_EQ(open(transport(b, 0, {})), verdict::keepalive);
  EXPECT_EQ(peer_.sending()->remoteIndex, b.localIndex);
  // a, now previous, still opens what was in flight under it.
  EXPECT_EQ(open(transport(a, 2, {})), verdict::keepalive);
  auto c = handshake();
  EXPECT_EQ(open(transport(c, 0, {})), verdict::keepalive);
  EXPECT_EQ(open(transport(a, 3, {})), verdict::unknownIndex);
  EXPECT_EQ(open(transport(b, 1, {})), verdict::keepalive);
}

TEST_F(PeerTest, DropsEachFaultForItsReason) {
  auto kp = handshake();
  auto good = transport(kp, 5, packetFrom({10, 7, 0, 2}));
  auto forged = good;
  forged[20] ^= 1;
  auto wrongIndex = transport(kp, 6, {});
  wrongIndex[4] ^= 1;
  const uint8_t v6[40] = {0x60};
  struct {
    const char* name;
    std::vector<uint8_t> msg;
    verdict want;
  } cases[] = {
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 31), verdict::malformed},
      {"forged", forged, verdict::authFailed},
      {"unknown index", wrongIndex, verdict::unknownIndex},
      {"first", good, verdict::delivered},
      {"replayed", good, verdict::replayed},
      {"outside allowed IPs", transport(kp, 7, packetFrom({10, 7, 0, 3})), verdict::sourceNotAllowed},
      {"IPv6", transport(kp, 8, v6), verdict::notIPv4},
      {"older but new", transport(kp, 4, {}), verdict::keepalive},
  };
  for (auto& c : cases) EXPECT_EQ(open(c.msg), c.want) << c.name;
}

TEST_F(PeerTest, RefusesAReplayedInitiation) {
  auto init = wg::createInit(client_.priv, server_.pub);
  ASSERT_TRUE(init);
  ASSERT_TRUE(peer_.answer(init->msg));
  EXPECT_FALSE(peer_.answer(init->msg));
}

TEST_F(PeerTest, SealsWhatTheClientOpens) {
  auto kp = handshake();
  ASSERT_EQ(open(transport(kp, 0, {})), verdict::keepalive);
  auto s = peer_.sending();
  auto pkt = packetFrom({10, 7, 0, 1});
  std::vector<uint8_t> msg(16 + pkt.size() + 16 + 16);
  for (uint64_t want : {0u, 1u}) {
    std::memcpy(msg.data() + 16, pkt.data(), pkt.size());
    size_t n = Peer::seal(*s, msg.data(), pkt.size());
    ASSERT_EQ(n, 16 + (pkt.size() + 15) / 16 * 16 + 16);
    uint64_t counter = 0;
    for (int i = 7; i >= 0; i--) counter = counter << 8 | msg[8 + i];
    EXPECT_EQ(counter, want);
    auto plain = wg::aeadOpen(counter, std::span<const uint8_t>(msg.data() + 16, n - 16), {}, kp.recv);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(std::equal(pkt.begin(), pkt.end(), plain->begin()));
  }
}

TEST(Prefix4Test, ParsesAndContains) {
  auto p = parsePrefix4("10.7.0.0/24");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->contains(0x0a0700fe));
  EXPECT_FALSE(p->contains(0x0a0701fe));
  EXPECT_TRUE(parsePrefix4("0.0.0.0/0")->contains(0xffffffff));
  for (const char* bad : {"10.7.0.2/33", "10.7.0/24", "10.7.0.2/", "x"}) EXPECT_FALSE(parsePrefix4(bad)) << bad;
}

}  // namespace
}  // namespace orvik::benchrelay
