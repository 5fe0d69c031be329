// Any bytes through the IPv4 packet view: no crash, no read outside the buffer, and a parsed TCP
// or UDP packet leaves clampMSS and fixChecksums with checksums that verify. The UDP payload
// walk (IPv4 or IPv6) stays inside the buffer. The first two bytes
// of the input are the clamp value; the rest, copied to a buffer of exactly its size, is the
// packet.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "route/packet.h"
#include "route/router.h"
#include "route/test_packets.h"

using namespace orvik::route;

namespace {

uint16_t mssValue(std::span<const uint8_t> opts) {
  // Mirrors the walk only far enough to find where the first MSS option is, for the check below.
  for (size_t i = 0; i < opts.size();) {
    if (opts[i] == 0) return 0;
    if (opts[i] == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= opts.size() || opts[i + 1] < 2 || i + opts[i + 1] > opts.size()) return 0;
    if (opts[i] == 2 && opts[i + 1] == 4) return static_cast<uint16_t>(opts[i + 2] << 8 | opts[i + 3]);
    i += opts[i + 1];
  }
  return 0;
}

uint16_t synMSS(const pkt4& p) {
  if (p.proto != 6) return 0;
  std::span<const uint8_t> t = p.raw.subspan(p.ihl);
  const size_t thl = size_t(t[12] >> 4) * 4;
  if (!(t[13] & 0x02) || thl < 20 || thl > t.size()) return 0;
  return mssValue(t.subspan(20, thl - 20));
}

Router& router() {
  static orvik::ManualClock clock;
  static std::shared_ptr<Router> r = [] {
    auto r = NewRouter({10, 66, 66, 2}, 1340, [](uint8_t, uint16_t port, bool) {
      return port % 2 ? std::string("game.exe") : std::string();
    }, clock);
    r->SetPolicy({{"game.exe", "full"}}, {});
    return r;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint16_t mss = static_cast<uint16_t>(data[0] << 8 | data[1]);
  std::vector<uint8_t> buf(data + 2, data + size);

  auto payload = udpPayload(buf);
  if (!payload.empty() && (payload.data() < buf.data() || payload.data() + payload.size() > buf.data() + buf.size()))
    std::abort();

  auto [p, ok] = parse4(buf);
  if (!ok) return 0;
  if (p.raw.data() != buf.data() || p.raw.size() > buf.size() || p.ihl < 20 || size_t(p.ihl) > p.raw.size() ||
      (p.proto != 6 && p.proto != 17))
    std::abort();

  const uint16_t before = synMSS(p);
  p.clampMSS(mss);
  const uint16_t after = synMSS(p);
  if (after > before || (before > mss && after != mss) || (before <= mss && after != before)) std::abort();
  p.fixChecksums();
  if (!testpkt::checksumsValid(p.raw)) std::abort();

  // The same bytes through the Router, both ways.
  std::vector<uint8_t> out(data + 2, data + size);
  auto r = router().Outbound(out, 1, 2);
  if (r.tunnel && !testpkt::checksumsValid(r.pkt)) std::abort();
  std::vector<uint8_t> in(data + 2, data + size);
  auto back = router().Inbound(in);
  if (back.ok && !testpkt::checksumsValid(back.pkt)) std::abort();
  return 0;
}
