#include "wg/handshake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "base/hex.h"
#include "wg/blake2s.h"
#include "wg/crypto.h"
#include "wg/errors.h"
#include "wg/tai64n.h"

namespace orvik::wg {
namespace {

constexpr uint8_t mac1Label[8] = {'m', 'a', 'c', '1', '-', '-', '-', '-'};

uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
Key hashKey(std::initializer_list<std::span<const uint8_t>> parts) { return Key(Blake2s256(parts)); }

// The server's side of IKpsk2, written out step by step from the same primitives, so that the
// initiator's code is checked against an independent sequence of the protocol's operations.
struct Responder {
  Key staticPriv;
  PublicKey staticPub;
  Key psk;

  // State after reading an initiation.
  Key c, h;
  PublicKey initiatorEph{}, initiatorStatic{};
  Timestamp ts{};
  uint32_t initiatorIndex = 0;
  // Transport keys: the responder receives with the first KDF2 output and sends with the second.
  Key recv, send;

  Responder() {
    staticPriv = *generatePrivateKey();
    staticPub = *publicKey(staticPriv);
  }

  bool consumeInit(std::span<const uint8_t, messageInitiationSize> msg) {
    Mac mac1 = mac16(Blake2s256({mac1Label, staticPub}), msg.first(116));
    if (std::memcmp(mac1.data(), msg.data() + 116, 16) != 0) return false;
    initiatorIndex = get32(msg.data() + 4);
    c = Key(initialChainKey());
    h = hashKey({initialHash(), staticPub});
    std::memcpy(initiatorEph.data(), msg.data() + 8, 32);
    c = kdf(c.bytes(), initiatorEph, 1).out[0];
    h = hashKey({h.bytes(), initiatorEph});
    kdfOut k = kdf(c.bytes(), dh(staticPriv, initiatorEph)->bytes(), 2);  // es
    c = k.out[0];
    auto st = aeadOpen(0, msg.subspan(40, 48), h.bytes(), k.out[1]);  // s
    if (!st) return false;
    std::memcpy(initiatorStatic.data(), st->data(), 32);
    h = hashKey({h.bytes(), msg.subspan(40, 48)});
    k = kdf(c.bytes(), dh(staticPriv, initiatorStatic)->bytes(), 2);  // ss
    c = k.out[0];
    auto t = aeadOpen(0, msg.subspan(88, 28), h.bytes(), k.out[1]);
    if (!t) return false;
    std::memcpy(ts.data(), t->data(), 12);
    h = hashKey({h.bytes(), msg.subspan(88, 28)});
    return true;
  }

  struct Options {
    uint32_t sender = 0x11223344;
    std::optional<uint32_t> receiver;  // default: the initiator's index
    std::optional<PublicKey> ephemeralPub;  // a chosen (e.g. low-order) e_r instead of a real one
    bool reservedNonZero = false;
    bool mac2Garbage = false;
  };

  std::array<uint8_t, messageResponseSize> respond(const Options& o) {
    std::array<uint8_t, messageResponseSize> msg{};
    msg[0] = 2;
    if (o.reservedNonZero) msg[1] = 0xaa, msg[2] = 0xbb, msg[3] = 0xcc;
    put32(msg.data() + 4, o.sender);
    put32(msg.data() + 8, o.receiver.value_or(initiatorIndex));
    Key e = *generatePrivateKey();
    PublicKey ePub = o.ephemeralPub.value_or(*publicKey(e));
    std::memcpy(msg.data() + 12, ePub.data(), 32);
    Key cc = c, hh = h;
    cc = kdf(cc.bytes(), ePub, 1).out[0];  // e
    hh = hashKey({hh.bytes(), ePub});
    if (!o.ephemeralPub) {
      cc = kdf(cc.bytes(), dh(e, initiatorEph)->bytes(), 1).out[0];     // ee
      cc = kdf(cc.bytes(), dh(e, initiatorStatic)->bytes(), 1).out[0];  // se
    }
    kdfOut k = kdf(cc.bytes(), psk.bytes(), 3);  // psk
    cc = k.out[0];
    hh = hashKey({hh.bytes(), k.out[1].bytes()});
    EXPECT_TRUE(aeadSeal(0, {}, hh.bytes(), k.out[2], std::span(msg).subspan(44, 16)));  // {}
    Mac mac1 = mac16(Blake2s256({mac1Label, initiatorStatic}), std::span(msg).first(60));
    std::memcpy(msg.data() + 60, mac1.data(), 16);
    if (o.mac2Garbage) std::memset(msg.data() + 76, 0x5a, 16);
    kdfOut t = kdf(cc.bytes(), {}, 2);
    recv = t.out[0];
    send = t.out[1];
    return msg;
  }
};

class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ourPriv = *generatePrivateKey();
    ourPub = *publicKey(ourPriv);
  }

