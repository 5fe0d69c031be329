// A real WireGuard server for integration tests (Linux, root): wireguard-go in a network
// namespace of its own, joined to ours by a veth pair, configured with `wg` and `ip`, with a UDP
// echo service on its tunnel address. Everything it made is removed when it goes away; leftovers
// of earlier runs that died are removed when the first server starts.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "sys/udp.h"
#include "wg/key.h"

namespace orvik::wg::testing {

struct WgServerOptions {
  bool withPsk = false;  // the client peer gets a preshared key
  uint16_t echoPort = 7;
  bool oneCpu = false;   // wireguard-go runs pinned to one CPU (taskset), so that it is easily loaded
  // Another server program in wireguard-go's place, configured by bench-relay's arguments
  // (tools/bench-relay/main.cpp) instead of `wg set`; empty: wireguard-go. peerTransfer() and
  // hasHandshake() ask `wg` and so serve wireguard-go only.
  std::string program;
};

class WgServer {
 public:
  static Result<std::unique_ptr<WgServer>> start(WgServerOptions opts = {});
  ~WgServer();
  WgServer(const WgServer&) = delete;
  WgServer& operator=(const WgServer&) = delete;

  // The client side's configuration text, with our key pair and (when set) the preshared key.
  std::string clientConfig(std::chrono::seconds keepalive = std::chrono::seconds(25)) const;
  // The same with another preshared key than the server holds.
  std::string clientConfigWithPsk(const Key& psk) const;

  sys::UdpAddr endpoint() const { return {serverVeth_, listenPort_}; }
  std::array<uint8_t, 4> tunnelAddr() const { return {10, 77, 0, 1}; }  // the echo service's address
  std::array<uint8_t, 4> clientAddr() const { return {10, 77, 0, 2}; }
  uint16_t echoPort() const { return opts_.echoPort; }

  // What the server has received from and sent to the client peer (`wg show ... transfer`).
  struct transfer {
    uint64_t rx = 0;
    uint64_t tx = 0;
  };
  Result<transfer> peerTransfer() const;
  // Whether the server has completed a handshake with the client.
  Result<bool> hasHandshake() const;

  // Drops `percent` of the datagrams that reach the server's listen port, at random.
  Result<> dropTowardServer(int percent);
  // Datagrams dropped so far by that rule.
  Result<uint64_t> droppedTowardServer() const;

  // Arms a capture on the server's veth: the next transport data message (not a keepalive) that
  // the server sends is sent a second time, unchanged. `replayed()` turns true after that.
  Result<> replayNextData();
  bool replayed() const { return replayed_.load(); }

  // Counts, from now on, the handshake messages between the server and our side of the veth
  // (by type, in the server's namespace); messageCounts() reads them.
  Result<> countMessages();
  struct messageCounts {
    uint64_t initiationsIn = 0;  // type 1 from our side
    uint64_t responsesOut = 0;   // type 2 to our side
    uint64_t cookiesOut = 0;     // type 3 to our side
    uint64_t cookiesAll = 0;     // type 3 to anyone (the flood's source included)
    uint64_t initiationsOut = 0; // type 1 to our side: the server's own handshakes
    uint64_t responsesIn = 0;    // type 2 from our side: our answers to them
  };
  Result<messageCounts> messages() const;

  // Sends `datagram` to the server from inside its namespace, `burst` copies in one sendmmsg
  // every `every`, until stopFlood().
  Result<> flood(std::span<const uint8_t> datagram, int burst, std::chrono::milliseconds every);
  void stopFlood();

  // Our side gets a second address with a route to the server from it that is used only once
  // the first address is gone (removeClientAddress): a network change that leaves another route.
  Result<std::array<uint8_t, 4>> addSpareClientAddress();
  // Removes the first address of our side (and with it the route through it).
  Result<> removeClientAddress();
  // Our side sends toward the server at 8 kbit/s from now on, holding what waits (a link far
  // slower than what is sent): the sockets' send buffers fill.
  Result<> throttleTowardServer();

  // The server drops its sessions with us and knows us again at our address and `clientPort`:
  // its next packet to us starts a handshake of its own.
  Result<> forgetClient(uint16_t clientPort);
  // A UDP datagram from the echo service to our tunnel address at `port`, through the tunnel.
  Result<> sendToClient(uint16_t port, std::span<const uint8_t> payload);

  // Runs a command inside the namespace; its standard output.
  Result<std::string> nsRun(std::vector<std::string> argv) const;

 private:
  WgServer() = default;
  Result<> setUp();
  void startEcho();

  WgServerOptions opts_;
  std::string ns_;
  std::string ifName_;     // the wireguard interface in the namespace
  std::string vethOut_;    // our end
  std::string vethIn_;     // the namespace's end
  std::array<uint8_t, 4> serverVeth_{};
  std::array<uint8_t, 4> clientVeth_{};
  uint16_t listenPort_ = 51820;
  std::string dir_;        // key files
  Key serverPriv_;
  PublicKey serverPub_{};
  Key clientPriv_;
  PublicKey clientPub_{};
  Key psk_;
  int wgPid_ = -1;

  std::unique_ptr<sys::UdpSocket> echo_;
  std::thread echoThread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> replayed_{false};
  std::thread replayThread_;
  std::atomic<bool> flooding_{false};
  std::thread floodThread_;
  int replayFd_ = -1;
};

}  // namespace orvik::wg::testing
