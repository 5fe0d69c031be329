#include "wg/testing/responder.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/format.h"
#include "route/packet.h"
#include "wg/blake2s.h"
#include "wg/crypto.h"
#include "wg/handshake.h"
#include "wg/xchacha20.h"

namespace orvik::wg::testing {

namespace {

uint32_t loadLE32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

const uint8_t kMac1Label[] = {'m', 'a', 'c', '1', '-', '-', '-', '-'};

void mixHash(Key& h, std::span<const uint8_t> data) { h = Key(Blake2s256({h.bytes(), data})); }
void mixKey(Key& c, std::span<const uint8_t> data) { c = kdf(c.bytes(), data, 1).out[0]; }

}  // namespace

std::vector<uint8_t> cookieReply(const PublicKey& serverPub, std::span<const uint8_t> init,
                                 const std::array<uint8_t, 16>& cookie) {
  const uint8_t label[] = {'c', 'o', 'o', 'k', 'i', 'e', '-', '-'};
  std::vector<uint8_t> m(messageCookieReplySize, 0);
  m[0] = messageCookieReplyType;
  std::memcpy(m.data() + 4, init.data() + initiationLayout::sender, 4);
  randomBytes(std::span<uint8_t>(m.data() + 8, xchachaNonceSize));
  Key key(Blake2s256({label, serverPub}));
  auto sealed = xchachaPolySeal(std::span<const uint8_t, xchachaNonceSize>(m.data() + 8, xchachaNonceSize), cookie,
                                init.subspan(initiationLayout::mac1, macSize), key,
                                std::span<uint8_t>(m.data() + 32, 32));
  if (!sealed) return {};
  return m;
}

bool hasMac2Of(std::span<const uint8_t> init, const std::array<uint8_t, 16>& cookie) {
  if (init.size() != messageInitiationSize) return false;
  Mac want = mac16(cookie, init.first(initiationLayout::mac2));
  return std::equal(want.begin(), want.end(), init.begin() + initiationLayout::mac2);
}

x25519KeyPair newX25519KeyPair() {
  x25519KeyPair k;
  k.priv = *generatePrivateKey();
  k.pub = *publicKey(k.priv);
  return k;
}

Responder::Responder(const Key& serverPriv, const PublicKey& clientPub, const Key& psk)
    : priv_(serverPriv), pub_(*publicKey(serverPriv)), clientPub_(clientPub), psk_(psk) {}

Result<response> Responder::respond(std::span<const uint8_t> in) const {
  namespace I = initiationLayout;
  namespace R = responseLayout;
  if (in.size() != messageInitiationSize || in[0] != messageInitiationType) return fail("not an initiation");
  Hash mac1Key = Blake2s256({kMac1Label, pub_});
  Mac mac1 = mac16(mac1Key, in.first(I::mac1));
  if (std::memcmp(mac1.data(), in.data() + I::mac1, macSize) != 0) return fail("initiation mac1");

  Key c(initialChainKey());
  Key h(initialHash());
  mixHash(h, pub_);
  auto ei = in.subspan(I::ephemeral, 32);
  mixKey(c, ei);
  mixHash(h, ei);
  auto es = dh(priv_, ei);
  if (!es) return fail(es.error());
  kdfOut k = kdf(c.bytes(), es->bytes(), 2);
  c = k.out[0];
  auto encStatic = in.subspan(I::encStatic, 32 + aeadTagSize);
  auto sPub = aeadOpen(0, encStatic, h.bytes(), k.out[1]);
  if (!sPub) return fail("initiation static");
  if (std::memcmp(sPub->data(), clientPub_.data(), 32) != 0) return fail("initiation from another peer");
  mixHash(h, encStatic);
  auto ss = dh(priv_, clientPub_);
  if (!ss) return fail(ss.error());
  k = kdf(c.bytes(), ss->bytes(), 2);
  c = k.out[0];
  auto encTs = in.subspan(I::encTimestamp, timestampSize + aeadTagSize);
  auto ts = aeadOpen(0, encTs, h.bytes(), k.out[1]);
  if (!ts || ts->size() != timestampSize) return fail("initiation timestamp");
  mixHash(h, encTs);

  response r;
  std::copy(ts->begin(), ts->end(), r.timestamp.begin());
  uint8_t* m = r.msg.data();
  x25519KeyPair e = newX25519KeyPair();
  uint8_t idx[4];
  randomBytes(idx);
  r.keys.localIndex = loadLE32(idx);
  r.keys.remoteIndex = loadLE32(in.data() + I::sender);
  m[R::type] = messageResponseType;
  storeLE32(m + R::sender, r.keys.localIndex);
  storeLE32(m + R::receiver, r.keys.remoteIndex);
  std::memcpy(m + R::ephemeral, e.pub.data(), 32);
  mixKey(c, e.pub);
  mixHash(h, e.pub);
  auto ee = dh(e.priv, ei);
  if (!ee) return fail(ee.error());
  mixKey(c, ee->bytes());
  auto se = dh(e.priv, clientPub_);
  if (!se) return fail(se.error());
  mixKey(c, se->bytes());
  k = kdf(c.bytes(), psk_.bytes(), 3);
  c = k.out[0];
  mixHash(h, k.out[1].bytes());
  if (auto s = aeadSeal(0, {}, h.bytes(), k.out[2], std::span<uint8_t>(m + R::encNothing, aeadTagSize)); !s)
    return fail(s.error());
  Hash clientMacKey = Blake2s256({kMac1Label, clientPub_});
  Mac rm = mac16(clientMacKey, std::span<const uint8_t>(m, R::mac1));
  std::memcpy(m + R::mac1, rm.data(), macSize);

  kdfOut t = kdf(c.bytes(), {}, 2);
  r.keys.recv = t.out[0];
  r.keys.send = t.out[1];
  return r;
}

std::vector<uint8_t> Responder::sealWithCounter(const serverSession& s, uint64_t counter, std::span<const uint8_t> packet) {
  std::vector<uint8_t> out(messageTransportHeaderSize + packet.size() + aeadTagSize);
  out[0] = messageTransportType;
  storeLE32(out.data() + 4, s.remoteIndex);
  put64(out.data() + 8, counter);
  (void)aeadSeal(counter, packet, {}, s.send, std::span<uint8_t>(out).subspan(messageTransportHeaderSize));
  return out;
}

std::vector<uint8_t> Responder::seal(serverSession& s, std::span<const uint8_t> packet) {
  return sealWithCounter(s, s.sendCounter++, packet);
}

Result<std::vector<uint8_t>> Responder::open(const serverSession& s, std::span<const uint8_t> msg) {
  if (msg.size() < messageKeepaliveSize || msg[0] != messageTransportType) return fail("not a transport message");
  if (loadLE32(msg.data() + 4) != s.localIndex) return fail("transport message for other keys");
  return aeadOpen(get64(msg.data() + 8), msg.subspan(messageTransportHeaderSize), {}, s.recv);
}

std::vector<uint8_t> udpPacket(std::array<uint8_t, 4> src, uint16_t srcPort, std::array<uint8_t, 4> dst,
                               uint16_t dstPort, std::span<const uint8_t> payload) {
  std::vector<uint8_t> p(28 + payload.size());
  size_t total = p.size();
  p[0] = 0x45;  // version 4, header 5 words
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[8] = 64;  // TTL
  p[9] = 17;  // UDP
  std::memcpy(&p[12], src.data(), 4);
  std::memcpy(&p[16], dst.data(), 4);
  p[20] = uint8_t(srcPort >> 8);
  p[21] = uint8_t(srcPort);
  p[22] = uint8_t(dstPort >> 8);
  p[23] = uint8_t(dstPort);
  size_t ulen = 8 + payload.size();
  p[24] = uint8_t(ulen >> 8);
  p[25] = uint8_t(ulen);
  std::memcpy(&p[28], payload.data(), payload.size());
  auto [view, ok] = route::parse4(p);
  if (ok) view.fixChecksums();
  return p;
}

std::vector<uint8_t> udpPayload(std::span<const uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4 || p[9] != 17) return {};
  size_t ihl = size_t(p[0] & 0x0f) * 4;
  if (p.size() < ihl + 8) return {};
  size_t ulen = size_t(p[ihl + 4]) << 8 | p[ihl + 5];
  if (ulen < 8 || ihl + ulen > p.size()) return {};
  return std::vector<uint8_t>(p.begin() + ihl + 8, p.begin() + ihl + ulen);
}

}  // namespace orvik::wg::testing
