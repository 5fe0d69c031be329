#include "sys/udp.h"

#include <gtest/gtest.h>

#include <thread>

namespace orvik::sys {
namespace {

using namespace std::chrono_literals;

const UdpAddr kLoopback{{127, 0, 0, 1}, 0};

TEST(UdpTest, ResolvesAddressesAndRejectsBadPorts) {
  struct Case {
    const char* in;
    bool ok;
    UdpAddr want;
  } cases[] = {
      {"127.0.0.1:51820", true, {{127, 0, 0, 1}, 51820}},
      {"localhost:9", true, {{127, 0, 0, 1}, 9}},
      {"10.1.2.3:0", true, {{10, 1, 2, 3}, 0}},
      {"127.0.0.1", false, {}},
      {"127.0.0.1:", false, {}},
      {"127.0.0.1:65536", false, {}},
      {"127.0.0.1:12x", false, {}},
      {"127.0.0.1:51820 # comment", false, {}},
  };
  for (const auto& c : cases) {
    auto r = resolveUdp4(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r && c.ok) EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(UdpTest, ConnectedSocketExchangesDatagrams) {
  auto server = UdpSocket::listen(kLoopback);
  ASSERT_TRUE(server) << server.error().text();
  auto client = UdpSocket::dial((*server)->localAddr());
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ((*client)->remoteAddr(), (*server)->localAddr());
  EXPECT_NE((*client)->localAddr().port, 0);

  const uint8_t ping[] = {1, 2, 3};
  ASSERT_TRUE((*client)->send(ping));
  uint8_t buf[16];
  UdpAddr from;
  auto n = (*server)->recvFrom(buf, from, 5s);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(from.port, (*client)->localAddr().port);
  ASSERT_TRUE((*server)->sendTo(std::span<const uint8_t>(buf, 2), from));
  auto m = (*client)->recv(buf, 5s);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(*m, 2u);
}

TEST(UdpTest, ReadEndsAtDeadline) {
  auto s = UdpSocket::listen(kLoopback);
  ASSERT_TRUE(s);
  uint8_t buf[4];
  auto r = (*s)->recv(buf, 30ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(UdpTimeout));
}

TEST(UdpTest, CloseEndsPendingRead) {
  auto s = UdpSocket::listen(kLoopback);
  ASSERT_TRUE(s);
  Result<size_t> got = size_t{0};
  std::thread reader([&] {
    uint8_t buf[4];
    got = (*s)->recv(buf);
  });
  std::this_thread::sleep_for(20ms);
  (*s)->close();
  (*s)->close();
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(UdpClosed));
  const uint8_t b[1] = {0};
  EXPECT_FALSE((*s)->sendTo(b, kLoopback));
}

}  // namespace
}  // namespace orvik::sys
