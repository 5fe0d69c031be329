// The per-packet costs of the traffic steering. Each Router case copies a fresh packet into the
// task's buffer first, as the capture loop does with every packet; BM_CopyOnly is that copy alone.
// The direct decision (a program without a mode) is the reference for the tunnel decision.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"
#include "route/packet.h"
#include "route/router.h"
#include "route/test_packets.h"

using namespace orvik::route;

namespace {

const Addr4 kTun = {10, 66, 66, 2};
const Addr4 kLan = {192, 168, 1, 5};
const Addr4 kServer = {203, 0, 113, 7};

std::shared_ptr<Router> newRouter(orvik::Clock& clock) {
  auto r = NewRouter(kTun, 1340, [](uint8_t, uint16_t port, bool) {
    return port == 50000 ? std::string("game.exe") : std::string("browser.exe");
  }, clock);
  r->SetPolicy({{"game.exe", "full"}}, {});
  return r;
}

// A UDP packet of `total` bytes (IPv4 total length) with valid checksums.
std::vector<uint8_t> udpPacket(const testpkt::Flow& f, size_t total) {
  std::vector<uint8_t> b = testpkt::udp(f, total - 28);
  parse4(b).first.fixChecksums();
  return b;
}

void BM_CopyOnly(benchmark::State& st) {
  const std::vector<uint8_t> pkt = udpPacket({kLan, 50000, kServer, 3074}, 100);
  std::vector<uint8_t> buf(1500);
  for (auto _ : st) {
    std::memcpy(buf.data(), pkt.data(), pkt.size());
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CopyOnly);

void BM_OutboundFull(benchmark::State& st) {
  orvik::ManualClock clock;
  auto r = newRouter(clock);
  const std::vector<uint8_t> pkt = udpPacket({kLan, 50000, kServer, 3074}, 100);
  std::vector<uint8_t> buf(1500);
  for (auto _ : st) {
    std::memcpy(buf.data(), pkt.data(), pkt.size());
    auto res = r->Outbound(std::span(buf).first(pkt.size()), 1, 0);
    benchmark::DoNotOptimize(res);
  }
  if (r->TunPackets.load() != static_cast<uint64_t>(st.iterations())) st.SkipWithError("not tunnelled");
}
BENCHMARK(BM_OutboundFull);

void BM_OutboundFullRealClock(benchmark::State& st) {
  auto r = newRouter(orvik::Clock::real());
  const std::vector<uint8_t> pkt = udpPacket({kLan, 50000, kServer, 3074}, 100);
  std::vector<uint8_t> buf(1500);
  for (auto _ : st) {
    std::memcpy(buf.data(), pkt.data(), pkt.size());
    auto res = r->Outbound(std::span(buf).first(pkt.size()), 1, 0);
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_OutboundFullRealClock);

void BM_OutboundDirect(benchmark::State& st) {
  orvik::ManualClock clock;
  auto r = newRouter(clock);
  const std::vector<uint8_t> pkt = udpPacket({kLan, 41000, kServer, 443}, 100);
  std::vector<uint8_t> buf(1500);
  for (auto _ : st) {
    std::memcpy(buf.data(), pkt.data(), pkt.size());
    auto res = r->Outbound(std::span(buf).first(pkt.size()), 1, 0);
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_OutboundDirect);

void BM_Inbound(benchmark::State& st) {
  orvik::ManualClock clock;
  auto r = newRouter(clock);
  std::vector<uint8_t> out = udpPacket({kLan, 50000, kServer, 3074}, 100);
  r->Outbound(out, 1, 0);
  const std::vector<uint8_t> reply = udpPacket({kServer, 3074, kTun, 50000}, 100);
  std::vector<uint8_t> buf(1500);
  for (auto _ : st) {
    std::memcpy(buf.data(), reply.data(), reply.size());
    auto res = r->Inbound(std::span(buf).first(reply.size()));
    benchmark::DoNotOptimize(res);
    if (!res.ok) {
      st.SkipWithError("reply not translated");
      break;
    }
  }
}
BENCHMARK(BM_Inbound);

void BM_FixChecksums(benchmark::State& st) {
  std::vector<uint8_t> b = udpPacket({kLan, 50000, kServer, 3074}, static_cast<size_t>(st.range(0)));
  pkt4 p = parse4(b).first;
  for (auto _ : st) {
    p.fixChecksums();
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_FixChecksums)->Arg(64)->Arg(1400);

}  // namespace

BENCHMARK_MAIN();