  initiation init() {
    auto r = createInit(ourPriv, server.staticPub, clock);
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_TRUE(server.consumeInit(r->msg));
    return *r;
  }

  ManualClock clock;
  Responder server;
  Key ourPriv;
  PublicKey ourPub{};
};

TEST_F(HandshakeTest, InitiationLayout) {
  initiation in = init();
  const auto& m = in.msg;
  EXPECT_EQ(m[0], 1);
  EXPECT_EQ(m[1] | m[2] | m[3], 0);  // reserved
  EXPECT_EQ(get32(&m[4]), in.hs.localIndex);
  EXPECT_EQ(toHex(std::span(m).subspan(8, 32)), toHex(*publicKey(in.hs.eph)));
  EXPECT_EQ(toHex(std::span(m).subspan(132, 16)), std::string(32, '0'));  // mac2
  EXPECT_EQ(toHex(server.initiatorStatic), toHex(ourPub));
  EXPECT_EQ(in.hs.sentAt, clock.now());
  // The handshake state is the responder's after reading it.
  EXPECT_TRUE(in.hs.ck == server.c);
  EXPECT_TRUE(in.hs.h == server.h);
}

TEST_F(HandshakeTest, RetransmissionsAreFreshInitiations) {
  initiation a = init();
  Timestamp tsA = server.ts;
  initiation b = init();
  Timestamp tsB = server.ts;
  EXPECT_NE(a.hs.localIndex, b.hs.localIndex);
  EXPECT_NE(toHex(std::span(a.msg).subspan(8, 32)), toHex(std::span(b.msg).subspan(8, 32)));
  // TAI64N: seconds then nanoseconds, big-endian; the chosen times are at least 20 ms apart.
  auto decode = [](const Timestamp& t) {
    uint64_t s = 0;
    uint32_t ns = 0;
    for (int i = 0; i < 8; i++) s = s << 8 | t[i];
    for (int i = 8; i < 12; i++) ns = ns << 8 | t[i];
    return std::chrono::seconds(s - 0x400000000000000AULL) + std::chrono::nanoseconds(ns);
  };
  // Truncation of the nanoseconds can take off up to 2^24 ns of the 20 ms.
  EXPECT_GE(decode(tsB) - decode(tsA), std::chrono::nanoseconds(20'000'000 - (1 << 24)));
  EXPECT_GT(toHex(tsB), toHex(tsA));
}

TEST_F(HandshakeTest, RoundTripGivesMatchingTransportKeys) {
  for (bool withPsk : {false, true}) {
    if (withPsk) randomBytes(server.psk.bytes());
    initiation in = init();
    auto resp = server.respond({.reservedNonZero = withPsk, .mac2Garbage = withPsk});
    clock.advance(30ms);
    auto kp = consumeResponse(in.hs, ourPriv, resp, ourPub, server.psk, clock);
    ASSERT_TRUE(kp) << kp.error().text();
    EXPECT_EQ(kp->localIndex, in.hs.localIndex);
    EXPECT_EQ(kp->remoteIndex, 0x11223344u);
    EXPECT_EQ(kp->sendCounter, 0u);
    EXPECT_EQ(kp->created, clock.now());
    EXPECT_TRUE(kp->send == server.recv);
    EXPECT_TRUE(kp->recv == server.send);
    EXPECT_FALSE(kp->send == kp->recv);

    // Transport both ways.
    std::vector<uint8_t> packet = {0x45, 0, 0, 20};
    auto up = aeadSeal(0, packet, {}, kp->send);
    ASSERT_TRUE(up);
    EXPECT_TRUE(aeadOpen(0, *up, {}, server.recv));
    auto down = aeadSeal(0, packet, {}, server.send);
    ASSERT_TRUE(down);
    EXPECT_TRUE(aeadOpen(0, *down, {}, kp->recv));
    EXPECT_FALSE(aeadOpen(0, *down, {}, kp->send));  // swapped keys break transport
  }
}

