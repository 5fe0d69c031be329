#include "base/checksum.h"

#include <bit>
#include <cstring>
#include <utility>

#include "base/bytes.h"

namespace orvik {

uint32_t csumAdd(uint32_t sum, std::span<const uint8_t> b) {
  // Σ(hi·256 + lo) = 256·Σhi + Σlo, modulo 2^32 just like the word-by-word sum. The byte sums
  // run 8 bytes at a time in four 16-bit lanes each, emptied every 256 steps before a lane
  // (at most 255 per step) can overflow.
  constexpr uint64_t kLanes = 0x00FF00FF00FF00FFull;
  const uint8_t* p = b.data();
  const size_t n = b.size();
  uint64_t hi = 0, lo = 0;
  size_t i = 0;
  while (n - i >= 8) {
    uint64_t even = 0, odd = 0;
    const size_t stop = n - i > 8 * 256 ? i + 8 * 256 : n;
    for (; i + 8 <= stop; i += 8) {
      uint64_t x;
      std::memcpy(&x, p + i, 8);
      even += x & kLanes;
      odd += (x >> 8) & kLanes;
    }
    if constexpr (std::endian::native == std::endian::big) std::swap(even, odd);
    auto lanes = [](uint64_t v) { return (v & 0xFFFF) + (v >> 16 & 0xFFFF) + (v >> 32 & 0xFFFF) + (v >> 48); };
    hi += lanes(even);
    lo += lanes(odd);
  }
  for (; i + 1 < n; i += 2) {
    hi += p[i];
    lo += p[i + 1];
  }
  sum += static_cast<uint32_t>(hi) * 256u + static_cast<uint32_t>(lo);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1]) << 8;
  return sum;
}

uint16_t csumFold(uint32_t sum) {
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

bool fillChecksums4(std::span<uint8_t> pkt) {
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4) return false;
  const size_t ihl = size_t(pkt[0] & 0x0F) * 4;
  const size_t total = loadBE16(&pkt[2]);
  if (ihl < 20 || total < ihl || total > pkt.size()) return false;
  uint8_t* p = pkt.data();
  storeBE16(p + 10, 0);
  storeBE16(p + 10, csumFold(csumAdd(0, pkt.first(ihl))));

  const uint8_t proto = p[9];
  const size_t l4 = total - ihl;
  size_t at;
  if (proto == 6 && l4 >= 20) {
    at = 16;
  } else if (proto == 17 && l4 >= 8) {
    at = 6;
  } else {
    return true;
  }
  // A fragment's transport checksum covers the whole datagram, which no one fragment holds.
  if ((p[6] & 0x3F) != 0 || p[7] != 0) return true;
  uint8_t* t = p + ihl;
  storeBE16(t + at, 0);
  uint32_t sum = csumAdd(0, pkt.subspan(12, 8));  // pseudo-header: source and destination
  sum += proto + uint32_t(l4);
  uint16_t c = csumFold(csumAdd(sum, {t, l4}));
  // In UDP a zero checksum means "none"; the computed zero is sent as its other form.
  if (proto == 17 && c == 0) c = 0xFFFF;
  storeBE16(t + at, c);
  return true;
}

}  // namespace orvik
