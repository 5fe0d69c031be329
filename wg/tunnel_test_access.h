// Test-only access to a Tunnel's insides: the send counter, the socket, the cookie and the
// receive path.
#pragma once

#include <vector>

#include "wg/tunnel.h"

namespace orvik::wg {

struct TunnelTestAccess {
  static void setSendCounter(Tunnel& t, uint64_t c) {
    std::lock_guard lk(t.mu_);
    t.cur_->kp.sendCounter = c;
  }
  // Ends the socket under the tunnel, as a vanished network would: its writes fail from now on.
  static void breakSocket(Tunnel& t) { t.currentConn()->close(); }
  static bool holdsCookie(Tunnel& t) {
    std::lock_guard lk(t.mu_);
    return t.cookies_.holds(t.clock_.now());
  }
  // One datagram through the receive task's path, on the caller's task. For a tunnel that was
  // never started, so that nothing else reads its socket.
  static void receive(Tunnel& t, std::span<const uint8_t> datagram) {
    std::vector<std::vector<uint8_t>> one{{datagram.begin(), datagram.end()}};
    receiveBatch(t, one);
  }
  // Datagrams as one batch read would hand them over, in order. Decrypted in place.
  static void receiveBatch(Tunnel& t, std::vector<std::vector<uint8_t>>& datagrams) {
    std::vector<sys::UdpDatagram> msgs;
    for (auto& d : datagrams) msgs.push_back({d, d.size()});
    t.receiveBatch(msgs);
  }
  static bool hasKeys(Tunnel& t) {
    std::lock_guard lk(t.mu_);
    return t.cur_ != nullptr || t.prev_ != nullptr || t.next_ != nullptr;
  }
  static size_t queued(Tunnel& t) {
    std::lock_guard lk(t.mu_);
    return t.queueLen_;
  }
};

}  // namespace orvik::wg
