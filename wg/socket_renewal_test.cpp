#include "wg/socket_renewal.h"

#include <gtest/gtest.h>

namespace orvik::wg {
namespace {

TEST(SocketRenewalTest, DueOnANewSourceOrAFailedWriteWhileThereIsARoute) {
  const ip4 a{192, 168, 50, 2}, b{192, 168, 60, 2};
  const Error unreachable("udp send: Network is unreachable");
  struct Case {
    const char* name;
    std::optional<Error> failed;
    std::optional<ip4> route;
    bool want;
  } cases[] = {
      {"same source", std::nullopt, a, false},
      {"source moved", std::nullopt, b, true},
      {"write failed", unreachable, a, true},
      {"send buffer full: busy, not gone", sys::UdpBufferFull, a, false},
      {"refused by the server's host: the path works", sys::UdpRefused, a, false},
      {"no route, nothing to move to", std::nullopt, std::nullopt, false},
      {"write failed without a route", unreachable, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SocketRenewal r;
    if (c.failed) r.sendFailed(*c.failed);
    EXPECT_EQ(r.due(c.route, a), c.want) << c.name;
    r.renewed();
    EXPECT_EQ(r.due(c.route, a), c.route && *c.route != a) << c.name << ": a renewal clears the failure";
  }
}

TEST(SocketRenewalTest, RouteSourceIsTheAddressASocketWouldSendFrom) {
  auto src = routeSource({{127, 0, 0, 1}, 9});
  ASSERT_TRUE(src);
  EXPECT_EQ(*src, (ip4{127, 0, 0, 1}));
}

}  // namespace
}  // namespace orvik::wg
