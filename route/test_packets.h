// Packet builders and an independent checksum check, shared by the route tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "route/packet.h"

namespace orvik::route::testpkt {

inline void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline uint16_t get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// A word-at-a-time one's-complement sum, written apart from csumAdd so that it checks it.
inline uint32_t refSum(std::span<const uint8_t> b) {
  uint64_t s = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2) s += uint32_t(b[i]) << 8 | b[i + 1];
  if (b.size() % 2) s += uint32_t(b.back()) << 8;
  while (s > 0xFFFF) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint32_t>(s);
}

// True when the IPv4 header checksum and the TCP/UDP checksum both verify.
inline bool checksumsValid(std::span<const uint8_t> pkt) {
  const size_t ihl = size_t(pkt[0] & 0x0F) * 4;
  const size_t total = get16(pkt, 2);
  if (refSum(pkt.first(ihl)) != 0xFFFF) return false;
  std::vector<uint8_t> ph(pkt.begin() + 12, pkt.begin() + 20);
  const size_t len = total - ihl;
  ph.insert(ph.end(), {0, pkt[9], uint8_t(len >> 8), uint8_t(len)});
  ph.insert(ph.end(), pkt.begin() + ihl, pkt.begin() + total);
  return refSum(ph) == 0xFFFF;
}

struct Flow {
  Addr4 src;
  uint16_t sport;
  Addr4 dst;
  uint16_t dport;
};

inline std::vector<uint8_t> ipv4(const Flow& f, uint8_t proto, std::vector<uint8_t> transport) {
  put16(transport, 0, f.sport);
  put16(transport, 2, f.dport);
  std::vector<uint8_t> b(20 + transport.size());
  b[0] = 0x45;                // version 4, IHL 5
  put16(b, 2, static_cast<uint16_t>(b.size()));
  put16(b, 4, 0x1c46);        // identification
  put16(b, 6, 0x4000);        // DF, offset 0
  b[8] = 64;                  // TTL
  b[9] = proto;               // bytes 10-11, the header checksum, stay zero
  std::copy(f.src.begin(), f.src.end(), b.begin() + 12);
  std::copy(f.dst.begin(), f.dst.end(), b.begin() + 16);
  std::copy(transport.begin(), transport.end(), b.begin() + 20);
  return b;
}

// A UDP datagram with `payload` bytes of payload; checksums left zero.
inline std::vector<uint8_t> udp(const Flow& f, size_t payload) {
  std::vector<uint8_t> t(8 + payload, 0xA5);
  put16(t, 4, static_cast<uint16_t>(t.size()));
  put16(t, 6, 0);
  return ipv4(f, 17, t);
}

// A TCP segment with the given flags and options (a multiple of 4 bytes); checksums left zero.
inline std::vector<uint8_t> tcp(const Flow& f, uint8_t flags, std::vector<uint8_t> options = {}) {
  std::vector<uint8_t> t(20, 0);
  t[12] = static_cast<uint8_t>(((20 + options.size()) / 4) << 4);
  t[13] = flags;
  put16(t, 14, 64240);  // window
  t.insert(t.end(), options.begin(), options.end());
  return ipv4(f, 6, t);
}

// A DNS response to one A question for `name`, answered by one A record per address (owner
// names compressed to the question).
inline std::vector<uint8_t> dnsReply(const std::string& name, const std::vector<Addr4>& addrs, uint32_t ttl = 300) {
  std::vector<uint8_t> m = {
      0x12, 0x34,  // ID
      0x81, 0x80,  // QR, RD, RA, no error
      0x00, 0x01,  // one question
      0x00, 0x00,  // answers, set below
      0x00, 0x00, 0x00, 0x00,
  };
  put16(m, 6, static_cast<uint16_t>(addrs.size()));
  size_t start = 0;
  for (size_t i = 0; !name.empty() && i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      m.push_back(static_cast<uint8_t>(i - start));
      m.insert(m.end(), name.begin() + start, name.begin() + i);
      start = i + 1;
    }
  }
  m.push_back(0);
  m.insert(m.end(), {0, 1, 0, 1});  // type A, class IN
  for (const Addr4& a : addrs) {
    m.insert(m.end(), {0xC0, 0x0C, 0, 1, 0, 1});  // pointer to the question name, A, IN
    m.insert(m.end(), {uint8_t(ttl >> 24), uint8_t(ttl >> 16), uint8_t(ttl >> 8), uint8_t(ttl), 0, 4});
    m.insert(m.end(), a.begin(), a.end());
  }
  return m;
}

}  // namespace orvik::route::testpkt
