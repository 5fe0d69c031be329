#include "route/active_map.h"

#include <mutex>

namespace orvik::route {

void activeMap::store(std::string_view name, Clock::Mono t) {
  const auto ticks = t.time_since_epoch().count();
  {
    std::shared_lock lk(mu_);
    auto it = names_.find(name);
    if (it != names_.end()) {
      it->second.store(ticks, std::memory_order_relaxed);
      return;
    }
  }
  std::unique_lock lk(mu_);
  names_[std::string(name)].store(ticks, std::memory_order_relaxed);
}

std::vector<std::string> activeMap::recent(Clock::Mono now, Clock::Duration window) const {
  std::vector<std::string> out;
  std::shared_lock lk(mu_);
  for (const auto& [name, ticks] : names_) {
    const Clock::Mono t{Clock::Duration(ticks.load(std::memory_order_relaxed))};
    if (now - t < window) out.push_back(name);
  }
  return out;
}

}  // namespace orvik::route
