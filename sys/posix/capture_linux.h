// The Linux capture layer: the eight WinDivert functions the binding takes, built in, over a TUN
// device and policy routing.
//
// While a handle is open, outbound IPv4 (and IPv6, when the system has an IPv6 default route)
// is routed into a TUN device of ours: the handles read the packets the stack sends there. A
// packet sent on with its outbound record leaves unchanged through a raw socket bound to the
// real interface (its fwmark takes the main table); a packet sent with an inbound record is
// written to the TUN device and reaches the stack as an arriving packet. DNS answers are copied
// from the real interface by a packet socket. The filter's exempt destinations (the tunnel's
// own endpoint, the local ranges) become rules that keep the main table. The last close removes
// every rule, route and device; the first open removes what a crashed run left behind.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvik::sys::capture {

// The library value the divert binding gets for the built-in layer, and its functions by name.
void* builtinLibrary();
void* builtinProc(const char* name);

// Whether the layer can work here at all: the TUN device file exists.
Result<> available();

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

// The sysctls a run changed (file, value before the run), recorded in `file` so that a later
// start restores them when a run could not (killed by a signal). The file's folder is made
// private to this user; a folder or file that another user could change is refused.
Result<> recordSysctls(const std::string& file, const std::vector<std::pair<std::string, std::string>>& changed);
// Writes back what `file` records and removes it; the number of values restored. Only numeric
// values of files under /proc/sys/net/ are taken from it.
int restoreRecordedSysctls(const std::string& file);

// The prefixes ("a.b.c.d/len") that cover an inclusive range of host-order addresses.
std::vector<std::string> rangePrefixes(uint32_t lo, uint32_t hi);

}  // namespace orvik::sys::capture
