// The WireGuard handshake (Noise IKpsk2): the initiator's side (building the initiation and
// consuming the response), and the responder's for the server's own initiations (checking one
// and building its response). Pure message functions: no socket, no timer, no shared state beyond
// the timestamp sequence and the random source. The caller serialises use of one handshake.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/clock.h"
#include "base/error.h"
#include "wg/constants.h"
#include "wg/key.h"
#include "wg/tai64n.h"

namespace orvik::wg {

// Initiation (type 1), 148 bytes.
namespace initiationLayout {
inline constexpr size_t type = 0;          // 1 byte, then 3 reserved zero bytes
inline constexpr size_t sender = 4;        // 4, localIndex little-endian
inline constexpr size_t ephemeral = 8;     // 32, E^pub
inline constexpr size_t encStatic = 40;    // 48, SEAL(S_i^pub)
inline constexpr size_t encTimestamp = 88; // 28, SEAL(TAI64N)
inline constexpr size_t mac1 = 116;        // 16, over bytes 0..115
inline constexpr size_t mac2 = 132;        // 16, zero unless the caller holds a cookie (cookie.h)
}  // namespace initiationLayout

// Response (type 2), exactly 92 bytes.
namespace responseLayout {
inline constexpr size_t type = 0;       // 1 byte, then 3 reserved bytes (not examined)
inline constexpr size_t sender = 4;     // 4, the server's index: our remoteIndex
inline constexpr size_t receiver = 8;   // 4, must be our localIndex
inline constexpr size_t ephemeral = 12; // 32, e_r
inline constexpr size_t encNothing = 44;// 16, tag of the empty plaintext
inline constexpr size_t mac1 = 60;      // 16, over bytes 0..59
inline constexpr size_t mac2 = 76;      // 16, not examined
}  // namespace responseLayout

// One initiation in flight.
struct handshake {
  uint32_t localIndex = 0;
  Key ck;  // chaining key after the initiation
  Key h;   // handshake hash after the initiation
  Key eph; // ephemeral private key E
  Clock::Mono sentAt{};
};

// One set of transport keys. The runtime keeps each keypair's replay window beside it.
struct keypair {
  Key send;
  Key recv;
  uint32_t localIndex = 0;   // what the server puts in the receiver field of its transport messages
  uint32_t remoteIndex = 0;  // what we put in the receiver field of ours
  uint64_t sendCounter = 0;
  Clock::Mono created{};
};

struct initiation {
  handshake hs;
  std::array<uint8_t, messageInitiationSize> msg{};
};

// The responder's side, for the initiations the server sends itself (it starts a handshake when
// it has data and no keys, or got nothing back for a while). An initiation as checked: from the
// expected peer, with its mac1 and both sealed fields authentic.
struct initiationIn {
  uint32_t senderIndex = 0;  // the peer's index: remoteIndex of the keys
  Timestamp timestamp{};     // TAI64N: only one above the last accepted from the peer may be answered
  Key ck;                    // chaining key after the initiation
  Key h;                     // handshake hash after the initiation
  PublicKey ephemeral{};     // E_i^pub
};

struct responseOut {
  std::array<uint8_t, messageResponseSize> msg{};
  keypair kp;  // receive under it at once; send only once the peer has sent under it
};

// A fresh ephemeral key, random index and timestamp on every call: a retransmission is a new
// initiation. `sentAt` is `clock.now()`.
Result<initiation> createInit(const Key& staticPriv, const PublicKey& peerPublic, Clock& clock = Clock::real());
// The same with our public key given, for a caller that holds it (one key agreement less).
Result<initiation> createInit(const Key& staticPriv, const PublicKey& ourPublic, const PublicKey& peerPublic,
                              Clock& clock);

// The keys from the server's response to `hs`, which is never changed. Fails with
// errs::BadHandshakeResponse for a malformed, foreign or unauthentic response; a key agreement
// error is returned unchanged. `created` is `clock.now()`.
Result<keypair> consumeResponse(const handshake& hs, const Key& staticPriv, std::span<const uint8_t> msg,
                                const PublicKey& ourPublic, const Key& psk, Clock& clock = Clock::real());

// Checks an initiation to us (`staticPriv`, its public key `ourPublic`) from `peerPublic`. Fails
// with errs::BadHandshakeInitiation for a malformed one, a wrong mac1, a static key of another
// peer or a field that does not open; the timestamp is the caller's to compare.
Result<initiationIn> consumeInitiation(const Key& staticPriv, const PublicKey& ourPublic, const PublicKey& peerPublic,
                                       std::span<const uint8_t> msg);

// The response to a checked initiation, and the keys it makes. `created` is `clock.now()`.
Result<responseOut> createResponse(const initiationIn& in, const PublicKey& peerPublic, const Key& psk,
                                   Clock& clock = Clock::real());

}  // namespace orvik::wg
