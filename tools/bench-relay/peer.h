// The relay's one peer: answers its initiations, keeps its transport sessions, and opens and
// seals its transport messages in place. No sockets and no tasks of its own (relay.h drives it):
// the receive task (socket to TUN) calls answer() and open(), the send task (TUN to socket)
// calls sending() and seal().
//
// Sessions follow the responder's rule of the protocol: the keys of an answered initiation are
// "next" until the first transport message under them arrives (the initiator's confirmation);
// then they become current and the current ones previous, which still opens what was in flight
// under them. Only current keys send, so nothing is sent before the initiator has confirmed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.h"
#include "wg/constants.h"
#include "wg/key.h"
#include "wg/replay_window.h"
#include "wg/testing/responder.h"

namespace orvik::benchrelay {

// An IPv4 prefix of the peer's allowed IPs (host order).
struct prefix4 {
  uint32_t addr = 0;
  int bits = 32;
  bool contains(uint32_t a) const { return bits == 0 || (a ^ addr) >> (32 - bits) == 0; }
};
// "a.b.c.d/n" (n 0..32; without "/n" a single address).
Result<prefix4> parsePrefix4(std::string_view text);

// One set of transport keys.
struct session {
  wg::Key send;
  wg::Key recv;
  uint32_t localIndex = 0;   // the receiver field of the peer's messages
  uint32_t remoteIndex = 0;  // the receiver field of ours
  uint64_t sendCounter = 0;  // the send task's alone
  wg::replayWindow replay;   // the receive task's alone
};

// What a transport message from the socket came to.
enum class verdict : uint8_t {
  delivered,         // an inner packet for the TUN device
  keepalive,         // authentic and empty
  malformed,         // too short for a transport message
  unknownIndex,      // no session of ours has that receiver index
  authFailed,        // the tag did not verify
  replayed,          // a counter already seen, too old or too large
  notIPv4,           // authentic, but not a whole IPv4 packet
  sourceNotAllowed,  // authentic IPv4 from an address outside the allowed IPs
  count_
};
inline constexpr size_t verdictCount = size_t(verdict::count_);
const char* verdictName(verdict v);

struct opened {
  verdict v = verdict::malformed;
  std::span<uint8_t> packet;  // delivered only: the inner packet, inside the message's buffer
};

class Peer {
 public:
  Peer(const wg::Key& ourPriv, const wg::PublicKey& peerPub, const wg::Key& psk, std::vector<prefix4> allowed);

  // An initiation from the peer: the response to send back. The keys wait as "next". An
  // initiation whose TAI64N timestamp is not later than the last answered one is a replay.
  Result<std::array<uint8_t, wg::messageResponseSize>> answer(std::span<const uint8_t> initiation);
  // One transport message, decrypted in place in `msg`. Receive task.
  opened open(std::span<uint8_t> msg);

  // The keys to send with, or nullptr before the first confirmed session. The pointer keeps
  // them alive across a rotation. Send task.
  std::shared_ptr<session> sending() const;
  // Turns the len-byte packet at msg + 16 into a transport message under s, in place: msg has
  // room for 16 bytes of header, the packet padded to 16 and the tag. Its length, or 0 when
  // sealing failed (the counter is spent either way).
  static size_t seal(session& s, uint8_t* msg, size_t len);

 private:
  session* byIndex(uint32_t receiver) const;
  // A confirmed "next" becomes current.
  void promote();

  const wg::testing::Responder responder_;
  const std::vector<prefix4> allowed_;
  std::array<uint8_t, wg::timestampSize> lastTimestamp_{};  // the receive task's alone
  bool answered_ = false;                                    // the receive task's alone

  // Guards the three pointers. Only the receive task changes them (under mu_) and reads them
  // without it; the send task reads cur_ under mu_.
  mutable std::mutex mu_;
  std::shared_ptr<session> next_;
  std::shared_ptr<session> cur_;
  std::shared_ptr<session> prev_;
};

}  // namespace orvik::benchrelay
