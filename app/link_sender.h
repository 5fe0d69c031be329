// The capture engine's way into the connection's tunnels: each tunnelled packet goes to the
// tunnel of its flow's session (the router's path), and a failover puts the new relay's tunnel
// in place while the engine keeps running, so that no packet of a game goes direct in between.
//
// The per-packet calls take no lock of ours and allocate nothing: each session's tunnel is one
// atomic load, and a packet's session is the router's answer (its shared lock, released before
// the send). With one session only, the router is not asked. Every tunnel put in place stays
// alive (its owner closes it) as long as this object, since a capture task may still be inside
// a call on it; a connection sees a handful at most.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "route/router.h"
#include "route/sender.h"

namespace orvik::app {

class linkSender final : public route::Sender {
 public:
  // `router` decides each packet's session.
  explicit linkSender(std::shared_ptr<const route::Router> router) : router_(std::move(router)) {}

  // From now on session `path`'s packets go to `s` (null: nowhere, they drop).
  void use(uint8_t path, std::shared_ptr<route::Sender> s);

  void Send(std::span<const uint8_t> pkt) override;
  void SendBatch(std::span<const std::span<const uint8_t>> pkts) override;
  // A turn on every session's tunnel, so that each flow's packets keep their read order on its
  // own tunnel. A turn redeemed after its tunnel was replaced releases its place there, and its
  // packets go to the new one unordered.
  uint64_t TakeTurn() override;
  void SendInTurn(uint64_t turn, std::span<const std::span<const uint8_t>> pkts) override;

 private:
  static constexpr size_t kChunk = 64;  // packets split at once
  // The turns of one capture read: taken and redeemed on the same capture task, and the ring
  // comes round to a slot again only after kRing later reads.
  static constexpr size_t kRing = 256;
  struct turnSlot {
    std::array<route::Sender*, route::kMaxPaths> sender{};
    std::array<uint64_t, route::kMaxPaths> turn{};
  };

  route::Sender* live(uint8_t path) const {
    return path < route::kMaxPaths ? live_[path].load(std::memory_order_acquire) : nullptr;
  }
  bool single() const { return single_.load(std::memory_order_acquire); }
  // Splits `pkts` by session and hands each part to `give(path, part)`.
  template <class Give>
  void split(std::span<const std::span<const uint8_t>> pkts, Give give);

  const std::shared_ptr<const route::Router> router_;
  std::array<std::atomic<route::Sender*>, route::kMaxPaths> live_{};
  std::atomic<bool> single_{true};  // no tunnel but path 0's: no packet needs the router's answer
  std::atomic<uint64_t> turns_{0};
  std::array<turnSlot, kRing> ring_{};

  std::mutex mu_;  // guards kept_; taken only by use()
  std::vector<std::shared_ptr<route::Sender>> kept_;
};

}  // namespace orvik::app
