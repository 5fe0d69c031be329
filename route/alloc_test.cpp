// The per-packet paths allocate nothing once their tables hold the flow: this executable's global
// operator new counts the allocations a thread makes while it has asked for counting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "route/router.h"
#include "route/test_packets.h"

namespace {

thread_local bool counting = false;
thread_local long allocations = 0;

void* allocate(size_t n) {
  if (counting) ++allocations;
  return std::malloc(n ? n : 1);
}

void* allocateAligned(size_t n, std::align_val_t al) {
  if (counting) ++allocations;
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

namespace orvik::route {
namespace {

class Counting {
 public:
  Counting() {
    allocations = 0;
    counting = true;
  }
  ~Counting() { counting = false; }
  long stop() {
    counting = false;
    return allocations;
  }
};

TEST(AllocTest, CountingSeesAllocations) {
  Counting c;
  std::string* s = new std::string(100, 'x');
  const long n = c.stop();
  delete s;
  EXPECT_GE(n, 2);
}

TEST(AllocTest, PacketPathsAllocateNothingAfterWarmUp) {
  ManualClock clock;
  const Addr4 tun = {10, 66, 66, 2};
  auto router = NewRouter(tun, 1340, [](uint8_t, uint16_t port, bool) {
    return port == 50000 || port == 40000 ? std::string("game.exe") : std::string();
  }, clock);
  router->SetPolicy({{"game.exe", "full"}}, {"login.game.test"});

  const std::vector<uint8_t> full = testpkt::udp({{192, 168, 1, 5}, 50000, {203, 0, 113, 7}, 3074}, 72);
  const std::vector<uint8_t> syn =
      testpkt::tcp({{192, 168, 1, 5}, 50000, {203, 0, 113, 7}, 443}, 0x02, {2, 4, 0x05, 0xb4});
  const std::vector<uint8_t> direct = testpkt::udp({{192, 168, 1, 5}, 41000, {203, 0, 113, 7}, 3074}, 72);
  const std::vector<uint8_t> reply = testpkt::udp({{203, 0, 113, 7}, 3074, tun, 50000}, 72);
  std::vector<uint8_t> v6(56, 0);
  v6[0] = 0x60, v6[6] = 17, v6[40] = 0xC3, v6[41] = 0x50;  // UDP from port 50000
  // A question name longer than any short-string buffer, answered by two addresses.
  const std::vector<uint8_t> dns =
      testpkt::dnsReply("a-rather-long-region-name.eu.login.game.test", {{1, 1, 1, 1}, {2, 2, 2, 2}});
  std::vector<uint8_t> buf(1500);

  auto run = [&] {
    int tunnelled = 0;
    for (const auto* pkt : {&full, &syn, &direct}) {
      std::copy(pkt->begin(), pkt->end(), buf.begin());
      tunnelled += router->Outbound(std::span(buf).first(pkt->size()), 1, 0).tunnel;
    }
    std::copy(reply.begin(), reply.end(), buf.begin());
    tunnelled += router->Inbound(std::span(buf).first(reply.size())).ok;
    tunnelled += router->OutboundV6(v6);
    router->LearnDNS(dns);
    return tunnelled;
  };
  ASSERT_EQ(run(), 4);  // warm-up: the tables learn the flows, the buffers grow

  Counting c;
  int tunnelled = 0;
  for (int i = 0; i < 100; ++i) tunnelled += run();
  const long n = c.stop();
  EXPECT_EQ(n, 0);
  EXPECT_EQ(tunnelled, 400);
  EXPECT_EQ(router->LoginIPCount(), 2u);
}

}  // namespace
}  // namespace orvik::route
