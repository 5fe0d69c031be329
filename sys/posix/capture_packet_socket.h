// The Linux capture layer's inbound copies: a packet socket on the real interface whose kernel
// filter (classic BPF) passes only the DNS answers an inbound handle asks for.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "sys/posix/capture_filter.h"

namespace orvik::sys::capture {

// A copy of each arriving UDP packet from the filter's source port on the interface `ifIndex`,
// IPv4 and/or IPv6 as the filter asks. The kernel filters, so that the task does not wake for
// every arriving packet; IPv6 packets with extension headers are left to matchesInbound. The
// socket is non-blocking; `ifName` only names the interface in errors.
Result<int> packetSocket(const Filter& f, uint32_t ifIndex, const std::string& ifName);

}  // namespace orvik::sys::capture
