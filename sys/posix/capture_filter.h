// The Linux capture layer's filters: the WinDivert filters the engine writes, parsed into what
// they ask for, and the packet tests that stand in for WinDivert's own matching.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvik::sys::capture {

// What a filter of the engine asks for.
struct Filter {
  bool outbound = true;
  bool ipv4 = true, ipv6 = false;  // both only inbound: "(ip or ipv6)"
  bool tcp = true, udp = true;
  int32_t srcPort = -1;  // udp.SrcPort == N, or -1
  // (tcp or ip.DstAddr != skipIP or udp.DstPort != skipPort): the tunnel's own UDP.
  bool skip = false;
  std::array<uint8_t, 4> skipIP{};
  uint16_t skipPort = 0;
  // Destinations left out, as inclusive ranges of host-order addresses.
  std::vector<std::pair<uint32_t, uint32_t>> exempt;
};

// Parses the conjunctions of the engine's filters; anything else is a clear error.
Result<Filter> parseFilter(std::string_view text);

// Whether an IPv4 packet matches the filter (direction and interface aside).
bool matches4(const Filter& f, const uint8_t* pkt, size_t n);
// Whether an arriving packet matches an inbound filter: UDP from its source port, over IPv4 or
// IPv6 as the filter asks, the IPv6 extension headers stepped over; later fragments never do.
bool matchesInbound(const Filter& f, const uint8_t* pkt, size_t n);

}  // namespace orvik::sys::capture
