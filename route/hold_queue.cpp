#include "route/hold_queue.h"

#include <cstring>

namespace orvik::route {

namespace {
constexpr size_t kPacketBuffer = 65535;
}

holdQueue::holdQueue() {
  // Made once; pages that no packet touches stay unbacked.
  for (slot& s : slots_) s.buf = std::make_unique_for_overwrite<uint8_t[]>(kPacketBuffer);
}

holdQueue::added holdQueue::add(flow f, std::span<const uint8_t> pkt, const sys::divAddr& addr, bool onlyBehind) {
  std::lock_guard lk(mu);
  size_t ofFlow = 0;
  slot* free = nullptr;
  for (slot& s : slots_) {
    if (s.used && s.f == f) ofFlow++;
    if (!s.used && !free) free = &s;
  }
  if (onlyBehind && ofFlow == 0) return added::no;
  if (!free || ofFlow >= kPerFlow || pkt.size() > kPacketBuffer) return added::full;
  std::memcpy(free->buf.get(), pkt.data(), pkt.size());
  free->len = uint32_t(pkt.size());
  free->addr = addr;
  free->f = f;
  free->seq = nextSeq_++;
  free->used = true;
  used_.fetch_add(1, std::memory_order_release);
  return added::yes;
}

void holdQueue::release(const std::function<bool(std::span<uint8_t>, sys::divAddr&, bool)>& decide) {
  std::lock_guard rl(releaseMu);
  uint64_t from = 0;  // packets before this one were offered in this pass
  for (;;) {
    slot* next = nullptr;
    {
      std::lock_guard lk(mu);
      // The oldest packet not yet offered in this pass whose flow has nothing older held.
      for (;;) {
        next = nullptr;
        for (slot& s : slots_)
          if (s.used && s.seq >= from && (!next || s.seq < next->seq)) next = &s;
        if (!next) break;
        bool behind = false;
        for (const slot& s : slots_) behind = behind || (s.used && s.f == next->f && s.seq < next->seq);
        if (!behind) break;
        from = next->seq + 1;
      }
    }
    if (!next) return;
    // Decided without the lock, so that capture tasks adding packets do not wait on a send.
    const bool done = decide(std::span(next->buf.get(), next->len), next->addr, next->f.v6);
    std::lock_guard lk(mu);
    from = next->seq + 1;
    if (done) {
      next->used = false;
      used_.fetch_sub(1, std::memory_order_release);
    }
  }
}

}  // namespace orvik::route
