// A view of one IPv4 TCP or UDP packet in the caller's buffer, and the checksum and MSS fixes
// that follow an address rewrite. Nothing here allocates or fails: a packet that does not fit the
// rules is simply not parsed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

namespace orvik::route {

// An IPv4 address as it stands in a header (network order).
using Addr4 = std::array<uint8_t, 4>;

struct pkt4 {
  std::span<uint8_t> raw;  // the packet, cut to its IPv4 total length; writes change the packet
  int ihl = 0;             // IPv4 header length in bytes, 20 to 60
  uint8_t proto = 0;       // 6 (TCP) or 17 (UDP)
  Addr4 src{};             // copies taken when the view was built
  Addr4 dst{};
  uint16_t sport = 0;  // host order
  uint16_t dport = 0;

  // Recomputes the IPv4 header checksum and the TCP or UDP checksum in `raw`.
  void fixChecksums();
  // Lowers the MSS option of a TCP SYN (or SYN+ACK) to `mss`; never raises it. Checksums are
  // left to fixChecksums.
  void clampMSS(uint16_t mss);
  // Write the address into the header and into the view's copy.
  void setSrc(const Addr4& a);
  void setDst(const Addr4& a);
};

// Recognises an IPv4 TCP or UDP packet that is not a later fragment. The flag is false when the
// packet was refused; the view then carries nothing usable.
std::pair<pkt4, bool> parse4(std::span<uint8_t> b);

// The UDP payload of an IPv4 or IPv6 packet, cut to the packet's own length; empty when the
// packet is no UDP, is cut short or is a later fragment. IPv6 hop-by-hop, routing, destination
// options and fragment headers are stepped over; any other next header ends the walk.
std::span<const uint8_t> udpPayload(std::span<uint8_t> b);

// Destinations that never leave the local network (private, loopback, link-local, shared
// address space, multicast and above). Only the first two bytes decide.
bool localDst(const Addr4& d);
// The same for a 16-byte IPv6 destination: fe80::/10, fc00::/7, ff00::/8 and ::1.
bool localDst6(std::span<const uint8_t> d);

}  // namespace orvik::route
