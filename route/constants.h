// Values of the traffic steering: the wire formats it reads, then our own limits and times.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvik::route {

// IPv4 (RFC 791), TCP (RFC 793) and UDP (RFC 768).
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr size_t kIPv4MinHeader = 20;
inline constexpr size_t kTCPMinHeader = 20;
inline constexpr size_t kUDPHeader = 8;
inline constexpr size_t kTCPChecksumAt = 16;
inline constexpr size_t kUDPChecksumAt = 6;
inline constexpr uint8_t kTCPFlagSYN = 0x02;
inline constexpr uint8_t kTCPOptEnd = 0;
inline constexpr uint8_t kTCPOptNop = 1;
inline constexpr uint8_t kTCPOptMSS = 2;
inline constexpr uint8_t kTCPOptMSSLen = 4;

// IPv6 (RFC 8200): the fixed header, then TCP or UDP when no extension header follows.
inline constexpr size_t kIPv6Header = 40;
inline constexpr size_t kIPv6MinPorts = kIPv6Header + 8;

// DNS (RFC 1035).
inline constexpr size_t kDNSHeader = 12;
inline constexpr uint8_t kDNSFlagQR = 0x80;
inline constexpr uint16_t kDNSTypeA = 1;
inline constexpr uint16_t kDNSClassIN = 1;
inline constexpr size_t kDNSRecordFixed = 10;  // type, class, TTL, data length
inline constexpr int kDNSMaxJumps = 20;        // ends pointer loops

// Our own limits and times.
inline constexpr int kDefaultMTU = 1340;
inline constexpr int kMSSOverhead = 40;  // IPv4 header + TCP header, both without options
inline constexpr std::chrono::seconds kNatIdle{1800};
inline constexpr std::chrono::seconds kActiveWindow{60};
inline constexpr std::chrono::seconds kLoginLifetime = std::chrono::hours(12);
// Learned login addresses held per connection: forged answers cannot grow memory beyond it.
inline constexpr size_t kMaxLoginIPs = 4096;

}  // namespace orvik::route
