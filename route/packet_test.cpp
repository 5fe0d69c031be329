#include "route/packet.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "route/test_packets.h"

namespace orvik::route {
namespace {

using testpkt::checksumsValid;
using testpkt::get16;

// UDP 192.168.1.5:50000 → 203.0.113.7:3074 carrying "ping", both checksums correct.
const std::vector<uint8_t> kUDP = {
    0x45, 0x00, 0x00, 0x20,  // version 4, IHL 5, total length 32
    0x1c, 0x46, 0x40, 0x00,  // identification, DF, offset 0
    0x40, 0x11, 0x20, 0xd2,  // TTL 64, protocol UDP, header checksum
    0xc0, 0xa8, 0x01, 0x05,  // source 192.168.1.5
    0xcb, 0x00, 0x71, 0x07,  // destination 203.0.113.7
    0xc3, 0x50, 0x0c, 0x02,  // ports 50000 → 3074
    0x00, 0x0c, 0x53, 0xfd,  // UDP length 12, checksum
    'p',  'i',  'n',  'g',
};

// The same datagram after its source became 10.66.66.2.
const std::vector<uint8_t> kUDPFromTun = {
    0x45, 0x00, 0x00, 0x20, 0x1c, 0x46, 0x40, 0x00,
    0x40, 0x11, 0x96, 0x3b,  // header checksum for the new source
    0x0a, 0x42, 0x42, 0x02,  // source 10.66.66.2
    0xcb, 0x00, 0x71, 0x07, 0xc3, 0x50, 0x0c, 0x02,
    0x00, 0x0c, 0xc9, 0x66,  // UDP checksum for the new source
    'p',  'i',  'n',  'g',
};

// From 10.66.66.2 with a 3-byte payload: the odd last byte is the high byte of a word.
const std::vector<uint8_t> kUDPOdd = {
    0x45, 0x00, 0x00, 0x1f,  // total length 31
    0x1c, 0x46, 0x40, 0x00, 0x40, 0x11, 0x96, 0x3c, 0x0a, 0x42, 0x42, 0x02,
    0xcb, 0x00, 0x71, 0x07, 0xc3, 0x50, 0x0c, 0x02,
    0x00, 0x0b, 0xd4, 0xd4,  // UDP length 11, checksum
    'o',  'd',  'd',
};

// A header with options (IHL 6): the header checksum covers 24 bytes, the ports start at 24.
const std::vector<uint8_t> kUDPWithIPOptions = {
    0x46, 0x00, 0x00, 0x24,  // IHL 6, total length 36
    0x1c, 0x46, 0x40, 0x00,
    0x40, 0x11, 0x8b, 0xc9,  // header checksum over all 24 bytes
    0xc0, 0xa8, 0x01, 0x05, 0xcb, 0x00, 0x71, 0x07,
    0x94, 0x04, 0x00, 0x00,  // router alert option
    0xc3, 0x50, 0x0c, 0x02,  // ports 50000 → 3074
    0x00, 0x0c, 0x53, 0xfd, 'p', 'i', 'n', 'g',
};

// TCP SYN 192.168.1.5:50001 → 203.0.113.7:443 with MSS 1460, NOP, NOP, window scale.
const std::vector<uint8_t> kSYN = {
    0x45, 0x00, 0x00, 0x30, 0x1c, 0x46, 0x40, 0x00,
    0x40, 0x06, 0x20, 0xcd,  // protocol TCP, header checksum
    0xc0, 0xa8, 0x01, 0x05, 0xcb, 0x00, 0x71, 0x07,
    0xc3, 0x51, 0x01, 0xbb,  // ports 50001 → 443
    0x00, 0x00, 0x00, 0x01,  // sequence number
    0x00, 0x00, 0x00, 0x00,  // acknowledgment number
    0x70, 0x02, 0xfa, 0xf0,  // data offset 7, SYN, window 64240
    0xc5, 0x6b, 0x00, 0x00,  // checksum, urgent pointer
    0x02, 0x04, 0x05, 0xb4,  // MSS 1460
    0x01, 0x01, 0x04, 0x02,  // NOP, NOP, SACK permitted
};

// kSYN from 10.66.66.2 with MSS 1300.
const std::vector<uint8_t> kSYNFromTunClamped = {
    0x45, 0x00, 0x00, 0x30, 0x1c, 0x46, 0x40, 0x00, 0x40, 0x06, 0x96, 0x36,
    0x0a, 0x42, 0x42, 0x02, 0xcb, 0x00, 0x71, 0x07, 0xc3, 0x51, 0x01, 0xbb,
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x70, 0x02, 0xfa, 0xf0,
    0x3b, 0x75, 0x00, 0x00,  // checksum
    0x02, 0x04, 0x05, 0x14,  // MSS 1300
    0x01, 0x01, 0x04, 0x02,
};

const Addr4 kTun = {10, 66, 66, 2};

struct ParseCase {
  std::string name;
  std::vector<uint8_t> base;
  std::function<void(std::vector<uint8_t>&)> edit;
  bool ok;
};

TEST(Parse4Test, AcceptsOnlyWholeTCPAndUDPPackets) {
  auto set16 = [](size_t at, uint16_t v) {
    return [=](std::vector<uint8_t>& b) { testpkt::put16(b, at, v); };
  };
  auto setByte = [](size_t at, uint8_t v) { return [=](std::vector<uint8_t>& b) { b[at] = v; }; };
  const ParseCase cases[] = {
      {"plain UDP", kUDP, nullptr, true},
      {"plain TCP", kSYN, nullptr, true},
      {"19 bytes", kUDP, [](auto& b) { b.resize(19); }, false},
      {"version 6", kUDP, setByte(0, 0x65), false},
      {"header length field 4", kUDP, setByte(0, 0x44), false},
      {"total length larger than the buffer", kUDP, set16(2, 33), false},
      {"total length smaller than the header", kUDP, set16(2, 19), false},
      {"UDP with 7 transport bytes", kUDP, [](auto& b) { b.resize(27); testpkt::put16(b, 2, 27); }, false},
      {"UDP with exactly 8 transport bytes", kUDP, [](auto& b) { b.resize(28); testpkt::put16(b, 2, 28); }, true},
      {"TCP with 19 transport bytes", kSYN, [](auto& b) { b.resize(39); testpkt::put16(b, 2, 39); }, false},
      {"TCP with exactly 20 transport bytes", kSYN, [](auto& b) { b.resize(40); testpkt::put16(b, 2, 40); }, true},
      {"ICMP", kUDP, setByte(9, 1), false},
      {"GRE", kUDP, setByte(9, 47), false},
      {"first fragment (More-Fragments, offset 0)", kUDP, set16(6, 0x2000), true},
      {"later fragment (offset 185)", kUDP, set16(6, 185), false},
      {"later fragment (offset 1, DF)", kUDP, set16(6, 0x4001), false},
      {"header with options", kUDPWithIPOptions, nullptr, true},
      {"header length running past the total", kUDP, setByte(0, 0x4F), false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b = c.base;
    if (c.edit) c.edit(b);
    auto [p, ok] = parse4(b);
    EXPECT_EQ(ok, c.ok) << c.name;
  }
}

TEST(Parse4Test, ReadsTheFields) {
  std::vector<uint8_t> b = kUDPWithIPOptions;
  auto [p, ok] = parse4(b);
  ASSERT_TRUE(ok);
  EXPECT_EQ(p.ihl, 24);
  EXPECT_EQ(p.proto, 17);
  EXPECT_EQ(p.src, (Addr4{192, 168, 1, 5}));
  EXPECT_EQ(p.dst, (Addr4{203, 0, 113, 7}));
  EXPECT_EQ(p.sport, 50000);
  EXPECT_EQ(p.dport, 3074);
  EXPECT_EQ(p.raw.data(), b.data());  // a view, not a copy
}

TEST(Parse4Test, CutsTrailingPaddingOff) {
  std::vector<uint8_t> b = kUDP;
  b.insert(b.end(), {0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
  auto [p, ok] = parse4(b);
  ASSERT_TRUE(ok);
  EXPECT_EQ(p.raw.size(), 32u);
  p.setSrc(kTun);
  p.fixChecksums();
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 32), kUDPFromTun);
  EXPECT_EQ(b[32], 0xEE);  // the padding is outside the view and untouched
}

TEST(Pkt4Test, SetSrcAndSetDstWriteHeaderAndView) {
  std::vector<uint8_t> b = kUDP;
  auto [p, ok] = parse4(b);
  ASSERT_TRUE(ok);
  p.setSrc(kTun);
  p.setDst({1, 2, 3, 4});
  EXPECT_EQ(p.src, kTun);
  EXPECT_EQ(p.dst, (Addr4{1, 2, 3, 4}));
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 12, b.begin() + 20),
            (std::vector<uint8_t>{10, 66, 66, 2, 1, 2, 3, 4}));
}

struct ChecksumCase {
  std::string name;
  std::vector<uint8_t> want;
};

TEST(FixChecksumsTest, KnownAnswers) {
  // Each packet has its checksums scrambled and must come back byte for byte.
  const ChecksumCase cases[] = {
      {"UDP", kUDP},
      {"UDP after source rewrite", kUDPFromTun},
      {"UDP with odd payload", kUDPOdd},
      {"IPv4 header with options", kUDPWithIPOptions},
      {"TCP SYN", kSYN},
      {"TCP SYN from tunnel", kSYNFromTunClamped},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b = c.want;
    auto [p, ok] = parse4(b);
    ASSERT_TRUE(ok) << c.name;
    const size_t at = p.ihl + (p.proto == 6 ? 16 : 6);
    b[10] ^= 0x5A;
    b[at] ^= 0x33;
    b[at + 1] ^= 0x77;
    p.fixChecksums();
    EXPECT_EQ(b, c.want) << c.name;
  }
}

TEST(FixChecksumsTest, UDPWithoutChecksumLeavesWithOne) {
  std::vector<uint8_t> b = kUDP;
  b[26] = b[27] = 0;  // "no checksum"
  auto [p, ok] = parse4(b);
  ASSERT_TRUE(ok);
  p.fixChecksums();
  EXPECT_EQ(get16(b, 26), 0x53fd);
}

// Picks the last payload word so that the transport checksum comes out as zero.
std::vector<uint8_t> zeroSumPacket(std::vector<uint8_t> b) {
  auto [p, ok] = parse4(b);
  const size_t last = b.size() - 2;
  b[last] = b[last + 1] = 0;
  p.fixChecksums();
  const size_t at = p.ihl + (p.proto == 6 ? 16 : 6);
  const uint16_t c = get16(b, at);
  testpkt::put16(b, last, c);  // adding ~S to S gives 0xFFFF, whose complement is 0
  return b;
}

TEST(FixChecksumsTest, ZeroResultIsFFFFForUDPOnly) {
  std::vector<uint8_t> u = zeroSumPacket(kUDP);
  auto [pu, oku] = parse4(u);
  pu.fixChecksums();
  EXPECT_EQ(get16(u, 26), 0xFFFF);
  EXPECT_TRUE(checksumsValid(u));

  std::vector<uint8_t> t = zeroSumPacket(kSYN);
  auto [pt, okt] = parse4(t);
  pt.fixChecksums();
  EXPECT_EQ(get16(t, 36), 0x0000);
  EXPECT_TRUE(checksumsValid(t));
}

struct MSSCase {
  std::string name;
  uint8_t flags;
  std::vector<uint8_t> options;
  uint16_t clamp;
  std::vector<uint8_t> want;  // the options afterwards
};

TEST(ClampMSSTest, Options) {
  const testpkt::Flow f{{192, 168, 1, 5}, 50001, {203, 0, 113, 7}, 443};
  const MSSCase cases[] = {
      {"SYN above the clamp", 0x02, {2, 4, 0x05, 0xb4}, 1300, {2, 4, 0x05, 0x14}},
      {"SYN+ACK above the clamp", 0x12, {2, 4, 0x05, 0xb4}, 1300, {2, 4, 0x05, 0x14}},
      {"SYN below the clamp", 0x02, {2, 4, 0x04, 0xb0}, 1300, {2, 4, 0x04, 0xb0}},
      {"SYN at the clamp", 0x02, {2, 4, 0x05, 0x14}, 1300, {2, 4, 0x05, 0x14}},
      {"no SYN", 0x10, {2, 4, 0x05, 0xb4}, 1300, {2, 4, 0x05, 0xb4}},
      {"NOP NOP MSS", 0x02, {1, 1, 2, 4, 0x05, 0xb4, 0, 0}, 1300, {1, 1, 2, 4, 0x05, 0x14, 0, 0}},
      {"end of list before MSS", 0x02, {0, 0, 0, 0, 2, 4, 0x05, 0xb4}, 1300, {0, 0, 0, 0, 2, 4, 0x05, 0xb4}},
      {"length 0 before MSS", 0x02, {8, 0, 0, 0, 2, 4, 0x05, 0xb4}, 1300, {8, 0, 0, 0, 2, 4, 0x05, 0xb4}},
      {"length 1 before MSS", 0x02, {8, 1, 0, 0, 2, 4, 0x05, 0xb4}, 1300, {8, 1, 0, 0, 2, 4, 0x05, 0xb4}},
      {"length running past the options", 0x02, {8, 9, 0, 0, 2, 4, 0x05, 0xb4}, 1300, {8, 9, 0, 0, 2, 4, 0x05, 0xb4}},
      {"length byte outside the options", 0x02, {1, 1, 1, 8}, 1300, {1, 1, 1, 8}},
      {"MSS of length 6 stepped over", 0x02, {2, 6, 0x05, 0xb4, 0, 0, 2, 4, 0x05, 0xb4, 1, 1},
       1300, {2, 6, 0x05, 0xb4, 0, 0, 2, 4, 0x05, 0x14, 1, 1}},
      {"window scale, then MSS", 0x02, {3, 3, 7, 2, 4, 0x05, 0xb4, 0}, 1300, {3, 3, 7, 2, 4, 0x05, 0x14, 0}},
      {"only the first MSS counts", 0x02, {2, 4, 0x04, 0x00, 2, 4, 0x05, 0xb4}, 1300,
       {2, 4, 0x04, 0x00, 2, 4, 0x05, 0xb4}},
      {"no options", 0x02, {}, 1300, {}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b = testpkt::tcp(f, c.flags, c.options);
    auto [p, ok] = parse4(b);
    ASSERT_TRUE(ok) << c.name;
    p.clampMSS(c.clamp);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 40, b.end()), c.want) << c.name;
  }
}

