// The Internet checksum (RFC 1071): one's-complement sums of big-endian 16-bit words, and the
// IPv4, TCP and UDP checksums of a whole packet built from them. The one copy for the router,
// the echo packets, the capture layers, ICMP and the tools.
#pragma once

#include <cstdint>
#include <span>

namespace orvik {

// Adds the run's big-endian 16-bit words to `sum`; an odd last byte counts as its value × 256.
uint32_t csumAdd(uint32_t sum, std::span<const uint8_t> b);
// The one's complement of `sum` folded to 16 bits.
uint16_t csumFold(uint32_t sum);

// Writes the IPv4 header checksum and, for a TCP or UDP packet that is not a fragment and holds
// its whole transport header, the transport checksum (a UDP zero sent as 0xFFFF), as
// WinDivertHelperCalcChecksums does. False, with nothing written, when `pkt` is no IPv4 packet or
// is shorter than its header or its total length says.
bool fillChecksums4(std::span<uint8_t> pkt);

}  // namespace orvik
