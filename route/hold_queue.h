// Packets held while the owner of their port is looked up, so that a new program's first
// packets wait a few milliseconds for the right path instead of taking the wrong one, and the
// capture tasks go on with other packets meanwhile.
//
// Bounded: kSlots packets in all, kPerFlow per flow, in buffers made once; a packet that finds
// no room is dropped, as a full link would. Packets of a flow leave in the order they came: a
// packet whose flow has packets held joins them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "sys/divert.h"

namespace orvik::route {

class holdQueue {
 public:
  static constexpr size_t kSlots = 32;
  static constexpr size_t kPerFlow = 8;

  struct flow {
    uint8_t proto = 0;
    uint16_t port = 0;
    bool v6 = false;
    friend bool operator==(const flow&, const flow&) = default;
  };
  enum class added { no, yes, full };

  holdQueue();

  // Whether anything is held; the capture tasks look no further when nothing is.
  bool any() const { return used_.load(std::memory_order_acquire) > 0; }
  // Adds a copy of the packet: always, or (onlyBehind) only when packets of its flow are held.
  // `full`: there was no room and the packet is to be dropped.
  added add(flow f, std::span<const uint8_t> pkt, const sys::divAddr& addr, bool onlyBehind);
  // Offers the held packets in order to `decide`, which returns false to keep a packet (its
  // owner is still pending; the rest of its flow stays behind it). Runs one at a time.
  void release(const std::function<bool(std::span<uint8_t> pkt, sys::divAddr& addr, bool v6)>& decide);

 private:
  struct slot {
    std::unique_ptr<uint8_t[]> buf;
    uint32_t len = 0;
    sys::divAddr addr;
    flow f;
    uint64_t seq = 0;  // arrival order
    bool used = false;  // held; stays so while release decides it
  };

  std::mutex releaseMu;  // one release at a time; taken before mu
  // Guards the slots.
  std::mutex mu;
  slot slots_[kSlots];
  uint64_t nextSeq_ = 0;
  std::atomic<size_t> used_{0};
};

}  // namespace orvik::route
