// Any bytes as a DNS answer: no crash, no read outside the message, a lower-case question name,
// and the Router's learning only ever of names at or below its login domains.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "route/dns.h"
#include "route/router.h"

using namespace orvik::route;

namespace {

orvik::ManualClock& manualClock() {
  static orvik::ManualClock c;
  return c;
}

Router& router() {
  static std::shared_ptr<Router> r = [] {
    auto r = NewRouter({10, 66, 66, 2}, 1340, [](uint8_t, uint16_t, bool) { return std::string(); }, manualClock());
    r->SetPolicy({{"game.exe", "smart"}}, {"login.game.test", "a"});
    return r;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> msg(data, data + size);

  dnsAnswer a;
  const bool ok = parseDNSAnswer(msg, a);
  if (!ok && (!a.name.empty() || !a.addrs.empty())) std::abort();
  for (char c : a.name)
    if (c >= 'A' && c <= 'Z') std::abort();
  // Each address comes from a record of at least 15 bytes (pointer name, fixed part, data).
  if (a.addrs.size() * 15 > size) std::abort();

  std::string name;
  for (size_t pos = 0; pos < size && pos < 64; pos += 7) {
    auto [end, named] = readName(msg, pos, name);
    if (named && (end <= pos || end > size)) std::abort();
  }

  const size_t before = router().LoginIPCount();
  router().LearnDNS(msg);
  const size_t after = router().LoginIPCount();
  const bool wanted = ok && (domainMatch(a.name, "login.game.test") || domainMatch(a.name, "a"));
  if (after != before && !wanted) std::abort();
  if (after > before + a.addrs.size()) std::abort();

  // Keeps the learned set from growing over a long run.
  manualClock().advance(std::chrono::minutes(10));
  router().Cleanup();
  return 0;
}