TEST(ClampMSSTest, LeavesMalformedHeadersAndUDPAlone) {
  const testpkt::Flow f{{192, 168, 1, 5}, 50001, {203, 0, 113, 7}, 443};
  const std::vector<uint8_t> mss = {2, 4, 0x05, 0xb4};
  for (uint8_t offsetByte : {0x40, 0x90}) {  // data offset 4 (below 20 bytes), 9 (past the segment)
    std::vector<uint8_t> b = testpkt::tcp(f, 0x02, mss);
    b[32] = offsetByte;
    const std::vector<uint8_t> before = b;
    auto [p, ok] = parse4(b);
    ASSERT_TRUE(ok);
    p.clampMSS(1300);
    EXPECT_EQ(b, before) << int(offsetByte);
  }
  // A UDP payload that looks like a SYN with an MSS option.
  std::vector<uint8_t> u = testpkt::udp(f, 24);
  u[20 + 13] = 0x02;
  u[20 + 12] = 0x60;
  u[40] = 2, u[41] = 4, u[42] = 0x05, u[43] = 0xb4;
  const std::vector<uint8_t> before = u;
  auto [p, ok] = parse4(u);
  ASSERT_TRUE(ok);
  p.clampMSS(1300);
  EXPECT_EQ(u, before);
}

