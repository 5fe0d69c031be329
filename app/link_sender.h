// The capture engine's way into the live link's tunnel. A failover puts the new relay's tunnel
// in place while the engine keeps running, so that no packet of a game goes direct in between.
//
// The per-packet calls take no lock and allocate nothing: the live tunnel is one atomic load.
// Every tunnel put in place stays alive (its owner closes it) as long as this object, since a
// capture task may still be inside a call on it; a connection sees a handful at most.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "route/sender.h"

namespace orvik::app {

class linkSender final : public route::Sender {
 public:
  // From now on every packet goes to `s`.
  void use(std::shared_ptr<route::Sender> s);

  void Send(std::span<const uint8_t> pkt) override;
  void SendBatch(std::span<const std::span<const uint8_t>> pkts) override;
  // A turn of the live tunnel, marked with the tunnel it belongs to: one redeemed after a switch
  // releases its place on the old tunnel, and its packets go to the new one unordered.
  uint64_t TakeTurn() override;
  void SendInTurn(uint64_t turn, std::span<const std::span<const uint8_t>> pkts) override;

 private:
  static constexpr unsigned kSlotShift = 56;
  static constexpr uint64_t kTurnMask = (uint64_t{1} << kSlotShift) - 1;

  route::Sender* live(uint64_t& slot) const;

  // The tunnels by the number of their switch, modulo 256; a turn can only be that old if 256
  // switches came between one read and its send.
  std::array<std::atomic<route::Sender*>, 256> slots_{};
  std::atomic<uint64_t> switches_{0};  // the live tunnel's number

  std::mutex mu_;  // guards kept_; taken only by use()
  std::vector<std::shared_ptr<route::Sender>> kept_;
};

}  // namespace orvik::app
