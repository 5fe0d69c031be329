// Cookie replies (type 3): what a WireGuard server under load sends instead of answering an
// initiation. The reply carries a cookie that the next initiations prove with mac2, which the
// server checks before it spends a key agreement on them.
//
// consumeCookieReply is a pure function over the received bytes. cookieJar keeps one socket's
// cookie (servers bind it to the sender's address and port) on the caller's clock and does no
// I/O; its user serialises access (the tunnel under its mutex, the probe on its one task).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/clock.h"
#include "base/error.h"
#include "wg/blake2s.h"
#include "wg/constants.h"
#include "wg/key.h"

namespace orvik::wg {

// Cookie reply (type 3), exactly 64 bytes.
namespace cookieReplyLayout {
inline constexpr size_t type = 0;      // 1 byte, then 3 reserved bytes (not examined)
inline constexpr size_t receiver = 4;  // 4, the sender index of the initiation it answers
inline constexpr size_t nonce = 8;     // 24, XChaCha20 nonce
inline constexpr size_t cookie = 32;   // 32, the 16-byte cookie sealed, and its tag
}  // namespace cookieReplyLayout

using Cookie = Mac;

// The cookie of a reply to the initiation that carried `lastMac1`: XChaCha20-Poly1305 opened
// with key BLAKE2s-256("cookie--" ‖ server public key), the message's nonce and `lastMac1` as
// associated data. Fails with errs::BadCookieReply for another length or type, or when it does
// not open.
Result<Cookie> consumeCookieReply(std::span<const uint8_t> msg, const PublicKey& serverPub, const Mac& lastMac1);

// mac2 of a built initiation: keyed BLAKE2s-128 with the cookie over bytes 0..131 (mac1 included).
void setMac2(std::span<uint8_t, messageInitiationSize> msg, const Cookie& cookie);

class cookieJar {
 public:
  explicit cookieJar(const PublicKey& serverPub) : serverPub_(serverPub) {}
  ~cookieJar();
  cookieJar(const cookieJar&) = delete;
  cookieJar& operator=(const cookieJar&) = delete;

  // For every initiation just built, before it is sent: sets mac2 while a cookie younger than
  // 120 s is held (mac2 stays zero otherwise), and notes the initiation's index and mac1, the
  // only ones a reply can answer.
  void stamp(std::span<uint8_t, messageInitiationSize> msg, Clock::Mono now);
  // A received cookie reply: kept (from `now`) when it answers the last initiation stamped, once.
  Result<> consume(std::span<const uint8_t> msg, Clock::Mono now);
  // A cookie younger than 120 s is held.
  bool holds(Clock::Mono now) const;
  // Drops the cookie and the note of the last initiation: for a new socket, whose address the
  // server's cookie does not name.
  void forget();

 private:
  const PublicKey serverPub_;
  bool sent_ = false;  // an initiation was stamped and no reply to it was taken yet
  uint32_t lastIndex_ = 0;
  Mac lastMac1_{};
  bool have_ = false;
  Cookie cookie_{};
  Clock::Mono receivedAt_{};
};

}  // namespace orvik::wg