TEST(LocalDstTest, Ranges) {
  const struct {
    Addr4 a;
    bool local;
  } cases[] = {
      {{10, 0, 0, 1}, true},         {{127, 0, 0, 1}, true},      {{100, 64, 0, 1}, true},
      {{100, 127, 255, 255}, true},  {{100, 128, 0, 1}, false},   {{100, 63, 255, 255}, false},
      {{172, 15, 0, 1}, false},      {{172, 16, 0, 1}, true},     {{172, 31, 255, 255}, true},
      {{172, 32, 0, 1}, false},      {{192, 168, 1, 1}, true},    {{192, 169, 0, 1}, false},
      {{169, 254, 1, 1}, true},      {{169, 253, 1, 1}, false},   {{224, 0, 0, 251}, true},
      {{255, 255, 255, 255}, true},  {{223, 255, 255, 255}, false}, {{8, 8, 8, 8}, false},
      {{0, 0, 0, 0}, false},         {{11, 0, 0, 1}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(localDst(c.a), c.local) << int(c.a[0]) << "." << int(c.a[1]) << "." << int(c.a[2]) << "." << int(c.a[3]);
}

// An IPv6 packet from a resolver: the fixed header, `ext` (extension headers as they stand, the
// first one's type in `next`), then UDP from port 53 carrying "answer".
std::vector<uint8_t> ipv6From53(uint8_t next, const std::vector<uint8_t>& ext) {
  const std::vector<uint8_t> udp = {0x00, 0x35, 0xc3, 0x50, 0x00, 0x0e, 0x00, 0x00,
                                    'a',  'n',  's',  'w',  'e',  'r'};
  std::vector<uint8_t> b(40, 0);
  b[0] = 0x60;
  const size_t plen = ext.size() + udp.size();
  b[4] = uint8_t(plen >> 8), b[5] = uint8_t(plen);
  b[6] = next;
  b[7] = 64;
  b.insert(b.end(), ext.begin(), ext.end());
  b.insert(b.end(), udp.begin(), udp.end());
  return b;
}

TEST(UDPPayloadTest, StepsOverIPv6ExtensionHeadersAndRefusesWhatItCannotRead) {
  const std::string kAnswer = "answer";
  // Hop-by-hop (8 bytes, then destination options) and destination options (16 bytes, then UDP).
  const std::vector<uint8_t> hopDst = {60, 0, 1, 4, 0, 0, 0, 0, 17, 1, 1, 12, 0, 0, 0, 0,
                                       0,  0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> cut = ipv6From53(0, {60, 0, 1, 4, 0, 0, 0, 0, 17, 1, 1, 12, 0, 0});
  cut.resize(40 + 14);  // the destination options header claims 16 bytes, 6 are there
  cut[4] = 0, cut[5] = 14;
  std::vector<uint8_t> lying = ipv6From53(17, {});
  lying[5] += 1;  // a payload length past the packet's end
  std::vector<uint8_t> v4(kUDP.begin(), kUDP.end());
  struct {
    const char* name;
    std::vector<uint8_t> pkt;
    std::string want;
  } cases[] = {
      {"plain IPv6 UDP", ipv6From53(17, {}), kAnswer},
      {"hop-by-hop and destination options", ipv6From53(0, hopDst), kAnswer},
      {"routing header", ipv6From53(43, {17, 0, 0, 0, 0, 0, 0, 0}), kAnswer},
      {"first fragment, more to come", ipv6From53(44, {17, 0, 0x00, 0x01, 0, 0, 0, 7}), kAnswer},
      {"later fragment", ipv6From53(44, {17, 0, 0x00, 0xb9, 0, 0, 0, 7}), ""},
      {"truncated extension header", cut, ""},
      {"payload length past the end", lying, ""},
      {"TCP after the fixed header", ipv6From53(6, {}), ""},
      {"no next header", ipv6From53(59, {}), ""},
      {"fixed header only", std::vector<uint8_t>(40, 0x60), ""},
      {"IPv4 UDP", v4, "ping"},
      {"empty", {}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = udpPayload(c.pkt);
    EXPECT_EQ(std::string(got.begin(), got.end()), c.want);
  }
}

}  // namespace
}  // namespace orvik::route
