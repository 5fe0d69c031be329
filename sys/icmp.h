// ICMP echo, with the contract of iphlpapi's IcmpCreateFile / IcmpSendEcho / IcmpCloseHandle.
//
// The reply buffer receives ICMP_ECHO_REPLY records (x64 layout, 40 bytes each): Address
// (4 bytes, network order), Status (uint32, 0 = success), RoundTripTime (uint32, ms), DataSize
// (uint16), Reserved, Data pointer, IP options; the reply data follows the records.
#pragma once

#include <cstdint>

namespace orvik::sys {

inline constexpr uintptr_t kIcmpInvalidHandle = ~uintptr_t{0};
inline constexpr uint32_t kIcmpEchoReplySize = 40;

// A handle for echo requests; 0 or kIcmpInvalidHandle when none could be made.
uintptr_t icmpCreateFile();
// Sends one echo request with `data` to `dst` (4 address bytes, network order) and waits up to
// `timeoutMs` for the reply; returns the number of replies stored in `reply` (0: none).
uint32_t icmpSendEcho(uintptr_t h, const uint8_t dst[4], const void* data, uint16_t size, void* reply,
                      uint32_t replySize, uint32_t timeoutMs);
void icmpCloseHandle(uintptr_t h);

}  // namespace orvik::sys
