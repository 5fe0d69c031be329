#include "app/link_sender.h"

namespace orvik::app {

void linkSender::use(uint8_t path, std::shared_ptr<route::Sender> s) {
  if (path >= route::kMaxPaths) return;
  std::lock_guard lk(mu_);
  live_[path].store(s.get(), std::memory_order_release);
  bool others = false;
  for (size_t p = 1; p < route::kMaxPaths; p++) others = others || live_[p].load(std::memory_order_relaxed);
  single_.store(!others, std::memory_order_release);
  if (s) kept_.push_back(std::move(s));
}

template <class Give>
void linkSender::split(std::span<const std::span<const uint8_t>> pkts, Give give) {
  std::array<std::array<std::span<const uint8_t>, kChunk>, route::kMaxPaths> parts;
  std::array<size_t, route::kMaxPaths> n{};
  auto flush = [&] {
    for (uint8_t p = 0; p < route::kMaxPaths; p++) {
      if (n[p] > 0) give(p, std::span<const std::span<const uint8_t>>(parts[p].data(), n[p]));
      n[p] = 0;
    }
  };
  for (size_t i = 0; i < pkts.size(); i++) {
    const uint8_t p = router_->PathOf(pkts[i]);
    if (p >= route::kMaxPaths) continue;
    parts[p][n[p]++] = pkts[i];
    if (n[p] == kChunk) flush();
  }
  flush();
}

void linkSender::Send(std::span<const uint8_t> pkt) {
  const uint8_t p = single() ? 0 : router_->PathOf(pkt);
  if (route::Sender* s = live(p)) s->Send(pkt);
}

void linkSender::SendBatch(std::span<const std::span<const uint8_t>> pkts) {
  if (single()) {
    if (route::Sender* s = live(0)) s->SendBatch(pkts);
    return;
  }
  split(pkts, [&](uint8_t p, std::span<const std::span<const uint8_t>> part) {
    if (route::Sender* s = live(p)) s->SendBatch(part);
  });
}

uint64_t linkSender::TakeTurn() {
  const uint64_t n = turns_.fetch_add(1, std::memory_order_relaxed);
  turnSlot& slot = ring_[n % kRing];
  for (uint8_t p = 0; p < route::kMaxPaths; p++) {
    route::Sender* s = live(p);
    slot.sender[p] = s;
    slot.turn[p] = s ? s->TakeTurn() : 0;
  }
  return n;
}

void linkSender::SendInTurn(uint64_t turn, std::span<const std::span<const uint8_t>> pkts) {
  const turnSlot slot = ring_[turn % kRing];
  // Each session's part goes in the turn taken on its tunnel, or, when that tunnel was replaced
  // since, to the live one; every turn taken is redeemed, empty where nothing is for it.
  std::array<bool, route::kMaxPaths> redeemed{};
  auto give = [&](uint8_t p, std::span<const std::span<const uint8_t>> part) {
    route::Sender* s = live(p);
    if (slot.sender[p] && slot.sender[p] == s && !redeemed[p]) {
      s->SendInTurn(slot.turn[p], part);
      redeemed[p] = true;
    } else if (s) {
      s->SendBatch(part);
    }
  };
  if (single()) {
    if (!pkts.empty()) give(0, pkts);
  } else {
    split(pkts, give);
  }
  for (uint8_t p = 0; p < route::kMaxPaths; p++) {
    if (slot.sender[p] && !redeemed[p]) slot.sender[p]->SendInTurn(slot.turn[p], {});
  }
}

}  // namespace orvik::app
