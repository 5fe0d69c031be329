#include "wg/handshake.h"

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
  namespace L = initiationLayout;
  initiation r;
  uint8_t* msg = r.msg.data();
  handshake& hs = r.hs;

  auto eph = generatePrivateKey();
  if (!eph) return fail(eph.error());
  hs.eph = *eph;
  auto ephPub = publicKey(hs.eph);
  if (!ephPub) return fail(ephPub.error());
  auto ourPub = publicKey(staticPriv);
  if (!ourPub) return fail(ourPub.error());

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
  if (auto s = aeadSeal(0, *ourPub, h.bytes(), k.out[1], encStatic); !s) return fail(s.error());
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

}  // namespace orvik::wg
