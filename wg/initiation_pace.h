// Spacing of handshake initiations toward one server.
//
// WireGuard servers drop a second initiation from the same peer within 20 ms as a flood, and one
// whose timestamp is not above the last one they took. A probe and the tunnel that follows it
// speak with the same static key, and so do probes of two regions that name one server: each
// would lose an initiation and wait a whole retry. So every initiation to a server is noted
// here; the tunnel's first one waits out the spacing, and a probe builds and sends each one in
// the server's turn (after the spacing, one sender at a time, so timestamps reach the server in
// order). The servers count in real time, so this does too, whatever Clock drives the callers.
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

// The server's turn for one initiation, held while it is built and sent: taking it waits until
// no one else holds it and the spacing since the last initiation to `peer` has passed; giving it
// back notes the initiation, when sent() was called, as sent then. Lock order: a turn before the
// timestamp mutex; no tunnel mutex is held while waiting for one.
class initiationTurn {
 public:
  explicit initiationTurn(const PublicKey& peer);
  ~initiationTurn();
  initiationTurn(const initiationTurn&) = delete;
  initiationTurn& operator=(const initiationTurn&) = delete;

  void sent() { sent_ = true; }

 private:
  const PublicKey peer_;
  struct peerTurn* turn_;
  bool sent_ = false;
};

}  // namespace orvik::wg
