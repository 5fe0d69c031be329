#include "sys/udp.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <array>
#include <thread>
#include <vector>

#include "base/testing/testing.h"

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
      {"[127.0.0.1]:53", true, {{127, 0, 0, 1}, 53}},
      {"127.0.0.1", false, {}},
      {"127.0.0.1:", false, {}},
      {"127.0.0.1:65536", false, {}},
      {"127.0.0.1:12x", false, {}},
      {"127.0.0.1:51820 # comment", false, {}},
  };
  for (const auto& c : cases) {
    auto r = resolveUdp4(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

// A burst the reading task has not come round to yet: the system's default buffer keeps a few
// hundred datagrams and drops the rest; grown buffers keep it whole.
TEST(UdpTest, GrownBuffersKeepABurstThatNobodyReadYet) {
#ifndef _WIN32
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a buffer above net.core.rmem_max";
#endif
  if (testing::underWine()) GTEST_SKIP() << "under Wine the buffer is the host's, capped by net.core.rmem_max";
  auto server = UdpSocket::listen(kLoopback);
  ASSERT_TRUE(server) << server.error().text();
  auto client = UdpSocket::dial((*server)->localAddr());
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_GE((*client)->growBuffers(4 << 20), size_t(4 << 20));
  constexpr int kBurst = 2000;
  std::vector<uint8_t> datagram(1200, 7);
  const UdpAddr to = (*client)->localAddr();
  for (int i = 0; i < kBurst; i++) ASSERT_TRUE((*server)->sendTo(datagram, {{127, 0, 0, 1}, to.port}));
  std::vector<std::vector<uint8_t>> bufs(kUdpBatchMax, std::vector<uint8_t>(1500));
  std::vector<UdpDatagram> msgs;
  for (auto& b : bufs) msgs.push_back({b, 0});
  int got = 0;
  for (;;) {
    auto n = (*client)->recvBatch(msgs, 200ms);
    if (!n) break;
    got += int(*n);
  }
  EXPECT_EQ(got, kBurst);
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

// One batch read takes what is queued, in order, each datagram cut to its buffer; one batch
// write stops at the datagram that fails, so the caller can go on behind it.
TEST(UdpTest, BatchesReadWhatIsQueuedAndWriteUpToAFailure) {
  auto server = UdpSocket::listen(kLoopback);
  ASSERT_TRUE(server) << server.error().text();
  auto client = UdpSocket::dial((*server)->localAddr());
  ASSERT_TRUE(client) << client.error().text();

  // The server learns the client's address from a batch of three.
  const std::vector<uint8_t> a(10, 'a'), b(3000, 'b'), c(1, 'c');
  const std::vector<uint8_t> tooLong(70000, 'x');  // more than a UDP datagram can hold
  std::span<const uint8_t> batch[] = {a, tooLong, c};
  auto sent = (*client)->sendBatch(batch);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(*sent, 1u) << "stops at the datagram that cannot go";
  auto failed = (*client)->sendBatch(std::span(batch).subspan(1));
  EXPECT_FALSE(failed) << "the failing datagram is the first: its error";
  sent = (*client)->sendBatch(std::span(batch).subspan(2));
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(*sent, 1u);
  std::vector<uint8_t> buf(65535);
  UdpAddr from;
  for (size_t want : {a.size(), c.size()}) {
    auto n = (*server)->recvFrom(buf, from, 5s);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, want);
  }

  for (const auto* d : {&a, &b, &c, &a}) ASSERT_TRUE((*server)->sendTo(*d, from));
  std::array<std::array<uint8_t, 64>, 3> slots{};
  std::array<UdpDatagram, 3> msgs;
  for (size_t i = 0; i < msgs.size(); i++) msgs[i].buf = slots[i];
  // Loopback delivers at once: all four are queued, three fit this batch.
  auto got = (*client)->recvBatch(msgs, 5s);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(*got, 3u);
  EXPECT_EQ(msgs[0].len, 10u);
  EXPECT_EQ(msgs[1].len, 64u) << "cut to its buffer";
  EXPECT_EQ(slots[1][63], 'b');
  EXPECT_EQ(msgs[2].len, 1u);
  EXPECT_EQ(slots[2][0], 'c');
  got = (*client)->recvBatch(msgs, 5s);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(*got, 1u) << "the one left, without waiting for more";
  EXPECT_EQ(msgs[0].len, 10u);
  got = (*client)->recvBatch(msgs, 30ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(UdpTimeout));

  (*client)->close();
  got = (*client)->recvBatch(msgs, 30ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(UdpClosed));
  auto late = (*client)->sendBatch(batch);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(UdpClosed));
}

}  // namespace
}  // namespace orvik::sys
