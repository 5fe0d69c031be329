// Flushing the system's DNS resolver cache (dnsapi's DnsFlushResolverCache).
#pragma once

#include "base/error.h"

namespace orvik::sys {

Result<> flushResolverCache();

}  // namespace orvik::sys
