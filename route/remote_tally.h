// Tunnelled packets per remote IPv4 address, so that the client can name a game's servers. The
// table is fixed in size and updated under the router's write lock, which the translation entry
// already takes for each tunnelled packet: counting adds no lock and no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "route/packet.h"

namespace orvik::route {

struct busyRemote {
  Addr4 ip{};
  std::string program;  // the program that started its count, cut to remoteTally::kNameMax bytes
  uint64_t packets = 0;
};

class remoteTally {
 public:
  static constexpr size_t kSlots = 64;
  static constexpr size_t kNameMax = 63;

  // The caller serialises count against itself and against busiest.
  void count(const Addr4& ip, std::string_view program, Clock::Mono now);
  // Up to `n` addresses with a packet less than `window` before `now`, most packets first.
  std::vector<busyRemote> busiest(Clock::Mono now, Clock::Duration window, size_t n) const;

 private:
  struct slot {
    uint32_t key = 0;  // the address bytes as one word; 0 marks a free slot (0.0.0.0 is never a peer)
    uint64_t packets = 0;
    Clock::Mono last{};
    uint8_t nameLen = 0;
    std::array<char, kNameMax> name{};
  };
  static constexpr size_t kProbe = 8;  // slots searched from an address's home slot

  std::array<slot, kSlots> slots_{};
};

}  // namespace orvik::route
