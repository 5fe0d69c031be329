#include "wg/socket_renewal.h"

#include <gtest/gtest.h>

namespace orvik::wg {
namespace {

TEST(SocketRenewalTest, DueOnANewSourceOrAFailedWriteWhileThereIsARoute) {
  const ip4 a{192, 168, 50, 2}, b{192, 168, 60, 2};
  struct Case {
    const char* name;
    bool failed;
    std::optional<ip4> route;
    bool want;
  } cases[] = {
      {"same source", false, a, false},
      {"source moved", false, b, true},
      {"write failed", true, a, true},
      {"no route, nothing to move to", false, std::nullopt, false},
      {"write failed without a route", true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SocketRenewal r;
    if (c.failed) r.sendFailed();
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
