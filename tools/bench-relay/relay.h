// The relay's two tasks around a Peer: one reads the UDP socket in batches (recvmmsg), answers
// initiations and writes the peer's inner packets to the TUN device; the other reads the TUN
// device until it is empty (up to a batch), seals each packet with the current session and
// writes the batch with one sendmmsg. One task per direction keeps each direction's packets in
// the order they came; buffers are made once, so no packet allocates. After a batch each task
// looks again for a moment before it sleeps: under bulk load a sleep and a wake-up per batch cost
// the relay more than the looking (TCP through it: about 700 Mbit/s before, up to 1,300 after).
//
// Lock order: Peer's mu_ and epMu_ are never held together.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "tools/bench-relay/peer.h"

namespace orvik::benchrelay {

struct RelayConfig {
  std::string tunName;
  wg::Key privateKey;
  wg::PublicKey peerPublic{};
  wg::Key psk;  // all zero: none
  std::vector<prefix4> allowed;
  uint16_t listenPort = 51820;
  int socketBuffer = 16 << 20;  // SO_RCVBUF and SO_SNDBUF, forced past the system's limit as root
};

// Datagrams and packets each task has moved; each field is written by one task only.
struct relayCounters {
  std::atomic<uint64_t> rxDatagrams{0};  // read from the socket
  std::atomic<uint64_t> rxBatches{0};    // socket reads that returned datagrams
  std::atomic<uint64_t> handshakes{0};   // initiations answered
  std::atomic<uint64_t> badInitiations{0};
  std::atomic<uint64_t> otherMessages{0};  // neither initiation nor transport
  std::array<std::atomic<uint64_t>, verdictCount> transport{};  // by verdict
  std::atomic<uint64_t> tunWriteErrors{0};
  std::atomic<uint64_t> txPackets{0};     // read from the TUN device and sent
  std::atomic<uint64_t> txBatches{0};
  std::atomic<uint64_t> txNoSession{0};   // read before a confirmed session or a known endpoint
  std::atomic<uint64_t> txSendErrors{0};
};

class Relay {
 public:
  // Binds the socket (0.0.0.0:listenPort) and makes the TUN device; starts nothing.
  static Result<std::unique_ptr<Relay>> open(const RelayConfig& cfg);
  // Stops and joins the tasks, closes the socket and the device.
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  void start();
  const relayCounters& counters() const { return counters_; }
  // One line of the counters, for the log.
  std::string summary() const;
  // What the socket buffers came to (the kernel doubles what it was asked).
  int receiveBuffer() const;
  int sendBuffer() const;

 private:
  Relay(const RelayConfig& cfg, int sock, int tun, int stop);
  void receiveLoop();
  void sendLoop();
  // False when the stop event fired.
  bool waitReadable(int fd);

  Peer peer_;
  const int sock_;
  const int tun_;
  const int stop_;  // an eventfd: readable once the relay stops (the send task polls it)
  std::atomic<bool> stopping_{false};  // the receive task looks at it between reads
  relayCounters counters_;

  std::mutex epMu_;  // guards endpoint_ and haveEndpoint_: where the peer's last authentic message came from
  sockaddr_in endpoint_{};
  bool haveEndpoint_ = false;

  std::jthread rx_;
  std::jthread tx_;
};

}  // namespace orvik::benchrelay
