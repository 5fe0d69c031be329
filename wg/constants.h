// Values of the tunnel package: the WireGuard protocol's own, then the limits this client chose.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvik::wg {

using namespace std::chrono_literals;

// ---- Protocol: message layouts and timers of the WireGuard protocol ----

inline constexpr uint8_t messageInitiationType = 1;
inline constexpr uint8_t messageResponseType = 2;
inline constexpr uint8_t messageCookieReplyType = 3;
inline constexpr uint8_t messageTransportType = 4;

inline constexpr size_t keySize = 32;        // X25519 keys, chaining keys, AEAD keys
inline constexpr size_t hashSize = 32;       // BLAKE2s-256
inline constexpr size_t macSize = 16;        // mac1, mac2
inline constexpr size_t aeadTagSize = 16;    // Poly1305
inline constexpr size_t aeadNonceSize = 12;  // 4 zero bytes, then the counter
inline constexpr size_t timestampSize = 12;  // TAI64N

inline constexpr size_t messageInitiationSize = 148;
inline constexpr size_t messageResponseSize = 92;
inline constexpr size_t messageCookieReplySize = 64;
inline constexpr size_t messageTransportHeaderSize = 16;
inline constexpr size_t messageKeepaliveSize = messageTransportHeaderSize + aeadTagSize;  // 32

inline constexpr std::chrono::seconds rekeyTimeout = 5s;       // retransmit an initiation
inline constexpr std::chrono::seconds rekeyAttemptTime = 90s;  // give up a handshake attempt
inline constexpr std::chrono::seconds rekeyAfterTime = 120s;   // start a new handshake
inline constexpr std::chrono::seconds rejectAfterTime = 180s;  // keys no longer used at all
inline constexpr std::chrono::seconds cookieRefreshTime = 120s;  // a cookie from a reply is used this long
inline constexpr std::chrono::seconds keepaliveTimeout = 10s;  // data received, nothing sent: a keepalive
inline constexpr std::chrono::seconds zeroKeysAfter = 3 * rejectAfterTime;  // keys past this are wiped

// ---- Our limits ----

inline constexpr std::chrono::seconds timerPeriod = 1s;
inline constexpr std::chrono::seconds defaultKeepalive = 25s;
inline constexpr int defaultMTU = 1340;
inline constexpr int minMTU = 576;                   // below it a configured MTU is ignored
inline constexpr int64_t maxKeepaliveSeconds = 65535;  // WireGuard's tools accept 1 to 65535
inline constexpr uint64_t sendCounterLimit = uint64_t(1) << 60;
inline constexpr size_t queueBound = 256;
// A game's packet that waited this long for keys is worse than lost: it is dropped, not sent.
inline constexpr std::chrono::seconds queueStaleAfter = 1s;
inline constexpr size_t receiveBufferSize = 65535;
inline constexpr std::chrono::milliseconds readErrorPause = 50ms;
inline constexpr size_t replayWindowBits = 2048;
inline constexpr size_t replayWindowWords = replayWindowBits / 64;
// The word holding `last` may be partly ahead of it, so one word less than the window is usable.
inline constexpr uint64_t replayWindowAccept = replayWindowBits - 64;  // 1984
// Spacing of the process-wide handshake timestamps, so that servers never see a repeated one.
inline constexpr std::chrono::milliseconds timestampSpacing = 20ms;
inline constexpr size_t maxHandshakes = rekeyAttemptTime / rekeyTimeout;  // 18 initiations an attempt

}  // namespace orvik::wg
