#include "route/echo4.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "route/test_packets.h"

namespace orvik::route {
namespace {

const Addr4 kTun = {10, 7, 0, 2};
const Addr4 kServer = {203, 0, 113, 7};
constexpr uint16_t kId = 0x4F4C;

// What a server sends back for `req`: addresses swapped, type 0, checksums redone.
std::vector<uint8_t> replyTo(std::vector<uint8_t> req) {
  std::swap_ranges(req.begin() + 12, req.begin() + 16, req.begin() + 16);
  req[20] = 0;
  req[22] = req[23] = 0;
  testpkt::put16(req, 22, static_cast<uint16_t>(~testpkt::refSum({req.data() + 20, req.size() - 20})));
  return req;
}

TEST(Echo4Test, RequestIsAValidPacket) {
  std::vector<uint8_t> b(kEcho4Size + 10, 0xEE);
  ASSERT_EQ(buildEcho4(b, kTun, kServer, kId, 513), kEcho4Size);
  b.resize(kEcho4Size);
  EXPECT_EQ(testpkt::get16(b, 2), kEcho4Size);
  EXPECT_EQ(b[9], kProtoICMP);
  EXPECT_EQ(testpkt::refSum({b.data(), 20}), 0xFFFFu) << "IPv4 header checksum";
  EXPECT_EQ(testpkt::refSum({b.data() + 20, b.size() - 20}), 0xFFFFu) << "ICMP checksum";
  EXPECT_EQ(b[20], 8);  // echo request
  EXPECT_EQ(testpkt::get16(b, 24), kId);
  EXPECT_EQ(testpkt::get16(b, 26), 513);
  EXPECT_TRUE(std::equal(kTun.begin(), kTun.end(), b.begin() + 12));

  std::vector<uint8_t> small(kEcho4Size - 1);
  EXPECT_EQ(buildEcho4(small, kTun, kServer, kId, 1), 0u);
}

TEST(Echo4Test, ReplyIsRecognisedOnlyWhenItIsOurs) {
  std::vector<uint8_t> req(kEcho4Size);
  buildEcho4(req, kTun, kServer, kId, 77);
  const std::vector<uint8_t> good = replyTo(req);
  auto r = parseEchoReply4(good, kTun, kId);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->from, kServer);
  EXPECT_EQ(r->seq, 77);

  struct Case {
    std::string name;
    std::function<void(std::vector<uint8_t>&)> change;
  };
  const std::vector<Case> refused = {
      {"another identifier", [](auto& b) { b[24] ^= 1; }},
      {"a request, not a reply", [](auto& b) { b[20] = 8; }},
      {"bad ICMP checksum", [](auto& b) { b[30] ^= 0x40; }},
      {"another destination", [](auto& b) { b[19] = 3; }},
      {"a UDP packet", [](auto& b) { b[9] = 17; }},
      {"a later fragment", [](auto& b) { b[7] = 1; }},
      {"total length beyond the buffer", [](auto& b) { testpkt::put16(b, 2, 200); }},
      {"truncated below the ICMP header", [](auto& b) { b.resize(26); }},
      {"IPv6", [](auto& b) { b[0] = 0x60; }},
  };
  for (const Case& c : refused) {
    std::vector<uint8_t> b = good;
    c.change(b);
    EXPECT_FALSE(parseEchoReply4(b, kTun, kId)) << c.name;
  }
}

}  // namespace
}  // namespace orvik::route
