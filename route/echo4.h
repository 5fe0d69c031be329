// ICMP echo (RFC 792) in IPv4 packets of our own, for measuring a server's round trip through the
// tunnel: the request is built with the tunnel address as its source and sent like any tunnelled
// packet; the reply is recognised by its identifier before anything routes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "route/packet.h"

namespace orvik::route {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr size_t kEcho4Size = 20 + 8 + 8;  // IPv4 header, ICMP header, 8 payload bytes

struct echo4Reply {
  Addr4 from{};
  uint16_t seq = 0;
};

// Writes an echo request of kEcho4Size bytes into `out`; returns the bytes written, or 0 when
// `out` is too small.
size_t buildEcho4(std::span<uint8_t> out, const Addr4& src, const Addr4& dst, uint16_t id, uint16_t seq);
// An echo reply to `to` carrying identifier `id`, with a valid ICMP checksum; nothing otherwise.
std::optional<echo4Reply> parseEchoReply4(std::span<const uint8_t> pkt, const Addr4& to, uint16_t id);

}  // namespace orvik::route
