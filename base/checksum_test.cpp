#include "base/checksum.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orvik {
namespace {

TEST(ChecksumTest, AddAndFold) {
  const uint8_t ff4[] = {0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t odd[] = {0x12, 0x34, 0x56};
  EXPECT_EQ(csumAdd(0, ff4), 0x1FFFEu);  // the raw sum, not folded
  EXPECT_EQ(csumAdd(0, odd), 0x1234u + 0x5600u);
  EXPECT_EQ(csumAdd(7, {}), 7u);
  EXPECT_EQ(csumFold(0x1FFFE), 0x0000);  // 0xFFFE + 1 = 0xFFFF, complement 0
  EXPECT_EQ(csumFold(0), 0xFFFF);
  EXPECT_EQ(csumFold(0x0001FFFF), 0xFFFE);  // folds twice: 0x10000 → 0x0001
  EXPECT_EQ(csumFold(0xFFFFFFFF), 0x0000);
}

TEST(ChecksumTest, AddMatchesWordByWordSums) {
  // csumAdd sums many bytes at a time; at every length (odd ones, the 8-byte steps, the lane
  // emptying every 2048 bytes, the largest IPv4 packet) it must equal the plain word sum.
  std::vector<uint8_t> run(65535);
  for (size_t i = 0; i < run.size(); ++i) run[i] = static_cast<uint8_t>(i * 37 + 11);
  std::vector<uint8_t> ones(65535, 0xFF);
  for (size_t n : {0, 1, 2, 7, 8, 9, 15, 16, 17, 20, 44, 1379, 1380, 2047, 2048, 2049, 2056, 4097, 65534, 65535}) {
    for (const auto* data : {&run, &ones}) {
      uint32_t want = 0xFFFF0000u;  // a running sum that wraps past 2^32
      for (size_t i = 0; i + 1 < n; i += 2) want += uint32_t((*data)[i]) << 8 | (*data)[i + 1];
      if (n % 2) want += uint32_t((*data)[n - 1]) << 8;
      EXPECT_EQ(csumAdd(0xFFFF0000u, std::span(*data).first(n)), want) << n;
    }
  }
}

// UDP 198.51.100.9:5000 → 198.51.100.53:53 carrying "dns?!", both checksums correct; the odd
// last byte counts as the high byte of a word.
const std::vector<uint8_t> kUDP = {
    0x45, 0x00, 0x00, 0x21,  // version 4, IHL 5, total length 33
    0x12, 0x34, 0x00, 0x00,  // identification, no flags, offset 0
    0x40, 0x11, 0x13, 0xf3,  // TTL 64, protocol UDP, header checksum
    0xc6, 0x33, 0x64, 0x09,  // source 198.51.100.9
    0xc6, 0x33, 0x64, 0x35,  // destination 198.51.100.53
    0x13, 0x88, 0x00, 0x35,  // ports 5000 → 53
    0x00, 0x0d, 0x9e, 0xc3,  // UDP length 13, checksum
    'd',  'n',  's',  '?',  '!',
};

// A TCP SYN 10.0.0.1:1024 → 10.0.0.2:80 without options, both checksums correct.
const std::vector<uint8_t> kTCP = {
    0x45, 0x00, 0x00, 0x28,  // total length 40
    0x00, 0x01, 0x00, 0x00,  // identification, no flags, offset 0
    0x40, 0x06, 0x66, 0xcd,  // TTL 64, protocol TCP, header checksum
    0x0a, 0x00, 0x00, 0x01,  // source 10.0.0.1
    0x0a, 0x00, 0x00, 0x02,  // destination 10.0.0.2
    0x04, 0x00, 0x00, 0x50,  // ports 1024 → 80
    0x00, 0x00, 0x00, 0x01,  // sequence
    0x00, 0x00, 0x00, 0x00,  // acknowledgement
    0x50, 0x02, 0xff, 0xff,  // header length 20, SYN, window
    0x97, 0x8f, 0x00, 0x00,  // checksum, urgent pointer
};

struct FillCase {
  std::string name;
  std::vector<uint8_t> pkt;
  std::function<void(std::vector<uint8_t>&)> change;  // applied before the scrambling
  bool ok;                                            // what fillChecksums4 returns
  bool transport;                                     // the transport checksum is written
};

TEST(FillChecksums4Test, WritesWhatTheHeaderAllows) {
  auto set = [](size_t at, uint8_t v) { return [=](std::vector<uint8_t>& b) { b[at] = v; }; };
  const FillCase cases[] = {
      {"UDP", kUDP, [](auto&) {}, true, true},
      {"TCP", kTCP, [](auto&) {}, true, true},
      {"first fragment (More-Fragments)", kUDP, set(6, 0x20), true, false},
      {"later fragment", kUDP, set(7, 0x01), true, false},
      {"other protocol", kUDP, set(9, 47), true, false},
      {"IPv6", kUDP, set(0, 0x60), false, false},
      {"total length past the buffer", kUDP, set(3, 0x22), false, false},
      {"header length under 20", kUDP, set(0, 0x44), false, false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b = c.pkt;
    c.change(b);
    const std::vector<uint8_t> changed = b;
    const size_t at = 20 + (b[9] == 6 ? 16 : 6);
    b[10] ^= 0x5a, b[at] ^= 0xa5;
    const std::vector<uint8_t> scrambled = b;
    EXPECT_EQ(fillChecksums4(b), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(b, scrambled) << c.name << ": nothing written";
      continue;
    }
    EXPECT_EQ(csumFold(csumAdd(0, std::span(b).first(20))), 0) << c.name << ": header checksum";
    if (c.transport) {
      EXPECT_EQ(b, changed) << c.name;
    } else {
      EXPECT_EQ(b[at], scrambled[at]) << c.name << ": transport checksum left alone";
    }
  }
}

TEST(FillChecksums4Test, ZeroUDPSumIsSentAsFFFF) {
  // The last payload word chosen so that the UDP sum comes out as zero.
  std::vector<uint8_t> b = kUDP;
  b[26] = b[27] = b[30] = b[31] = 0;
  uint16_t rest = csumFold(csumAdd(csumAdd(17 + 13, std::span(b).subspan(12, 8)), std::span(b).subspan(20)));
  b[30] = uint8_t(rest >> 8), b[31] = uint8_t(rest);
  ASSERT_TRUE(fillChecksums4(b));
  EXPECT_EQ(b[26], 0xFF);
  EXPECT_EQ(b[27], 0xFF);
}

}  // namespace
}  // namespace orvik
