// The tunnel's send ring: where the capture tasks leave their packets, in order, and from where
// one of them at a time seals and writes them, several per socket call.
//
// A sender copies its packets into free slots and returns; the sender that finds no drain
// running takes the drain role and writes runs of slots until the ring is empty, so senders
// never queue up behind each other's writes. A full ring makes a sender wait for room, or, when
// nobody drains, write one run itself first. Turns order whole batches: a turn's packets enter
// the ring after those of every earlier turn.
//
// Lock order: the ring's mutex is never held together with another lock of the tunnel; the
// drain writes (under the tunnel's mutex) with it released.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>

#include "wg/constants.h"

namespace orvik::wg {

// Largest packet the tunnel carries: an IPv4 total length is 16 bits.
inline constexpr size_t maxPacket = 65535;
inline constexpr size_t maxPadded = (maxPacket + 15) / 16 * 16;
// The largest transport message.
inline constexpr size_t maxTransportMessage = messageTransportHeaderSize + maxPadded + aeadTagSize;

class SendRing {
 public:
  static constexpr size_t slotCount = 32;

  // Left uninitialised: the pages become memory only as packets use them.
  SendRing() : slots_(std::make_unique_for_overwrite<uint8_t[]>(slotCount * maxTransportMessage)) {}

  // Slot i: a transport message's room, the packet at its plaintext's offset.
  uint8_t* slot(size_t i) { return slots_.get() + i * maxTransportMessage; }
  // The packet length in slot i; read by the drainer for the slots of its run.
  size_t length(size_t i) const { return lens_[i]; }

  // Copies the packets in, in order (one lock for as many as fit: a batch stays together,
  // behind no other sender's). `drainer`: whether the caller holds the drain role; set here when
  // it takes it, and then the caller drains once it has returned. `writeRun(first, n)` writes
  // slots [first, first + n), called without the ring's lock.
  template <class WriteRun>
  void enqueue(std::span<const std::span<const uint8_t>> pkts, bool& drainer, WriteRun&& writeRun) {
    std::unique_lock lk(mu_);
    for (auto pkt : pkts) {
      if (pkt.size() > maxPacket) continue;  // cannot be an IPv4 packet
      while (count_ == slotCount) {
        if (drainer || !draining_) {
          // Full, and nobody else drains: this caller writes what is there first.
          draining_ = drainer = true;
          lk.unlock();
          drain(writeRun, false);
          lk.lock();
          continue;
        }
        room_.wait(lk);
      }
      size_t i = (head_ + count_) % slotCount;
      if (!pkt.empty()) std::memcpy(slot(i) + messageTransportHeaderSize, pkt.data(), pkt.size());
      lens_[i] = pkt.size();
      count_++;
    }
    if (count_ > 0 && !draining_) draining_ = drainer = true;
  }

  // By the holder of the drain role: writes runs until the ring is empty and then gives the role
  // up (`release`), or writes one run and keeps it.
  template <class WriteRun>
  void drain(WriteRun&& writeRun, bool release = true) {
    for (;;) {
      size_t first, n;
      {
        std::lock_guard lk(mu_);
        if (count_ == 0) {
          if (release) draining_ = false;
          return;
        }
        first = head_;
        n = std::min(count_, slotCount - head_);  // up to the ring's end
      }
      writeRun(first, n);
      {
        std::lock_guard lk(mu_);
        head_ = (head_ + n) % slotCount;
        count_ -= n;
      }
      room_.notify_all();
      if (!release) return;
    }
  }

  uint64_t takeTurn() { return nextTurn_.fetch_add(1); }
  // Waits until every earlier turn entered the ring, or `bound` passed (a turn that is never
  // redeemed: a task that ended between its read and its send).
  void awaitTurn(uint64_t turn, std::chrono::milliseconds bound) {
    std::unique_lock lk(mu_);
    turnEntered_.wait_for(lk, bound, [&] { return turnsDone_ >= turn; });
  }
  // The turn's packets are in.
  void turnDone(uint64_t turn) {
    {
      std::lock_guard lk(mu_);
      turnsDone_ = std::max(turnsDone_, turn + 1);
    }
    turnEntered_.notify_all();
  }

 private:
  // Fixed after construction; a slot belongs to the sender that fills it until it is counted,
  // then to the drainer until its run is written.
  const std::unique_ptr<uint8_t[]> slots_;
  std::atomic<uint64_t> nextTurn_{0};

  std::mutex mu_;  // guards everything below
  std::condition_variable room_;          // a drain freed slots
  std::condition_variable turnEntered_;   // a turn entered the ring
  std::array<size_t, slotCount> lens_{};  // the packet length in each slot
  size_t head_ = 0;                       // the oldest filled slot
  size_t count_ = 0;                      // filled slots from head_
  bool draining_ = false;                 // a sender holds the drain role
  uint64_t turnsDone_ = 0;                // turns below this have entered the ring
};

}  // namespace orvik::wg
