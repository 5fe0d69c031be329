// How the capture engine hands packets to the tunnel.
#pragma once

#include <cstdint>
#include <span>

namespace orvik::route {

class Sender {
 public:
  virtual ~Sender() = default;
  // Takes one IPv4 packet. The bytes are valid only until Send returns: an implementation
  // finishes with them, or copies them, before it returns.
  virtual void Send(std::span<const uint8_t> pkt) = 0;
};

}  // namespace orvik::route
