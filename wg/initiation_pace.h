// Spacing of handshake initiations toward one server.
//
// WireGuard servers drop a second initiation from the same peer within 20 ms as a flood. A probe
// and the tunnel that follows it speak with the same static key, so a tunnel started right after
// its server was probed would lose its first initiation and wait a whole retransmission (5 s)
// before traffic flows. Both note what they send here, and the tunnel's first initiation waits
// out the spacing. The servers count in real time, so this does too, whatever Clock drives the
// tunnel's timers.
#pragma once

#include <chrono>

#include "wg/key.h"

namespace orvik::wg {

using paceClock = std::chrono::steady_clock;
inline constexpr std::chrono::milliseconds initiationSpacing{50};  // above the servers' 20 ms

// Records an initiation to `peer` sent at `at`.
void noteInitiation(const PublicKey& peer, paceClock::time_point at = paceClock::now());
// How long an initiation to `peer` at `now` must wait for the spacing (zero when none is due).
paceClock::duration initiationWait(const PublicKey& peer, paceClock::time_point now);
// Sleeps out initiationWait(peer, now).
void awaitInitiationSpacing(const PublicKey& peer);

}  // namespace orvik::wg
