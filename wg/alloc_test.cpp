// The tunnel's per-packet paths allocate nothing once it is up: this executable's global
// operator new (base/testing/alloc_count.h) counts every allocation of any task while counting
// is on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/testing/alloc_count.h"
#include "wg/testing/responder.h"
#include "wg/tunnel.h"

namespace orvik::wg {
namespace {

using namespace std::chrono_literals;

TEST(TunnelAllocTest, SendAndReceiveAllocateNothingOnceUp) {
  auto server = sys::UdpSocket::listen({{127, 0, 0, 1}, 0});
  ASSERT_TRUE(server) << server.error().text();
  auto client = testing::newX25519KeyPair();
  auto serverKeys = testing::newX25519KeyPair();
  Config cfg;
  cfg.PrivateKey = client.priv;
  cfg.PeerPublic = serverKeys.pub;
  cfg.Address = std::array<uint8_t, 4>{10, 7, 0, 2};
  cfg.Endpoint = (*server)->localAddr().str();
  cfg.Keepalive = 0s;
  ManualClock clock;

  // The receive task signals each delivery; the count of allocations is read once all came.
  std::mutex mu;
  std::condition_variable cv;
  size_t delivered = 0;
  auto tun = Tunnel::New(
      [&](std::span<uint8_t> p) {
        if (p.empty()) return;
        std::lock_guard lk(mu);
        delivered++;
        cv.notify_all();
      },
      nullptr, cfg, clock);
  ASSERT_TRUE(tun) << tun.error().text();
  (*tun)->Start();
  std::vector<uint8_t> buf(65535);
  sys::UdpAddr from;
  auto n = (*server)->recvFrom(buf, from, 5s);
  ASSERT_TRUE(n) << n.error().text();
  testing::Responder responder(serverKeys.priv, client.pub);
  auto r = responder.respond(std::span<const uint8_t>(buf.data(), *n));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE((*server)->sendTo(r->msg, from));
  ASSERT_TRUE((*server)->recvFrom(buf, from, 5s)) << "the first keepalive";

  const std::string text(1200, 'x');
  auto pkt = testing::udpPacket({10, 7, 0, 2}, 4000, {10, 7, 0, 1}, 7,
                                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  auto reply = testing::udpPacket({10, 7, 0, 1}, 7, {10, 7, 0, 2}, 4000,
                                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  constexpr size_t kMessages = 64;
  std::vector<std::vector<uint8_t>> sealed;
  for (size_t i = 0; i < kMessages + 1; i++) sealed.push_back(testing::Responder::seal(r->keys, reply));
  // Warm-up: one packet each way.
  (*tun)->Send(pkt);
  ASSERT_TRUE((*server)->recvFrom(buf, from, 5s));
  ASSERT_TRUE((*server)->sendTo(sealed[0], from));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return delivered == 1; }));
  }

  orvik::testing::allThreadsAllocations = 0;
  orvik::testing::countAllThreads = true;
  for (size_t i = 0; i < kMessages; i++) (*tun)->Send(pkt);
  // Sent as a burst, so that the receive task reads several per call.
  for (size_t i = 1; i <= kMessages; i++) ASSERT_TRUE((*server)->sendTo(sealed[i], from));
  bool all;
  {
    std::unique_lock lk(mu);
    all = cv.wait_for(lk, 10s, [&] { return delivered == kMessages + 1; });
  }
  orvik::testing::countAllThreads = false;
  const long seen = orvik::testing::allThreadsAllocations.load();
  ASSERT_TRUE(all) << delivered - 1 << " of " << kMessages << " delivered";
  EXPECT_EQ(seen, 0) << "allocations while sending and receiving " << kMessages << " packets each way";
  (*tun)->Close();
}

}  // namespace
}  // namespace orvik::wg
