#include "sys/dns_flush.h"

#include <gtest/gtest.h>

namespace orvik::sys {
namespace {

// DnsFlushResolverCache itself (Wine's in the Windows lane); on Linux the resolver's cache when
// systemd-resolved runs, else nothing to flush.
TEST(DnsFlushTest, FlushSucceeds) {
  auto r = flushResolverCache();
  EXPECT_TRUE(r) << r.error().text();
}

}  // namespace
}  // namespace orvik::sys
