#include "app/link_sender.h"

namespace orvik::app {

void linkSender::use(std::shared_ptr<route::Sender> s) {
  std::lock_guard lk(mu_);
  const uint64_t n = kept_.empty() ? 0 : switches_.load(std::memory_order_relaxed) + 1;
  slots_[n % slots_.size()].store(s.get(), std::memory_order_release);
  switches_.store(n, std::memory_order_release);
  kept_.push_back(std::move(s));
}

route::Sender* linkSender::live(uint64_t& slot) const {
  slot = switches_.load(std::memory_order_acquire) % slots_.size();
  return slots_[slot].load(std::memory_order_acquire);
}

void linkSender::Send(std::span<const uint8_t> pkt) {
  uint64_t slot;
  if (route::Sender* s = live(slot)) s->Send(pkt);
}

void linkSender::SendBatch(std::span<const std::span<const uint8_t>> pkts) {
  uint64_t slot;
  if (route::Sender* s = live(slot)) s->SendBatch(pkts);
}

uint64_t linkSender::TakeTurn() {
  uint64_t slot;
  route::Sender* s = live(slot);
  return slot << kSlotShift | (s ? s->TakeTurn() & kTurnMask : 0);
}

void linkSender::SendInTurn(uint64_t turn, std::span<const std::span<const uint8_t>> pkts) {
  uint64_t slot;
  route::Sender* s = live(slot);
  if (!s) return;
  const uint64_t from = turn >> kSlotShift;
  if (from == slot) {
    s->SendInTurn(turn & kTurnMask, pkts);
    return;
  }
  // The turn was taken on a tunnel replaced since: it is given back there empty, so that the
  // old tunnel's later turns do not wait for it, and the packets go on through the live one.
  if (route::Sender* old = slots_[from].load(std::memory_order_acquire)) old->SendInTurn(turn & kTurnMask, {});
  if (!pkts.empty()) s->SendBatch(pkts);
}

}  // namespace orvik::app
