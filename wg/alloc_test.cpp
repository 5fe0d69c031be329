// The tunnel's per-packet paths allocate nothing once it is up: this executable's global
// operator new counts every allocation of any task while counting is on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "wg/testing/responder.h"
#include "wg/tunnel.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* allocate(size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}

void* allocateAligned(size_t n, std::align_val_t al) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  const size_t a = static_cast<size_t>(al);
#ifdef _WIN32
  return _aligned_malloc(n ? n : 1, a);
#else
  return std::aligned_alloc(a, (std::max<size_t>(n, 1) + a - 1) / a * a);
#endif
}

void freeAligned(void* p) {
#ifdef _WIN32
  _aligned_free(p);
#else
  std::free(p);
#endif
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(size_t n, std::align_val_t a) {
  if (void* p = allocateAligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocateAligned(n, a); }
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocateAligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { freeAligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { freeAligned(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { freeAligned(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { freeAligned(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { freeAligned(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { freeAligned(p); }

namespace orvik::wg {
namespace {

using namespace std::chrono_literals;

TEST(TunnelAllocTest, SendAndReceiveAllocateNothingOnceUp) {
  auto server = sys::UdpSocket::listen({{127, 0, 0, 1}, 0});
  ASSERT_TRUE(server) << server.error().text();
  auto client = testing::newKeyPair();
  auto serverKeys = testing::newKeyPair();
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

  allocations = 0;
  counting = true;
  for (size_t i = 0; i < kMessages; i++) (*tun)->Send(pkt);
  // Sent as a burst, so that the receive task reads several per call.
  for (size_t i = 1; i <= kMessages; i++) ASSERT_TRUE((*server)->sendTo(sealed[i], from));
  bool all;
  {
    std::unique_lock lk(mu);
    all = cv.wait_for(lk, 10s, [&] { return delivered == kMessages + 1; });
  }
  counting = false;
  const long seen = allocations.load();
  ASSERT_TRUE(all) << delivered - 1 << " of " << kMessages << " delivered";
  EXPECT_EQ(seen, 0) << "allocations while sending and receiving " << kMessages << " packets each way";
  (*tun)->Close();
}

}  // namespace
}  // namespace orvik::wg
