// Program name → time of its last tunnelled packet, safe for concurrent use on its own. Packets
// of a program already listed only read the map and store a time; a new name takes the write
// lock once.
#pragma once

#include <atomic>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace orvik::route {

class activeMap {
 public:
  void store(std::string_view name, Clock::Mono t);
  // Names whose time lies less than `window` before `now`; older ones stay in the map.
  std::vector<std::string> recent(Clock::Mono now, Clock::Duration window) const;

 private:
  mutable std::shared_mutex mu_;  // guards the shape of names_; each time is an atomic of its own
  std::map<std::string, std::atomic<Clock::Duration::rep>, std::less<>> names_;
};

}  // namespace orvik::route
