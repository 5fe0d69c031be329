#include "route/packet.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/bytes.h"
#include "base/checksum.h"
#include "route/constants.h"

namespace orvik::route {

std::pair<pkt4, bool> parse4(std::span<uint8_t> b) {
  pkt4 p;
  if (b.size() < kIPv4MinHeader) return {p, false};
  if (b[0] >> 4 != 4) return {p, false};
  const size_t ihl = static_cast<size_t>(b[0] & 0x0F) * 4;
  if (ihl < kIPv4MinHeader) return {p, false};
  const size_t total = loadBE16(&b[2]);
  if (total < ihl || b.size() < total) return {p, false};
  // Later fragments carry no transport header; the first one (offset 0) does.
  if ((loadBE16(&b[6]) & 0x1FFF) != 0) return {p, false};
  const uint8_t proto = b[9];
  if (proto == kProtoTCP) {
    if (total < ihl + kTCPMinHeader) return {p, false};
  } else if (proto == kProtoUDP) {
    if (total < ihl + kUDPHeader) return {p, false};
  } else {
    return {p, false};
  }
  p.raw = b.first(total);
  p.ihl = static_cast<int>(ihl);
  p.proto = proto;
  std::memcpy(p.src.data(), &b[12], 4);
  std::memcpy(p.dst.data(), &b[16], 4);
  p.sport = loadBE16(&b[ihl]);
  p.dport = loadBE16(&b[ihl + 2]);
  return {p, true};
}

std::span<const uint8_t> udpPayload(std::span<uint8_t> b) {
  if (!b.empty() && b[0] >> 4 == 4) {
    auto [p, ok] = parse4(b);
    if (!ok || p.proto != kProtoUDP) return {};
    return p.raw.subspan(size_t(p.ihl) + kUDPHeader);
  }
  constexpr size_t kFixed = 40;
  if (b.size() < kFixed || b[0] >> 4 != 6) return {};
  const size_t end = kFixed + loadBE16(&b[4]);  // a jumbogram (length 0) carries nothing here
  if (end > b.size()) return {};
  uint8_t next = b[6];
  size_t at = kFixed;
  // Each step moves at least 8 bytes inside `end`, so the walk ends.
  for (;;) {
    switch (next) {
      case kProtoUDP:
        if (end - at < kUDPHeader) return {};
        return b.subspan(at + kUDPHeader, end - at - kUDPHeader);
      case 0:    // hop-by-hop options
      case 43:   // routing
      case 60: {  // destination options
        if (end - at < 2) return {};
        const size_t len = (size_t(b[at + 1]) + 1) * 8;
        if (end - at < len) return {};
        next = b[at];
        at += len;
        break;
      }
      case 44:  // fragment: only the first one carries the UDP header
        if (end - at < 8) return {};
        if ((loadBE16(&b[at + 2]) & 0xFFF8) != 0) return {};
        next = b[at];
        at += 8;
        break;
      default:
        return {};
    }
  }
}

void pkt4::fixChecksums() {
  const size_t hl = static_cast<size_t>(ihl);
  // A view that parse4 did not build may be anything; leave such bytes alone.
  if (hl < kIPv4MinHeader || raw.size() < hl) return;
  // Each sum leaves out the two checksum bytes, which is the same as summing them as zero, and
  // does not read back bytes just written (a stalled store-to-load forward on every packet).
  uint8_t* b = raw.data();
  uint32_t hsum = csumAdd(0, raw.first(10));
  hsum = csumAdd(hsum, raw.subspan(12, hl - 12));
  storeBE16(b + 10, csumFold(hsum));

  std::span<uint8_t> seg = raw.subspan(hl);
  const size_t at = proto == kProtoTCP ? kTCPChecksumAt : kUDPChecksumAt;
  if (seg.size() < at + 2) return;
  uint32_t sum = csumAdd(0, raw.subspan(12, 8));  // pseudo-header: source and destination
  sum += proto;
  sum += static_cast<uint32_t>(seg.size());
  sum = csumAdd(sum, seg.first(at));
  sum = csumAdd(sum, seg.subspan(at + 2));
  uint16_t c = csumFold(sum);
  // In UDP a zero checksum means "none"; the computed zero is sent as its other form.
  if (c == 0 && proto != kProtoTCP) c = 0xFFFF;
  storeBE16(seg.data() + at, c);
}

void pkt4::clampMSS(uint16_t mss) {
  if (proto != kProtoTCP) return;
  const size_t hl = static_cast<size_t>(ihl);
  if (hl < kIPv4MinHeader || raw.size() < hl + kTCPMinHeader) return;
  std::span<uint8_t> t = raw.subspan(hl);
  if ((t[13] & kTCPFlagSYN) == 0) return;
  const size_t thl = static_cast<size_t>(t[12] >> 4) * 4;
  if (thl < kTCPMinHeader || thl > t.size()) return;
  std::span<uint8_t> opts = t.subspan(kTCPMinHeader, thl - kTCPMinHeader);
  size_t i = 0;
  for (;;) {
    if (i >= opts.size()) return;
    const uint8_t kind = opts[i];
    if (kind == kTCPOptEnd) return;
    if (kind == kTCPOptNop) {
      ++i;
      continue;
    }
    if (i + 1 >= opts.size()) return;
    const size_t len = opts[i + 1];
    if (len < 2 || i + len > opts.size()) return;
    if (kind == kTCPOptMSS && len == kTCPOptMSSLen) break;
    i += len;
  }
  if (mss < loadBE16(&opts[i + 2])) storeBE16(&opts[i + 2], mss);
}

void pkt4::setSrc(const Addr4& a) {
  if (raw.size() >= kIPv4MinHeader) std::memcpy(raw.data() + 12, a.data(), 4);
  src = a;
}

void pkt4::setDst(const Addr4& a) {
  if (raw.size() >= kIPv4MinHeader) std::memcpy(raw.data() + 16, a.data(), 4);
  dst = a;
}

bool localDst(const Addr4& d) {
  const uint8_t a = d[0], b = d[1];
  return a == 10 || a == 127 || a >= 224 || (a == 172 && b >= 16 && b <= 31) ||
         (a == 192 && b == 168) || (a == 169 && b == 254) || (a == 100 && b >= 64 && b <= 127);
}

bool localDst6(std::span<const uint8_t> d) {
  if (d.size() != 16) return false;
  if (d[0] == 0xFF) return true;                       // multicast
  if ((d[0] & 0xFE) == 0xFC) return true;              // unique local
  if (d[0] == 0xFE && (d[1] & 0xC0) == 0x80) return true;  // link-local
  return std::all_of(d.begin(), d.end() - 1, [](uint8_t x) { return x == 0; }) && d[15] == 1;  // ::1
}

}  // namespace orvik::route
