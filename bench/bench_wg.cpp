// The tunnel's primitives against references measured in the same run: ChaCha20-Poly1305 beside
// libsodium's IETF construction, BLAKE2s beside libgcrypt's, and one whole handshake.
//
// Each pair runs in one benchmark, in alternating batches, so both see the same machine state;
// the reported time is ours, the counters give both per-operation times and their ratio.
#include <benchmark/benchmark.h>
#include <gcrypt.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "wg/blake2s.h"
#include "wg/crypto.h"
#include "wg/gcrypt_init.h"
#include "wg/handshake.h"

// Counts C allocations (libgcrypt allocates through malloc), to show the packet path has none.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
static std::atomic<uint64_t> mallocs{0};
extern "C" void* malloc(size_t n) {
  mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
  mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
  mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

namespace {

using namespace orvik::wg;
using Clk = std::chrono::steady_clock;

// Long enough to make the clock reads negligible, short enough to interleave finely.
constexpr int batch = 16;

// Runs `ours` and `ref` `batch` times each per iteration; reports ours, per operation, as the
// time (so one iteration takes about 2 * batch times the reported time).
template <class Ours, class Ref>
void pair(benchmark::State& state, size_t bytes, Ours ours, Ref ref) {
  double oursNs = 0, refNs = 0;
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t before = mallocs.load();
    auto t0 = Clk::now();
    for (int i = 0; i < batch; i++) ours();
    auto t1 = Clk::now();
    allocs += mallocs.load() - before;
    for (int i = 0; i < batch; i++) ref();
    auto t2 = Clk::now();
    double o = std::chrono::duration<double>(t1 - t0).count();
    oursNs += o * 1e9;
    refNs += std::chrono::duration<double>(t2 - t1).count() * 1e9;
    state.SetIterationTime(o / batch);
  }
  double ops = double(state.iterations()) * batch;
  state.counters["ours_ns"] = oursNs / ops;
  state.counters["ref_ns"] = refNs / ops;
  state.counters["ratio"] = oursNs / refNs;
  state.counters["mallocs_per_op"] = double(allocs) / ops;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

struct AeadFixture {
  Key key;
  std::vector<uint8_t> plain, sealed, out;
  uint8_t nonce[12] = {};
  explicit AeadFixture(size_t n) : plain(n, 0x45), sealed(n + 16), out(n + 16) {
    randomBytes(key.bytes());
    (void)aeadSeal(42, plain, {}, key, sealed);
    for (int i = 0; i < 8; i++) nonce[4 + i] = uint8_t(uint64_t(42) >> (8 * i));
  }
};

void BM_AeadSeal(benchmark::State& state) {
  AeadFixture f(size_t(state.range(0)));
  uint64_t counter = 42;
  unsigned long long clen = 0;
  pair(
      state, f.plain.size(),
      [&] { benchmark::DoNotOptimize(aeadSeal(counter, f.plain, {}, f.key, f.out)); },
      [&] {
        crypto_aead_chacha20poly1305_ietf_encrypt(f.out.data(), &clen, f.plain.data(), f.plain.size(), nullptr, 0,
                                                  nullptr, f.nonce, f.key.data());
        benchmark::DoNotOptimize(f.out.data());
      });
}

void BM_AeadOpen(benchmark::State& state) {
  AeadFixture f(size_t(state.range(0)));
  unsigned long long mlen = 0;
  bool ok = true;
  pair(
      state, f.plain.size(),
      [&] { ok &= aeadOpen(42, f.sealed, {}, f.key, f.out).has_value(); },
      [&] {
        ok &= crypto_aead_chacha20poly1305_ietf_decrypt(f.out.data(), &mlen, nullptr, f.sealed.data(), f.sealed.size(),
                                                        nullptr, 0, f.nonce, f.key.data()) == 0;
      });
  if (!ok) state.SkipWithError("open failed");
}

void BM_Blake2s(benchmark::State& state) {
  std::vector<uint8_t> data(size_t(state.range(0)), 0x61);
  Hash out;
  pair(
      state, data.size(),
      [&] {
        out = Blake2s256({data});
        benchmark::DoNotOptimize(out);
      },
      [&] {
        gcry_md_hash_buffer(GCRY_MD_BLAKE2S_256, out.data(), data.data(), data.size());
        benchmark::DoNotOptimize(out);
      });
}

// The server's half of IKpsk2, enough to answer one initiation (no checks: the bench measures
// our side only).
std::array<uint8_t, messageResponseSize> respond(const Key& serverPriv, const PublicKey& serverPub,
                                                 const PublicKey& clientPub, const Key& psk,
                                                 std::span<const uint8_t, messageInitiationSize> init) {
  static constexpr uint8_t mac1Label[8] = {'m', 'a', 'c', '1', '-', '-', '-', '-'};
  std::span<const uint8_t> ei = init.subspan(8, 32);
  Key c(initialChainKey());
  Key h(Blake2s256({initialHash(), serverPub}));
  c = kdf(c.bytes(), ei, 1).out[0];
  h = Key(Blake2s256({h.bytes(), ei}));
  kdfOut k = kdf(c.bytes(), dh(serverPriv, ei)->bytes(), 2);
  c = k.out[0];
  h = Key(Blake2s256({h.bytes(), init.subspan(40, 48)}));
  k = kdf(c.bytes(), dh(serverPriv, clientPub)->bytes(), 2);
  c = k.out[0];
  h = Key(Blake2s256({h.bytes(), init.subspan(88, 28)}));

  std::array<uint8_t, messageResponseSize> msg{};
  msg[0] = 2;
  std::memcpy(msg.data() + 8, init.data() + 4, 4);
  Key e = *generatePrivateKey();
  PublicKey er = *publicKey(e);
  std::memcpy(msg.data() + 12, er.data(), 32);
  c = kdf(c.bytes(), er, 1).out[0];
  h = Key(Blake2s256({h.bytes(), er}));
  c = kdf(c.bytes(), dh(e, ei)->bytes(), 1).out[0];
  c = kdf(c.bytes(), dh(e, clientPub)->bytes(), 1).out[0];
  k = kdf(c.bytes(), psk.bytes(), 3);
  h = Key(Blake2s256({h.bytes(), k.out[1].bytes()}));
  (void)aeadSeal(0, {}, h.bytes(), k.out[2], std::span(msg).subspan(44, 16));
  Mac m = mac16(Blake2s256({mac1Label, clientPub}), std::span(msg).first(60));
  std::memcpy(msg.data() + 60, m.data(), 16);
  return msg;
}

void BM_Handshake(benchmark::State& state) {
  Key clientPriv = *generatePrivateKey(), serverPriv = *generatePrivateKey(), psk;
  PublicKey clientPub = *publicKey(clientPriv), serverPub = *publicKey(serverPriv);
  double initNs = 0, consumeNs = 0;
  for (auto _ : state) {
    auto t0 = Clk::now();
    auto in = createInit(clientPriv, serverPub);
    auto t1 = Clk::now();
    auto resp = respond(serverPriv, serverPub, clientPub, psk, in->msg);
    auto t2 = Clk::now();
    auto kp = consumeResponse(in->hs, clientPriv, resp, clientPub, psk);
    auto t3 = Clk::now();
    if (!kp) {
      state.SkipWithError("handshake failed");
      break;
    }
    double a = std::chrono::duration<double>(t1 - t0).count(), b = std::chrono::duration<double>(t3 - t2).count();
    initNs += a * 1e9;
    consumeNs += b * 1e9;
    state.SetIterationTime(a + b);
  }
  state.counters["createInit_us"] = initNs / 1e3 / double(state.iterations());
  state.counters["consumeResponse_us"] = consumeNs / 1e3 / double(state.iterations());
}

const bool ready = [] {
  initGcrypt();
  return sodium_init() >= 0;
}();

BENCHMARK(BM_AeadSeal)->Arg(64)->Arg(128)->Arg(512)->Arg(1400)->UseManualTime()->MinTime(0.1);
BENCHMARK(BM_AeadOpen)->Arg(64)->Arg(128)->Arg(512)->Arg(1400)->UseManualTime()->MinTime(0.1);
BENCHMARK(BM_Blake2s)->Arg(64)->Arg(1024)->UseManualTime()->MinTime(0.1);
BENCHMARK(BM_Handshake)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
