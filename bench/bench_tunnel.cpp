// Tunnel::Send per packet into a loopback sink, beside the direct path: the same datagram written
// to a connected UDP socket. The tunnel adds padding, one ChaCha20-Poly1305 seal and its locks.
// allocs/packet counts heap allocations inside Send (the target is 0). BM_TunnelReceive feeds
// sealed transport messages to a tunnel and counts allocations per delivered packet (the target is
// 0: the packet is decrypted in place in the receive buffer and handed over as a view).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <new>
#include <thread>

#include "sys/udp.h"
#include "wg/testing/responder.h"
#include "wg/tunnel.h"

namespace {

std::atomic<uint64_t> gAllocs{0};

}  // namespace

void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace orvik;
using namespace std::chrono_literals;

// A loopback socket that reads and discards everything, so that the sender never meets a full
// receive buffer.
struct Sink {
  Sink() {
    sock = std::move(*sys::UdpSocket::listen({{127, 0, 0, 1}, 0}));
    drain = std::thread([this] {
      std::vector<uint8_t> buf(65535);
      sys::UdpAddr from;
      while (sock->recvFrom(buf, from)) {
      }
    });
  }
  ~Sink() {
    sock->close();
    drain.join();
  }
  std::unique_ptr<sys::UdpSocket> sock;
  std::thread drain;
};

std::vector<uint8_t> packet(size_t total) {
  std::vector<uint8_t> payload(total - 28, 0xab);
  return wg::testing::udpPacket({10, 7, 0, 2}, 4000, {10, 7, 0, 1}, 7, payload);
}

void BM_DirectSend(benchmark::State& st) {
  Sink sink;
  auto conn = std::move(*sys::UdpSocket::dial(sink.sock->localAddr()));
  auto pkt = packet(size_t(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(conn->send(pkt));
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

// A tunnel brought up by a scripted server whose socket then serves as the sink.
struct UpTunnel {
  explicit UpTunnel(wg::Tunnel::RecvFunc onRecv) {
    server = std::move(*sys::UdpSocket::listen({{127, 0, 0, 1}, 0}));
    auto client = wg::testing::newX25519KeyPair();
    auto serverKeys = wg::testing::newX25519KeyPair();
    wg::Config cfg;
    cfg.PrivateKey = client.priv;
    cfg.PeerPublic = serverKeys.pub;
    cfg.Address = std::array<uint8_t, 4>{10, 7, 0, 2};
    cfg.Endpoint = server->localAddr().str();
    cfg.Keepalive = 0s;
    tun = std::move(*wg::Tunnel::New(std::move(onRecv), nullptr, cfg));
    tun->Start();
    std::vector<uint8_t> buf(65535);
    auto n = server->recvFrom(buf, clientAddr, 5s);
    wg::testing::Responder responder(serverKeys.priv, client.pub);
    auto resp = responder.respond(std::span<const uint8_t>(buf.data(), n ? *n : 0));
    if (!n || !resp) return;
    keys = resp->keys;
    (void)server->sendTo(resp->msg, clientAddr);
    for (int i = 0; i < 500 && !tun->Up(); i++) std::this_thread::sleep_for(1ms);
    (void)server->recvFrom(buf, clientAddr, 1s);  // the keepalive that follows the handshake
    ok = tun->Up();
  }
  ~UpTunnel() { tun->Close(); }

  std::unique_ptr<sys::UdpSocket> server;
  sys::UdpAddr clientAddr;
  std::unique_ptr<wg::Tunnel> tun;
  wg::testing::serverSession keys;
  bool ok = false;
};

void BM_TunnelSend(benchmark::State& st) {
  UpTunnel up([](std::span<uint8_t>) {});
  if (!up.ok) {
    st.SkipWithError("tunnel did not come up");
    return;
  }
  auto& tun = up.tun;
  auto& server = up.server;
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    std::vector<uint8_t> buf(65535);
    sys::UdpAddr from;
    while (!stop) (void)server->recvFrom(buf, from, 100ms);
  });

  auto pkt = packet(size_t(st.range(0)));
  uint64_t allocs = 0;
  for (auto _ : st) {
    uint64_t before = gAllocs.load(std::memory_order_relaxed);
    tun->Send(pkt);
    allocs += gAllocs.load(std::memory_order_relaxed) - before;
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
  st.counters["allocs/packet"] = benchmark::Counter(double(allocs) / double(st.iterations()));
  stop = true;
  drain.join();
}

void BM_TunnelReceive(benchmark::State& st) {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t delivered = 0;
  UpTunnel up([&](std::span<uint8_t> p) {
    benchmark::DoNotOptimize(p.data());
    std::lock_guard lk(mu);
    delivered++;
    cv.notify_all();
  });
  if (!up.ok) {
    st.SkipWithError("tunnel did not come up");
    return;
  }
  // Sealed ahead, so that the loop measures the tunnel's side only.
  constexpr size_t kMessages = 4096;
  auto pkt = packet(size_t(st.range(0)));
  std::vector<std::vector<uint8_t>> msgs;
  uint64_t allocs = 0, packets = 0;
  for (auto _ : st) {
    st.PauseTiming();
    msgs.clear();
    for (size_t i = 0; i < kMessages; i++) msgs.push_back(wg::testing::Responder::seal(up.keys, pkt));
    uint64_t base;
    {
      std::lock_guard lk(mu);
      base = delivered;
    }
    uint64_t before = gAllocs.load(std::memory_order_relaxed);
    st.ResumeTiming();
    // In bursts that the socket buffer holds; each burst is waited for before the next.
    for (size_t i = 0; i < kMessages; i += 64) {
      for (size_t j = i; j < i + 64; j++) (void)up.server->sendTo(msgs[j], up.clientAddr);
      std::unique_lock lk(mu);
      cv.wait_for(lk, 2s, [&] { return delivered >= base + i + 64; });
    }
    st.PauseTiming();
    allocs += gAllocs.load(std::memory_order_relaxed) - before;
    {
      std::lock_guard lk(mu);
      packets += delivered - base;
    }
    st.ResumeTiming();
  }
  st.SetItemsProcessed(int64_t(packets));
  st.counters["allocs/packet"] = benchmark::Counter(double(allocs) / double(packets ? packets : 1));
  st.counters["lost"] = benchmark::Counter(double(st.iterations() * kMessages - packets));
}

BENCHMARK(BM_DirectSend)->Arg(64)->Arg(128)->Arg(512)->Arg(1400);
BENCHMARK(BM_TunnelSend)->Arg(64)->Arg(128)->Arg(512)->Arg(1400);
BENCHMARK(BM_TunnelReceive)->Arg(128)->Arg(1400)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