TEST_F(HandshakeTest, RefusesBadResponses) {
  initiation in = init();
  auto good = server.respond({});
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
  };
  std::vector<Case> cases;
  cases.push_back({"91 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1)});
  auto longer = std::vector<uint8_t>(good.begin(), good.end());
  longer.push_back(0);
  cases.push_back({"93 bytes", longer});
  auto type4 = std::vector<uint8_t>(good.begin(), good.end());
  type4[0] = 4;
  cases.push_back({"type 4", type4});
  auto mac1 = std::vector<uint8_t>(good.begin(), good.end());
  mac1[70] ^= 1;
  cases.push_back({"mac1 flipped", mac1});
  auto tag = std::vector<uint8_t>(good.begin(), good.end());
  tag[50] ^= 1;
  cases.push_back({"empty-payload tag flipped (mac1 redone)", tag});
  {
    Mac m = mac16(Blake2s256({mac1Label, ourPub}), std::span(cases.back().msg).first(60));
    std::memcpy(cases.back().msg.data() + 60, m.data(), 16);
  }
  auto foreign = server.respond({.receiver = in.hs.localIndex + 1});
  cases.push_back({"receiver index not ours", std::vector<uint8_t>(foreign.begin(), foreign.end())});
  cases.push_back({"empty", {}});

  for (const auto& c : cases) {
    auto kp = consumeResponse(in.hs, ourPriv, c.msg, ourPub, server.psk, clock);
    ASSERT_FALSE(kp) << c.name;
    EXPECT_TRUE(kp.error().is(errs::BadHandshakeResponse)) << c.name << ": " << kp.error().text();
  }
  // Nothing above changed the handshake: a valid response to it is still accepted.
  auto fresh = server.respond({});
  EXPECT_TRUE(consumeResponse(in.hs, ourPriv, fresh, ourPub, server.psk, clock));
}

TEST_F(HandshakeTest, WrongPresharedKeyFails) {
  randomBytes(server.psk.bytes());
  initiation in = init();
  auto resp = server.respond({});
  Key other;  // all zero: a configuration without a preshared key
  auto kp = consumeResponse(in.hs, ourPriv, resp, ourPub, other, clock);
  ASSERT_FALSE(kp);
  EXPECT_TRUE(kp.error().is(errs::BadHandshakeResponse));
}

TEST_F(HandshakeTest, ResponseToEarlierInitiationFails) {
  initiation first = init();
  auto resp = server.respond({});
  initiation second = init();
  auto kp = consumeResponse(second.hs, ourPriv, resp, ourPub, server.psk, clock);
  ASSERT_FALSE(kp);
  EXPECT_TRUE(kp.error().is(errs::BadHandshakeResponse));
  EXPECT_TRUE(consumeResponse(first.hs, ourPriv, resp, ourPub, server.psk, clock));
}

TEST_F(HandshakeTest, LowOrderKeysFailKeyAgreement) {
  // A response whose e_r is the all-zero point: mac1 passes, ee fails.
  initiation in = init();
  auto resp = server.respond({.ephemeralPub = PublicKey{}});
  auto kp = consumeResponse(in.hs, ourPriv, resp, ourPub, server.psk, clock);
  ASSERT_FALSE(kp);
  EXPECT_TRUE(kp.error().is(errs::ZeroSharedSecret)) << kp.error().text();

  // A server static key of low order: es fails while building.
  auto r = createInit(ourPriv, PublicKey{}, clock);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errs::ZeroSharedSecret));
}

}  // namespace
}  // namespace orvik::wg
