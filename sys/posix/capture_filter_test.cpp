#include "sys/posix/capture_filter.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace orvik::sys::capture {
namespace {

// The engine's filters, as it writes them.
constexpr const char* kMain =
    "outbound and !loopback and ip and (tcp or udp) and (tcp or ip.DstAddr != 198.18.1.2 or udp.DstPort != 51820) and "
    "ip.DstAddr < 224.0.0.0 and (ip.DstAddr < 10.0.0.0 or ip.DstAddr > 10.255.255.255) and "
    "(ip.DstAddr < 172.16.0.0 or ip.DstAddr > 172.31.255.255) and "
    "(ip.DstAddr < 192.168.0.0 or ip.DstAddr > 192.168.255.255) and "
    "(ip.DstAddr < 100.64.0.0 or ip.DstAddr > 100.127.255.255) and "
    "(ip.DstAddr < 169.254.0.0 or ip.DstAddr > 169.254.255.255)";

// A 28-byte IPv4 header + UDP/TCP ports: protocol, destination, destination port.
std::vector<uint8_t> packet(uint8_t proto, std::array<uint8_t, 4> dst, uint16_t dport) {
  std::vector<uint8_t> p(28, 0);
  p[0] = 0x45;  // version 4, IHL 5
  p[3] = 28;    // total length
  p[9] = proto;
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  p[20] = 0x30, p[21] = 0x39;                              // source port 12345
  p[22] = uint8_t(dport >> 8), p[23] = uint8_t(dport);  // destination port
  return p;
}

TEST(CaptureFilterTest, ParsesTheEngineFilters) {
  auto main = parseFilter(kMain);
  ASSERT_TRUE(main) << main.error().text();
  EXPECT_TRUE(main->outbound);
  EXPECT_FALSE(main->ipv6);
  EXPECT_TRUE(main->skip);
  EXPECT_EQ(main->skipIP, (std::array<uint8_t, 4>{198, 18, 1, 2}));
  EXPECT_EQ(main->skipPort, 51820);
  EXPECT_EQ(main->exempt.size(), 6u);

  auto simple = parseFilter("outbound and ip and (tcp or udp)");
  ASSERT_TRUE(simple);
  EXPECT_TRUE(simple->exempt.empty());
  EXPECT_FALSE(simple->skip);

  auto v6 = parseFilter("outbound and ipv6 and (tcp or udp)");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->ipv6);
  auto v6NoLoopback = parseFilter("outbound and !loopback and ipv6 and (tcp or udp)");
  ASSERT_TRUE(v6NoLoopback) << v6NoLoopback.error().text();
  EXPECT_TRUE(v6NoLoopback->ipv6);

  auto dns = parseFilter("inbound and !loopback and ip and udp.SrcPort == 53");
  ASSERT_TRUE(dns);
  EXPECT_FALSE(dns->outbound);
  EXPECT_EQ(dns->srcPort, 53);
  EXPECT_FALSE(dns->tcp);
  EXPECT_TRUE(dns->ipv4);
  EXPECT_FALSE(dns->ipv6);

  auto both = parseFilter("inbound and !loopback and (ip or ipv6) and udp.SrcPort == 53");
  ASSERT_TRUE(both) << both.error().text();
  EXPECT_FALSE(both->outbound);
  EXPECT_TRUE(both->ipv4);
  EXPECT_TRUE(both->ipv6);
  EXPECT_EQ(both->srcPort, 53);
}

// An arriving UDP datagram from `sport`: IPv4, or IPv6 behind `ext` (its first type in `next`).
std::vector<uint8_t> from4(uint16_t sport, uint16_t fragField = 0) {
  std::vector<uint8_t> p(36, 0);
  p[0] = 0x45, p[3] = 36, p[9] = 17;
  p[6] = uint8_t(fragField >> 8), p[7] = uint8_t(fragField);
  p[20] = uint8_t(sport >> 8), p[21] = uint8_t(sport);
  return p;
}
std::vector<uint8_t> from6(uint16_t sport, uint8_t next = 17, std::vector<uint8_t> ext = {}) {
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x60;
  p[6] = next;
  p.insert(p.end(), ext.begin(), ext.end());
  std::vector<uint8_t> udp(16, 0);
  udp[0] = uint8_t(sport >> 8), udp[1] = uint8_t(sport);
  p.insert(p.end(), udp.begin(), udp.end());
  size_t plen = p.size() - 40;
  p[4] = uint8_t(plen >> 8), p[5] = uint8_t(plen);
  return p;
}

