#include "route/echo4.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/checksum.h"

namespace orvik::route {

namespace {

constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kTTL = 64;

}  // namespace

size_t buildEcho4(std::span<uint8_t> out, const Addr4& src, const Addr4& dst, uint16_t id, uint16_t seq) {
  if (out.size() < kEcho4Size) return 0;
  uint8_t* p = out.data();
  std::fill_n(p, kEcho4Size, uint8_t{0});
  p[0] = 0x45;
  storeBE16(p + 2, kEcho4Size);
  p[8] = kTTL;
  p[9] = kProtoICMP;
  std::copy(src.begin(), src.end(), p + 12);
  std::copy(dst.begin(), dst.end(), p + 16);
  storeBE16(p + 10, csumFold(csumAdd(0, {p, 20})));

  uint8_t* icmp = p + 20;
  icmp[0] = kEchoRequest;
  storeBE16(icmp + 4, id);
  storeBE16(icmp + 6, seq);
  // The payload names us to anyone reading a capture.
  std::copy_n("orvikln", 8, icmp + 8);
  storeBE16(icmp + 2, csumFold(csumAdd(0, {icmp, kEcho4Size - 20})));
  return kEcho4Size;
}

std::optional<echo4Reply> parseEchoReply4(std::span<const uint8_t> b, const Addr4& to, uint16_t id) {
  if (b.size() < 20 || b[0] >> 4 != 4) return std::nullopt;
  const size_t ihl = size_t(b[0] & 0x0F) * 4;
  const size_t total = loadBE16(&b[2]);
  if (ihl < 20 || total < ihl + 8 || total > b.size()) return std::nullopt;
  if (b[9] != kProtoICMP || (loadBE16(&b[6]) & 0x3FFF) != 0) return std::nullopt;  // no fragments
  if (!std::equal(to.begin(), to.end(), &b[16])) return std::nullopt;
  std::span<const uint8_t> icmp = b.subspan(ihl, total - ihl);
  if (icmp[0] != kEchoReply || icmp[1] != 0 || loadBE16(&icmp[4]) != id) return std::nullopt;
  if (csumFold(csumAdd(0, icmp)) != 0) return std::nullopt;
  echo4Reply r;
  std::copy_n(&b[12], 4, r.from.begin());
  r.seq = loadBE16(&icmp[6]);
  return r;
}

}  // namespace orvik::route
