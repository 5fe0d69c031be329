// The path each game server's new flows take: per remote IPv4 address, one of the connection's
// relay sessions or the direct path. What was learnt per server stays for the connection's life,
// so the next match's flows start on the right path.
//
// Fixed in size (open addressing, no allocation); not thread-safe: the router's mu guards it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvik::route {

// The sessions a connection holds at most; path 0 is the connected (primary) one.
inline constexpr size_t kMaxPaths = 3;
inline constexpr uint8_t kPathPrimary = 0;
// New flows of the server leave on the direct path (only with the player's setting).
inline constexpr uint8_t kPathDirect = 0xFE;

class serverPaths {
 public:
  // The path for new flows to `server` (the address bytes as one word): `otherwise` unless set.
  uint8_t get(uint32_t server, uint8_t otherwise = kPathPrimary) const;
  // False when the table is full: the server stays on the primary path.
  bool set(uint32_t server, uint8_t path);
  // Every server on path `from` moves to `to` (a lost session's servers).
  void move(uint8_t from, uint8_t to);

  static constexpr size_t kSlots = 256;

 private:
  struct slot {
    uint32_t server = 0;
    uint8_t path = kPathPrimary;
    bool used = false;
  };
  size_t home(uint32_t server) const { return (server * 2654435761u) % kSlots; }

  std::array<slot, kSlots> slots_{};
};

}  // namespace orvik::route
