// How the capture engine hands packets to the tunnel.
#pragma once

#include <cstdint>
#include <span>

namespace orvik::route {

class Sender {
 public:
  virtual ~Sender() = default;
  // Takes one IPv4 packet. The bytes are valid only until Send returns: an implementation
  // finishes with them, or copies them, before it returns.
  virtual void Send(std::span<const uint8_t> pkt) = 0;
  // Several packets, in order, on the same terms: for a capture that reads them in batches.
  virtual void SendBatch(std::span<const std::span<const uint8_t>> pkts) {
    for (auto p : pkts) Send(p);
  }
  // For capture tasks that read one source at once: a turn taken right after each read, and
  // redeemed by exactly one SendInTurn with that read's packets (possibly none), sends them
  // behind those of every earlier turn, whichever task finishes deciding first. So one flow's
  // packets keep the order they were read in.
  virtual uint64_t TakeTurn() { return 0; }
  virtual void SendInTurn(uint64_t turn, std::span<const std::span<const uint8_t>> pkts) {
    (void)turn;
    if (!pkts.empty()) SendBatch(pkts);
  }
};

}  // namespace orvik::route
