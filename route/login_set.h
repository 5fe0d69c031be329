// The login server addresses a smart-mode game's DNS answers named: each with its expiry, and
// the same entries in expiry order, so that expiring and capping take the soonest first without
// a scan.
//
// Both containers always hold the same entries; copying the set copies both (a connection moved
// to another router takes the set over whole), and a renewal moves an entry within the order.
// Not thread-safe: the router's mu guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/clock.h"

namespace orvik::route {

class loginSet {
 public:
  // `cap`: the most addresses held; adding one more drops the one expiring soonest.
  explicit loginSet(size_t cap);

  // Adds `addr` (the address bytes as one word) until `expiry`, or renews it to `expiry`.
  void learn(uint32_t addr, Clock::Mono expiry);
  bool contains(uint32_t addr) const { return expiry_.contains(addr); }
  // Drops every address whose expiry lies before `now`.
  void expire(Clock::Mono now);
  size_t size() const { return expiry_.size(); }

 private:
  void dropSoonest();

  size_t cap_;
  std::unordered_map<uint32_t, Clock::Mono> expiry_;   // address → expiry
  std::set<std::pair<Clock::Mono, uint32_t>> order_;   // the same entries, soonest expiry first
};

}  // namespace orvik::route
