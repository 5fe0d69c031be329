// The kill switch: what becomes of a packet bound for the tunnel while the tunnel cannot carry
// it (its relay stopped answering, or the connection is moving to another relay). Held, the
// default, means dropped: it is never sent direct, so a game server never sees the player's own
// address mid-match and a game that is blocked on the direct path is not exposed. Let go, it
// leaves on the direct path unchanged until the link is back.
//
// Two flags read by every tunnel-bound packet on the capture tasks: plain atomics, no lock and
// no allocation. The Core sets them; a change applies from the next packet on.
#pragma once

#include <atomic>

namespace orvik::route {

class linkHold {
 public:
  enum class verdict : uint8_t { tunnel, drop, direct };

  // On: hold (drop) while the link is down. Off: let it go direct.
  void setHold(bool on) { hold_.store(on, std::memory_order_relaxed); }
  bool hold() const { return hold_.load(std::memory_order_relaxed); }
  void setDown(bool down) { down_.store(down, std::memory_order_relaxed); }
  bool down() const { return down_.load(std::memory_order_relaxed); }

  // For a packet the policy sends to the tunnel.
  verdict decide() const {
    if (!down()) return verdict::tunnel;
    return hold() ? verdict::drop : verdict::direct;
  }

 private:
  std::atomic<bool> hold_{true};
  std::atomic<bool> down_{false};
};

}  // namespace orvik::route
