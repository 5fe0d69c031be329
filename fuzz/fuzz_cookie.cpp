// Any bytes as a server's cookie reply to our last initiation, with a fixed server key so that
// authentic replies are reachable. The first byte picks how the rest is read:
//   0: [cookie: 16][nonce: 24][mask...]: the cookie sealed as a real reply to the initiation, then
//      the mask XORed over the 64 bytes from their start
//   else: the raw reply
// Checked: consumeCookieReply opens exactly the replies whose examined bytes are as sealed (the
// type, the nonce and the sealed cookie; not the reserved bytes nor the receiver, which the jar
// checks), and gives the sealed cookie; the jar keeps a cookie only from an authentic reply to the
// initiation it stamped, once, and then proves it in the next initiation's mac2.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/clock.h"
#include "wg/blake2s.h"
#include "wg/cookie.h"
#include "wg/crypto.h"
#include "wg/handshake.h"
#include "wg/testing/responder.h"
#include "wg/xchacha20.h"

using namespace orvik;
using namespace orvik::wg;
namespace C = cookieReplyLayout;

namespace {

Key fixedKey(uint8_t fill) {
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(fill + 3 * i);
  return Key(std::span<const uint8_t, 32>(b));
}

struct World {
  ManualClock clock;
  Key clientPriv = fixedKey(0x31);
  PublicKey serverPub = *publicKey(fixedKey(0x72));
  initiation init = *createInit(clientPriv, serverPub);
  Mac mac1{};
  Key sealKey;
  World() {
    std::copy_n(init.msg.begin() + initiationLayout::mac1, mac1.size(), mac1.begin());
    static constexpr uint8_t label[8] = {'c', 'o', 'o', 'k', 'i', 'e', '-', '-'};
    Hash k = Blake2s256({label, serverPub});
    sealKey = Key(std::span<const uint8_t, 32>(k));
  }
};

World& world() {
  static World w;
  return w;
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  World& w = world();
  std::vector<uint8_t> msg;
  bool authentic = false;  // sealed by us and changed only where nothing is checked
  Cookie sealed{};
  if (data[0] == 0 && size >= 1 + 16 + 24) {
    std::copy_n(data + 1, 16, sealed.begin());
    msg.assign(messageCookieReplySize, 0);
    msg[C::type] = messageCookieReplyType;
    std::copy_n(w.init.msg.begin() + initiationLayout::sender, 4, msg.begin() + C::receiver);
    std::copy_n(data + 17, 24, msg.begin() + C::nonce);
    if (!xchachaPolySeal(std::span<const uint8_t, 24>(msg.data() + C::nonce, 24), sealed, w.mac1, w.sealKey,
                         std::span<uint8_t>(msg).subspan(C::cookie)))
      std::abort();
    authentic = true;
    for (size_t i = 0; i + 41 < size && i < msg.size(); i++) {
      const uint8_t m = data[41 + i];
      msg[i] ^= m;
      if (m != 0 && (i == C::type || i >= C::nonce)) authentic = false;
    }
  } else {
    msg.assign(data + 1, data + size);
  }

  auto cookie = consumeCookieReply(msg, w.serverPub, w.mac1);
  if (authentic != cookie.has_value()) {
    // A raw reply can still be authentic only by forging the tag: never.
    std::abort();
  }
  if (cookie && *cookie != sealed) std::abort();

  // The jar: one stamped initiation, one reply.
  cookieJar jar(w.serverPub);
  auto first = w.init.msg;
  jar.stamp(first, w.clock.now());
  const bool answersIt = msg.size() >= 8 && le32(msg.data() + C::receiver) == le32(w.init.msg.data() + initiationLayout::sender);
  const bool kept = jar.consume(msg, w.clock.now()).has_value();
  if (kept != (cookie.has_value() && answersIt)) std::abort();
  if (kept) {
    if (jar.consume(msg, w.clock.now())) std::abort();  // once
    auto next = w.init.msg;
    jar.stamp(next, w.clock.now());
    if (!testing::hasMac2Of(next, *cookie)) std::abort();
  } else if (jar.holds(w.clock.now())) {
    std::abort();
  }
  return 0;
}
