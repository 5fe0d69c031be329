#include "route/login_set.h"

namespace orvik::route {

loginSet::loginSet(size_t cap) : cap_(cap) {}

void loginSet::learn(uint32_t addr, Clock::Mono expiry) {
  auto [it, added] = expiry_.try_emplace(addr, expiry);
  if (!added) {
    // A renewed address moves in the order; its node is reused, so a repeated answer allocates nothing.
    auto node = order_.extract({it->second, addr});
    it->second = expiry;
    node.value().first = expiry;
    order_.insert(std::move(node));
    return;
  }
  order_.emplace(expiry, addr);
  if (expiry_.size() > cap_) dropSoonest();
}

void loginSet::expire(Clock::Mono now) {
  while (!order_.empty() && order_.begin()->first < now) dropSoonest();
}

void loginSet::dropSoonest() {
  expiry_.erase(order_.begin()->second);
  order_.erase(order_.begin());
}

}  // namespace orvik::route
