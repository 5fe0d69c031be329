#include "wg/cookie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "wg/errors.h"
#include "wg/handshake.h"
#include "wg/testing/responder.h"

namespace orvik::wg {
namespace {

using namespace std::chrono_literals;

struct cookieFixture {
  testing::x25519KeyPair client = testing::newX25519KeyPair();
  testing::x25519KeyPair server = testing::newX25519KeyPair();
  Cookie cookie{0xc0, 0x0c, 0x1e, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

  initiation init() {
    auto i = createInit(client.priv, server.pub);
    EXPECT_TRUE(i) << i.error().text();
    return std::move(*i);
  }
  static Mac mac1Of(const initiation& i) {
    Mac m;
    std::copy_n(i.msg.begin() + initiationLayout::mac1, macSize, m.begin());
    return m;
  }
};

TEST(CookieReplyTest, OpensOnlyTheReplyToTheInitiationWithThatMac1) {
  cookieFixture f;
  initiation ours = f.init();
  initiation other = f.init();
  const auto reply = testing::cookieReply(f.server.pub, ours.msg, f.cookie);
  ASSERT_EQ(reply.size(), messageCookieReplySize);
  const PublicKey stranger = testing::newX25519KeyPair().pub;
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> edit;
    const PublicKey* serverPub;
    Mac mac1;
    bool ok;
  } cases[] = {
      {"as sent", [](auto&) {}, &f.server.pub, f.mac1Of(ours), true},
      {"reserved bytes set (not examined)", [](auto& m) { m[1] = m[2] = m[3] = 0xff; }, &f.server.pub, f.mac1Of(ours), true},
      {"receiver index changed (not authenticated)", [](auto& m) { m[4] ^= 1; }, &f.server.pub, f.mac1Of(ours), true},
      {"63 bytes", [](auto& m) { m.pop_back(); }, &f.server.pub, f.mac1Of(ours), false},
      {"65 bytes", [](auto& m) { m.push_back(0); }, &f.server.pub, f.mac1Of(ours), false},
      {"empty", [](auto& m) { m.clear(); }, &f.server.pub, f.mac1Of(ours), false},
      {"type 2", [](auto& m) { m[0] = messageResponseType; }, &f.server.pub, f.mac1Of(ours), false},
      {"nonce bit", [](auto& m) { m[cookieReplyLayout::nonce + 23] ^= 0x80; }, &f.server.pub, f.mac1Of(ours), false},
      {"cookie bit", [](auto& m) { m[cookieReplyLayout::cookie] ^= 1; }, &f.server.pub, f.mac1Of(ours), false},
      {"tag bit", [](auto& m) { m[63] ^= 1; }, &f.server.pub, f.mac1Of(ours), false},
      {"another initiation's mac1", [](auto&) {}, &f.server.pub, f.mac1Of(other), false},
      {"another server's key", [](auto&) {}, &stranger, f.mac1Of(ours), false},
  };
  for (const auto& c : cases) {
    auto m = reply;
    c.edit(m);
    auto got = consumeCookieReply(m, *c.serverPub, c.mac1);
    ASSERT_EQ(got.has_value(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(*got, f.cookie) << c.what;
    } else {
      EXPECT_TRUE(got.error().is(errs::BadCookieReply)) << c.what;
    }
  }
}

TEST(CookieJarTest, Mac2ProvesTheCookieForOneHundredTwentySeconds) {
  cookieFixture f;
  cookieJar jar(f.server.pub);
  const Clock::Mono t0 = Clock::Mono{} + 1000h;
  auto zeroMac2 = [](const initiation& i) {
    return std::all_of(i.msg.begin() + initiationLayout::mac2, i.msg.end(), [](uint8_t b) { return b == 0; });
  };

  initiation first = f.init();
  jar.stamp(first.msg, t0);
  EXPECT_TRUE(zeroMac2(first)) << "no cookie yet";
  ASSERT_TRUE(jar.consume(testing::cookieReply(f.server.pub, first.msg, f.cookie), t0));
  EXPECT_TRUE(jar.holds(t0));

  struct Case {
    Clock::Duration after;
    bool mac2;
  } cases[] = {{0s, true}, {5s, true}, {119s, true}, {120s - 1ns, true}, {120s, false}, {3600s, false}};
  for (const auto& c : cases) {
    initiation i = f.init();
    jar.stamp(i.msg, t0 + c.after);
    EXPECT_EQ(testing::hasMac2Of(i.msg, f.cookie), c.mac2) << c.after.count() << " ns after the reply";
    if (!c.mac2) {
      EXPECT_TRUE(zeroMac2(i));
    }
    // mac1 is what the server checks first; mac2 never changes it.
    EXPECT_EQ(f.mac1Of(i), mac16(Blake2s256({std::array<uint8_t, 8>{'m', 'a', 'c', '1', '-', '-', '-', '-'}, f.server.pub}),
                                 std::span<const uint8_t>(i.msg.data(), initiationLayout::mac1)));
  }
}

TEST(CookieJarTest, TakesOnlyOneReplyToTheLastInitiation) {
  cookieFixture f;
  cookieJar jar(f.server.pub);
  const Clock::Mono t0 = Clock::Mono{} + 1000h;
  initiation replaced = f.init();
  EXPECT_FALSE(jar.consume(testing::cookieReply(f.server.pub, replaced.msg, f.cookie), t0)) << "nothing stamped yet";
  jar.stamp(replaced.msg, t0);
  initiation last = f.init();
  jar.stamp(last.msg, t0);
  EXPECT_FALSE(jar.consume(testing::cookieReply(f.server.pub, replaced.msg, f.cookie), t0)) << "replaced initiation";
  EXPECT_FALSE(jar.holds(t0));

  // The index of the last initiation with another initiation's mac1 as associated data.
  auto forged = testing::cookieReply(f.server.pub, replaced.msg, f.cookie);
  std::copy_n(last.msg.begin() + initiationLayout::sender, 4, forged.begin() + cookieReplyLayout::receiver);
  EXPECT_FALSE(jar.consume(forged, t0));

  auto reply = testing::cookieReply(f.server.pub, last.msg, f.cookie);
  ASSERT_TRUE(jar.consume(reply, t0 + 10s));
  EXPECT_FALSE(jar.consume(reply, t0 + 100s)) << "a replayed reply must not renew the cookie";
  EXPECT_TRUE(jar.holds(t0 + 129s));
  EXPECT_FALSE(jar.holds(t0 + 130s));

  // A new socket: the cookie named the old one's address, and no reply can answer for it.
  initiation next = f.init();
  jar.stamp(next.msg, t0 + 20s);
  jar.forget();
  EXPECT_FALSE(jar.holds(t0 + 20s));
  EXPECT_FALSE(jar.consume(testing::cookieReply(f.server.pub, next.msg, f.cookie), t0 + 20s));
}

}  // namespace
}  // namespace orvik::wg
