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
  auto checked = consumeInitiation(priv_, pub_, clientPub_, in);
  if (!checked) return fail(checked.error());
  auto out = createResponse(*checked, clientPub_, psk_);
  if (!out) return fail(out.error());
  response r;
  r.msg = out->msg;
  r.keys.send = out->kp.send;
  r.keys.recv = out->kp.recv;
  r.keys.localIndex = out->kp.localIndex;
  r.keys.remoteIndex = out->kp.remoteIndex;
  r.timestamp = checked->timestamp;
  return r;
}

std::vector<uint8_t> Responder::sealWithCounter(const serverSession& s, uint64_t counter, std::span<const uint8_t> packet) {
  std::vector<uint8_t> out(messageTransportHeaderSize + packet.size() + aeadTagSize);
  out[0] = messageTransportType;
  storeLE32(out.data() + 4, s.remoteIndex);
  storeLE64(out.data() + 8, counter);
  (void)aeadSeal(counter, packet, {}, s.send, std::span<uint8_t>(out).subspan(messageTransportHeaderSize));
  return out;
}

std::vector<uint8_t> Responder::seal(serverSession& s, std::span<const uint8_t> packet) {
  return sealWithCounter(s, s.sendCounter++, packet);
}

Result<std::vector<uint8_t>> Responder::open(const serverSession& s, std::span<const uint8_t> msg) {
  if (msg.size() < messageKeepaliveSize || msg[0] != messageTransportType) return fail("not a transport message");
  if (loadLE32(msg.data() + 4) != s.localIndex) return fail("transport message for other keys");
  return aeadOpen(loadLE64(msg.data() + 8), msg.subspan(messageTransportHeaderSize), {}, s.recv);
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
