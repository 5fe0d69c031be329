// When the tunnel re-opens its socket: the PC's network changed under it.
//
// A connected UDP socket keeps the source address chosen when it was opened. When that address
// goes (a new lease, another Wi-Fi, a cable pulled and another link taking the default route),
// its datagrams fail or leave from an address the relay cannot answer. Once a second the tunnel
// asks which source the system would choose toward the server now, from a fresh connected socket
// that sends nothing; a different one, or a write that failed since the last look, means: open a
// new socket and handshake from it. WireGuard servers follow a peer to the address of its latest
// authenticated message, so the relay and the keys stay the same.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "sys/udp.h"
#include "wg/constants.h"

namespace orvik::wg {

using ip4 = std::array<uint8_t, 4>;

class SocketRenewal {
 public:
  // A write failed. A full send buffer or a refusal by the server's host says the network works.
  void sendFailed(const Error& why) {
    if (!why.is(sys::UdpBufferFull) && !why.is(sys::UdpRefused)) failed_ = true;
  }
  // Since the last renewal a write failed in a way that says the network changed.
  bool failedHard() const { return failed_; }
  // Whether a failed write may re-open the socket at once: once per timer period, so that a
  // machine without any network does not open a socket per packet (the tick looks again).
  bool mayRenewNow(Clock::Mono now) {
    if (triedAt_ && now - *triedAt_ < timerPeriod) return false;
    triedAt_ = now;
    return true;
  }
  // `route`: the source the system would choose toward the server now (none without a route);
  // `bound`: the socket's own. Nothing to renew to without a route.
  bool due(const std::optional<ip4>& route, const ip4& bound) const {
    return route && (failed_ || *route != bound);
  }
  // A new socket is open; it greets the server with a handshake at the next look.
  void renewed() {
    failed_ = false;
    greet_ = true;
  }
  bool handshakeDue() const { return greet_; }
  void greeted() { greet_ = false; }

 private:
  bool failed_ = false;
  bool greet_ = false;
  std::optional<Clock::Mono> triedAt_;
};

// The source address toward `remote` that the system chooses now (a connected UDP socket, opened
// and closed; nothing is sent), or none when there is no route.
std::optional<ip4> routeSource(const sys::UdpAddr& remote);

}  // namespace orvik::wg
