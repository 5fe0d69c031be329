// Any bytes as the server's handshake response, with one fixed pair of static keys so that
// valid-looking responses are reachable. The first byte picks how the rest is read:
//   0: XORed over a real response to the initiation in flight (its 92 bytes; the rest ignored)
//   1: the same, and mac1 computed again over the changed bytes, so that mutated ephemeral keys
//      and tags reach the key agreement and the AEAD
//   2: XORed over the real response with the length of the rest (cut short or extended)
//   else: the raw message
// Checked: a response is accepted exactly when only the bytes the receiver does not examine
// changed (mac2; and the reserved bytes and the sender once mac1 is recomputed), and then its
// keys are the server's.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/clock.h"
#include "wg/blake2s.h"
#include "wg/crypto.h"
#include "wg/handshake.h"
#include "wg/testing/responder.h"

using namespace orvik::wg;
namespace L = responseLayout;

namespace {

Key fixedKey(uint8_t fill) {
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(fill + 7 * i);
  return Key(std::span<const uint8_t, 32>(b));
}

struct World {
  Key clientPriv = fixedKey(0x11);
  Key serverPriv = fixedKey(0x52);
  Key psk = fixedKey(0x93);
  PublicKey clientPub = *publicKey(clientPriv);
  PublicKey serverPub = *publicKey(serverPriv);
  initiation init = *createInit(clientPriv, serverPub);
  testing::response resp = *testing::Responder(serverPriv, clientPub, psk).respond(init.msg);
};

World& world() {
  static World w;
  return w;
}

void fixMac1(std::vector<uint8_t>& msg, const PublicKey& to) {
  static constexpr uint8_t label[8] = {'m', 'a', 'c', '1', '-', '-', '-', '-'};
  Hash key = Blake2s256({label, to});
  Mac m = mac16(key, std::span<const uint8_t>(msg).first(L::mac1));
  std::copy(m.begin(), m.end(), msg.begin() + L::mac1);
}

bool examined(size_t i, bool macFixed) {
  if (i >= L::mac2) return false;
  if (!macFixed) return true;  // mac1 covers everything before it
  if (i >= 1 && i < L::sender) return false;         // reserved
  if (i >= L::sender && i < L::receiver) return false;  // not in the transcript
  if (i >= L::mac1) return false;                       // recomputed
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  World& w = world();
  const uint8_t mode = data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);
  const std::span<const uint8_t> real(w.resp.msg);

  std::vector<uint8_t> msg;
  bool changed = false;  // an examined byte differs from the real response
  if (mode <= 2) {
    msg.assign(real.begin(), real.end());
    if (mode == 2) msg.resize(rest.size(), 0);
    for (size_t i = 0; i < msg.size() && i < rest.size(); i++) {
      msg[i] ^= rest[i];
      if (rest[i] != 0 && examined(i, mode == 1)) changed = true;
    }
    if (msg.size() != real.size()) changed = true;
    if (mode == 1) fixMac1(msg, w.clientPub);
  } else {
    msg.assign(rest.begin(), rest.end());
    changed = msg.size() != real.size();
    for (size_t i = 0; !changed && i < msg.size(); i++) changed = msg[i] != real[i] && examined(i, false);
  }

  auto kp = consumeResponse(w.init.hs, w.clientPriv, msg, w.clientPub, w.psk);
  if (kp.has_value() == changed) std::abort();
  if (kp) {
    if (!(kp->send == w.resp.keys.recv) || !(kp->recv == w.resp.keys.send)) std::abort();
    uint32_t sender = uint32_t(msg[L::sender]) | uint32_t(msg[L::sender + 1]) << 8 |
                      uint32_t(msg[L::sender + 2]) << 16 | uint32_t(msg[L::sender + 3]) << 24;
    if (kp->remoteIndex != sender || kp->localIndex != w.init.hs.localIndex || kp->sendCounter != 0) std::abort();
  }
  return 0;
}
