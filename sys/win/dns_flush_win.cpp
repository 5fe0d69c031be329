#include "sys/dns_flush.h"

#include "sys/win/system_dll.h"

namespace orvik::sys {

namespace {
using FlushFn = BOOL WINAPI();
win::SystemFunc<FlushFn> flush(L"dnsapi.dll", "DnsFlushResolverCache");
}  // namespace

Result<> flushResolverCache() {
  auto* fn = flush.get();
  if (!fn) return fail("DnsFlushResolverCache is not available");
  if (!fn()) return fail("DnsFlushResolverCache failed");
  return {};
}

}  // namespace orvik::sys
