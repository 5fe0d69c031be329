#include "wg/handshake.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/secret.h"
#include "wg/blake2s.h"
#include "wg/crypto.h"
#include "wg/errors.h"
#include "wg/tai64n.h"

namespace orvik::wg {
namespace {

constexpr uint8_t mac1Label[8] = {'m', 'a', 'c', '1', '-', '-', '-', '-'};

// H = HASH(H || data)
void mixHash(Key& h, std::span<const uint8_t> data) {
  Hash next = Blake2s256({h.bytes(), data});
  h = Key(next);
  wipe(next.data(), next.size());
}

// C = KDF1(C, data)
void mixKey(Key& c, std::span<const uint8_t> data) { c = kdf(c.bytes(), data, 1).out[0]; }

}  // namespace

Result<initiation> createInit(const Key& staticPriv, const PublicKey& peerPublic, Clock& clock) {
  auto ourPub = publicKey(staticPriv);
  if (!ourPub) return fail(ourPub.error());
  return createInit(staticPriv, *ourPub, peerPublic, clock);
}

Result<initiation> createInit(const Key& staticPriv, const PublicKey& ourPublic, const PublicKey& peerPublic,
                              Clock& clock) {
  namespace L = initiationLayout;
  initiation r;
  uint8_t* msg = r.msg.data();
  handshake& hs = r.hs;

  auto eph = generatePrivateKey();
  if (!eph) return fail(eph.error());
  hs.eph = *eph;
  auto ephPub = publicKey(hs.eph);
  if (!ephPub) return fail(ephPub.error());

  uint8_t idx[4];
  randomBytes(idx);
  hs.localIndex = loadLE32(idx);

  Key c(initialChainKey());
  Key h(initialHash());
  mixHash(h, peerPublic);  // <- s (pre-message: the responder's static key)

  // -> e
  std::memcpy(msg + L::ephemeral, ephPub->data(), 32);
  mixKey(c, *ephPub);
  mixHash(h, *ephPub);

  // es
  auto es = dh(hs.eph, peerPublic);
  if (!es) return fail(es.error());
  kdfOut k = kdf(c.bytes(), es->bytes(), 2);
  c = k.out[0];

  // s
  std::span<uint8_t> encStatic(msg + L::encStatic, 32 + aeadTagSize);
  if (auto s = aeadSeal(0, ourPublic, h.bytes(), k.out[1], encStatic); !s) return fail(s.error());
  mixHash(h, encStatic);

  // ss
  auto ss = dh(staticPriv, peerPublic);
  if (!ss) return fail(ss.error());
  k = kdf(c.bytes(), ss->bytes(), 2);
  c = k.out[0];

  // {t}: the timestamp payload
  Timestamp ts = nextTimestamp();
  std::span<uint8_t> encTs(msg + L::encTimestamp, timestampSize + aeadTagSize);
  if (auto s = aeadSeal(0, ts, h.bytes(), k.out[1], encTs); !s) return fail(s.error());
  mixHash(h, encTs);

  msg[L::type] = messageInitiationType;
  storeLE32(msg + L::sender, hs.localIndex);
  Hash mac1Key = Blake2s256({mac1Label, peerPublic});
  Mac mac1 = mac16(mac1Key, {msg, L::mac1});
  std::memcpy(msg + L::mac1, mac1.data(), macSize);
  // mac2 stays zero here: the sender sets it when it holds the server's cookie (cookieJar).

  hs.ck = c;
  hs.h = h;
  hs.sentAt = clock.now();
  return r;
}

Result<keypair> consumeResponse(const handshake& hs, const Key& staticPriv, std::span<const uint8_t> msg,
                                const PublicKey& ourPublic, const Key& psk, Clock& clock) {
  namespace L = responseLayout;
  if (msg.size() != messageResponseSize || msg[L::type] != messageResponseType ||
      loadLE32(msg.data() + L::receiver) != hs.localIndex)
    return fail(errs::BadHandshakeResponse);

  // mac1 before any key agreement, so forged responses cost a hash only.
  Hash mac1Key = Blake2s256({mac1Label, ourPublic});
  Mac mac1 = mac16(mac1Key, msg.first(L::mac1));
  if (!constantTimeEqual(mac1, msg.subspan(L::mac1, macSize))) return fail(errs::BadHandshakeResponse);

  Key c = hs.ck;
  Key h = hs.h;

  // <- e
  std::span<const uint8_t> er = msg.subspan(L::ephemeral, 32);
  mixKey(c, er);
  mixHash(h, er);

  // ee
  auto ee = dh(hs.eph, er);
  if (!ee) return fail(ee.error());
  mixKey(c, ee->bytes());

  // se
  auto se = dh(staticPriv, er);
  if (!se) return fail(se.error());
  mixKey(c, se->bytes());

  // psk
  kdfOut k = kdf(c.bytes(), psk.bytes(), 3);
  c = k.out[0];
  mixHash(h, k.out[1].bytes());

  // {}: the empty payload authenticates the whole transcript
  uint8_t nothing[1];
  if (!aeadOpen(0, msg.subspan(L::encNothing, aeadTagSize), h.bytes(), k.out[2], std::span<uint8_t>(nothing, 0)))
    return fail(errs::BadHandshakeResponse);

  kdfOut t = kdf(c.bytes(), {}, 2);
  keypair kp;
  kp.send = t.out[0];
  kp.recv = t.out[1];
  kp.localIndex = hs.localIndex;
  kp.remoteIndex = loadLE32(msg.data() + L::sender);
  kp.sendCounter = 0;
  kp.created = clock.now();
  return kp;
}

Result<initiationIn> consumeInitiation(const Key& staticPriv, const PublicKey& ourPublic, const PublicKey& peerPublic,
                                       std::span<const uint8_t> msg) {
  namespace L = initiationLayout;
  if (msg.size() != messageInitiationSize || msg[L::type] != messageInitiationType)
    return fail(errs::BadHandshakeInitiation);
  // mac1 before any key agreement, so forged initiations cost a hash only. mac2 is not asked
  // for: a client is never under the load that a cookie answers.
  Hash mac1Key = Blake2s256({mac1Label, ourPublic});
  Mac mac1 = mac16(mac1Key, msg.first(L::mac1));
  if (!constantTimeEqual(mac1, msg.subspan(L::mac1, macSize))) return fail(errs::BadHandshakeInitiation);

  initiationIn in;
  in.senderIndex = loadLE32(msg.data() + L::sender);
  Key c(initialChainKey());
  Key h(initialHash());
  mixHash(h, ourPublic);  // <- s (pre-message: our static key)

  // -> e
  std::copy_n(msg.data() + L::ephemeral, 32, in.ephemeral.begin());
  mixKey(c, in.ephemeral);
  mixHash(h, in.ephemeral);

  // es
  auto es = dh(staticPriv, in.ephemeral);
  if (!es) return fail(es.error());
  kdfOut k = kdf(c.bytes(), es->bytes(), 2);
  c = k.out[0];

  // s: the peer's static key, which must be the one we expect
  auto encStatic = msg.subspan(L::encStatic, 32 + aeadTagSize);
  PublicKey sPub{};
  if (!aeadOpen(0, encStatic, h.bytes(), k.out[1], sPub)) return fail(errs::BadHandshakeInitiation);
  if (!constantTimeEqual(sPub, peerPublic)) return fail(errs::BadHandshakeInitiation);
  mixHash(h, encStatic);

  // ss
  auto ss = dh(staticPriv, peerPublic);
  if (!ss) return fail(ss.error());
  k = kdf(c.bytes(), ss->bytes(), 2);
  c = k.out[0];

  // {t}
  auto encTs = msg.subspan(L::encTimestamp, timestampSize + aeadTagSize);
  if (!aeadOpen(0, encTs, h.bytes(), k.out[1], in.timestamp)) return fail(errs::BadHandshakeInitiation);
  mixHash(h, encTs);

  in.ck = c;
  in.h = h;
  return in;
}

Result<responseOut> createResponse(const initiationIn& in, const PublicKey& peerPublic, const Key& psk, Clock& clock) {
  namespace L = responseLayout;
  responseOut r;
  uint8_t* m = r.msg.data();
  auto eph = generatePrivateKey();
  if (!eph) return fail(eph.error());
  auto ephPub = publicKey(*eph);
  if (!ephPub) return fail(ephPub.error());
  uint8_t idx[4];
  randomBytes(idx);
  r.kp.localIndex = loadLE32(idx);
  r.kp.remoteIndex = in.senderIndex;
  m[L::type] = messageResponseType;
  storeLE32(m + L::sender, r.kp.localIndex);
  storeLE32(m + L::receiver, r.kp.remoteIndex);

  Key c = in.ck;
  Key h = in.h;

  // -> e
  std::memcpy(m + L::ephemeral, ephPub->data(), 32);
  mixKey(c, *ephPub);
  mixHash(h, *ephPub);

  // ee
  auto ee = dh(*eph, in.ephemeral);
  if (!ee) return fail(ee.error());
  mixKey(c, ee->bytes());

  // se
  auto se = dh(*eph, peerPublic);
  if (!se) return fail(se.error());
  mixKey(c, se->bytes());

  // psk
  kdfOut k = kdf(c.bytes(), psk.bytes(), 3);
  c = k.out[0];
  mixHash(h, k.out[1].bytes());

  // {}
  if (auto s = aeadSeal(0, {}, h.bytes(), k.out[2], std::span<uint8_t>(m + L::encNothing, aeadTagSize)); !s)
    return fail(s.error());
  Hash mac1Key = Blake2s256({mac1Label, peerPublic});
  Mac mac1 = mac16(mac1Key, std::span<const uint8_t>(m, L::mac1));
  std::memcpy(m + L::mac1, mac1.data(), macSize);
  // mac2 stays zero: we hold no cookie of the peer's.

  // The responder sends with the second key and receives with the first.
  kdfOut t = kdf(c.bytes(), {}, 2);
  r.kp.recv = t.out[0];
  r.kp.send = t.out[1];
  r.kp.sendCounter = 0;
  r.kp.created = clock.now();
  return r;
}

}  // namespace orvik::wg
