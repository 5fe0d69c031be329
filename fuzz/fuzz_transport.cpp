// Any datagram through the tunnel's receive path (the code its receive task runs), from a server
// on a loopback socket that this target plays itself. Two real handshakes give the tunnel a
// current and a previous set of keys. The first byte picks how the rest is read:
//   0: the raw datagram
//   1: [key: 1][counter: 8, little-endian][packet...] sealed as a transport message under the
//      current (key even) or previous (key odd) keys, so that decryption succeeds and the anti-replay
//      window and the delivery checks see real counters and plaintexts
//   2: the same with the packet in the first half of the rest, and the second half XORed over
//      the sealed message from its start
// Checked: only IPv4 packets are delivered, never longer than what was sealed, a counter is never
// accepted twice under one set of keys, and an authentic message with a counter the window can
// hold is accepted (and delivered when it holds an IPv4 packet).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "base/clock.h"
#include "sys/udp.h"
#include "wg/constants.h"
#include "wg/crypto.h"
#include "wg/testing/responder.h"
#include "wg/tunnel.h"
#include "wg/tunnel_test_access.h"

using namespace orvik;
using namespace orvik::wg;

namespace {

// New keys (and an empty record of counters) after this many inputs, so the record stays small.
constexpr int kInputsPerTunnel = 50000;

Key fixedKey(uint8_t fill) {
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(fill + 5 * i);
  return Key(std::span<const uint8_t, 32>(b));
}

struct World {
  ManualClock clock;
  Key clientPriv = fixedKey(0x21);
  Key serverPriv = fixedKey(0x62);
  testing::Responder responder{serverPriv, *publicKey(clientPriv)};
  std::unique_ptr<sys::UdpSocket> server = std::move(*sys::UdpSocket::listen({{127, 0, 0, 1}, 0}));
  std::unique_ptr<Tunnel> tun;
  testing::serverSession keys[2];   // [0] current, [1] previous
  std::set<uint64_t> accepted[2];  // counters accepted under each
  std::vector<std::vector<uint8_t>> got;
  int inputs = 0;

  // A handshake through the receive path: a packet waits for keys, the initiation goes out, our
  // answer comes back in.
  void handshake() {
    static const uint8_t waiting[20] = {0x45};
    // Keys past the rekey age make the next packet start a handshake.
    if (TunnelTestAccess::hasKeys(*tun)) clock.advance(rekeyAfterTime + std::chrono::seconds(1));
    tun->Send(waiting);
    std::vector<uint8_t> buf(2048);
    auto n = server->recv(buf);
    while (n && buf[0] != 1) n = server->recv(buf);  // the packet may go out first, under the old keys
    if (!n) std::abort();
    auto r = responder.respond(std::span<const uint8_t>(buf.data(), *n));
    if (!r) std::abort();
    TunnelTestAccess::receive(*tun, r->msg);
    if (tun->Stats().LastHandshake != clock.now()) std::abort();
    drain();
    keys[1] = keys[0];
    keys[0] = r->keys;
    accepted[1] = std::move(accepted[0]);
    accepted[0].clear();
  }

  // What the tunnel sent back (the queued packet, keepalives) is not looked at.
  void drain() {
    std::vector<uint8_t> buf(2048);
    while (server->recv(buf, std::chrono::milliseconds(0))) {
    }
  }

  void fresh() {
    tun.reset();
    Config cfg;
    cfg.PrivateKey = clientPriv;
    cfg.PeerPublic = *publicKey(serverPriv);
    cfg.Address = std::array<uint8_t, 4>{10, 7, 0, 2};
    cfg.Endpoint = server->localAddr().str();
    cfg.Keepalive = std::chrono::seconds(0);
    auto t = Tunnel::New([this](std::span<uint8_t> p) { got.emplace_back(p.begin(), p.end()); }, nullptr, cfg, clock);
    if (!t) std::abort();
    tun = std::move(*t);
    accepted[0].clear();
    handshake();
    handshake();
  }
};

World& world() {
  static World* w = [] {
    auto* w = new World;
    w->fresh();
    return w;
  }();
  return *w;
}

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  World& w = world();
  if (++w.inputs % kInputsPerTunnel == 0) w.fresh();
  w.got.clear();

  const uint8_t mode = data[0];
  std::vector<uint8_t> msg;
  int which = -1;       // the keys that sealed it
  bool forged = false;  // sealed, then changed where a change must make it fail
  uint64_t counter = 0;
  std::span<const uint8_t> packet;
  if ((mode == 1 || mode == 2) && size >= 10) {
    which = data[1] & 1;
    counter = le64(data + 2);
    size_t plen = size - 10;
    std::span<const uint8_t> tail;
    if (mode == 2) {  // the packet is the first half, the XOR mask the second
      tail = std::span<const uint8_t>(data + 10 + plen / 2, plen - plen / 2);
      plen /= 2;
    }
    packet = std::span<const uint8_t>(data + 10, plen);
    msg = testing::Responder::sealWithCounter(w.keys[which], counter, packet);
    bool changed = false;  // outside the reserved header bytes, which nothing authenticates
    for (size_t i = 0; i < tail.size() && i < msg.size(); i++) {
      msg[i] ^= tail[i];
      changed = changed || (tail[i] != 0 && (i == 0 || i > 3));
    }
    if (changed) forged = true;
  } else {
    msg.assign(data + 1, data + size);
  }

  const bool seen = which >= 0 && !forged && w.accepted[which].count(counter);
  w.clock.advance(std::chrono::microseconds(1));  // so that an accepted message moves LastRx
  const auto before = w.tun->Stats();
  TunnelTestAccess::receive(*w.tun, msg);
  const auto after = w.tun->Stats();
  const bool accepted = after.LastRx != before.LastRx;

  if (w.got.size() > 1 || (!w.got.empty() && !accepted)) std::abort();
  for (const auto& p : w.got) {
    if (p.size() < 20 || (p[0] >> 4) != 4) std::abort();
    if (msg.size() < 32 || p.size() > msg.size() - 32) std::abort();
  }
  if (accepted && after.RxBytes - before.RxBytes != msg.size() - 32) std::abort();
  if (forged && accepted) std::abort();
  if (which >= 0 && !forged) {
    auto& set = w.accepted[which];
    // Counters the window can still hold; far older ones, and those past the limit, are refused.
    const bool fresh = !seen && counter < replayWindow::kCounterLimit &&
                       (set.empty() || counter + replayWindow::kMaxAge > *set.rbegin());
    if (accepted != fresh) std::abort();
    const bool ipv4 = packet.size() >= 20 && (packet[0] >> 4) == 4;
    if (accepted && w.got.empty() == ipv4) std::abort();
    if (!w.got.empty()) {
      // Cut to the IPv4 total length when that is a length the plaintext can hold.
      size_t total = size_t(packet[2]) << 8 | packet[3];
      size_t want = total >= 20 && total <= packet.size() ? total : packet.size();
      if (w.got[0].size() != want || std::memcmp(w.got[0].data(), packet.data(), want) != 0) std::abort();
    }
    if (accepted) set.insert(counter);
  }
  return 0;
}