TEST(CaptureFilterTest, InboundFilterTakesUDPFromItsPortOverEitherFamily) {
  auto both = parseFilter("inbound and !loopback and (ip or ipv6) and udp.SrcPort == 53");
  auto v4 = parseFilter("inbound and !loopback and ip and udp.SrcPort == 53");
  ASSERT_TRUE(both && v4);
  const std::vector<uint8_t> hop = {60, 0, 1, 4, 0, 0, 0, 0};
  const std::vector<uint8_t> dst = {17, 0, 1, 4, 0, 0, 0, 0};
  std::vector<uint8_t> hopDst = hop;
  hopDst.insert(hopDst.end(), dst.begin(), dst.end());
  auto cut = from6(53, 0, {60, 4, 1, 4, 0, 0, 0, 0});  // claims 40 bytes, the packet ends sooner
  auto tcp4 = from4(53);
  tcp4[9] = 6;
  struct {
    const char* name;
    std::vector<uint8_t> pkt;
    bool both, v4;
  } cases[] = {
      {"IPv4 from 53", from4(53), true, true},
      {"IPv4 from 54", from4(54), false, false},
      {"IPv4 TCP from 53", tcp4, false, false},
      {"IPv4 first fragment", from4(53, 0x2000), true, true},
      {"IPv4 later fragment", from4(53, 0x0010), false, false},
      {"IPv6 from 53", from6(53), true, false},
      {"IPv6 from 54", from6(54), false, false},
      {"IPv6 hop-by-hop and destination options", from6(53, 0, hopDst), true, false},
      {"IPv6 first fragment", from6(53, 44, {17, 0, 0, 1, 0, 0, 0, 9}), true, false},
      {"IPv6 later fragment", from6(53, 44, {17, 0, 0x05, 0x01, 0, 0, 0, 9}), false, false},
      {"IPv6 truncated extension header", cut, false, false},
      {"IPv6 TCP", from6(53, 6), false, false},
      {"IPv6 header only", std::vector<uint8_t>{0x60, 0, 0, 0, 0, 0, 17, 0}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matchesInbound(*both, c.pkt.data(), c.pkt.size()), c.both);
    EXPECT_EQ(matchesInbound(*v4, c.pkt.data(), c.pkt.size()), c.v4);
  }
}

TEST(CaptureFilterTest, RefusesWhatItCannotMapWithAClearError) {
  for (const char* bad : {"", "true", "outbound and icmp", "outbound and ip and tcp.DstPort == 80",
                          "ip and (tcp or udp)", "inbound and ip and tcp", "inbound and ip and udp", "outbound and ip and udp.SrcPort == 99999",
                          "outbound and (ip or ipv6) and (tcp or udp)",
                          "outbound and ip and (ip.DstAddr < 10.0.0.9 or ip.DstAddr > 10.0.0.1)"}) {
    SCOPED_TRACE(bad);
    auto f = parseFilter(bad);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().text().starts_with("filter: ")) << f.error().text();
  }
}

TEST(CaptureFilterTest, MainFilterMatchesWhatTheEngineDiverts) {
  auto f = parseFilter(kMain);
  ASSERT_TRUE(f);
  struct {
    uint8_t proto;
    std::array<uint8_t, 4> dst;
    uint16_t port;
    bool want;
  } cases[] = {
      {17, {203, 0, 113, 7}, 7777, true},
      {6, {203, 0, 113, 7}, 443, true},
      {1, {203, 0, 113, 7}, 0, false},       // ICMP is not diverted
      {17, {198, 18, 1, 2}, 51820, false},   // the tunnel's own UDP
      {17, {198, 18, 1, 2}, 51821, true},    // another port of the server
      {6, {198, 18, 1, 2}, 51820, true},     // TCP to the server is diverted
      {17, {10, 1, 2, 3}, 53, false},
      {17, {172, 31, 255, 255}, 53, false},
      {17, {172, 32, 0, 0}, 53, true},
      {17, {192, 168, 50, 1}, 53, false},
      {17, {100, 127, 0, 1}, 53, false},
      {17, {169, 254, 1, 1}, 53, false},
      {17, {224, 0, 0, 251}, 5353, false},
      {17, {255, 255, 255, 255}, 67, false},
      {17, {223, 255, 255, 255}, 1, true},
  };
  for (const auto& c : cases) {
    auto p = packet(c.proto, c.dst, c.port);
    EXPECT_EQ(matches4(*f, p.data(), p.size()), c.want)
        << int(c.proto) << " " << int(c.dst[0]) << "." << int(c.dst[1]) << "." << int(c.dst[2]) << "."
        << int(c.dst[3]) << ":" << c.port;
  }
}

}  // namespace
}  // namespace orvik::sys::capture
