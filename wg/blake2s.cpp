#include "wg/blake2s.h"

#include <cstring>


namespace orvik::wg {
namespace {

constexpr uint32_t iv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                            0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr uint8_t sigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// Clears per-block temporaries; memset with a barrier is as sure as a volatile loop and much
// cheaper on a path that runs once per 64 bytes.
inline void clear(void* p, size_t n) {
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

blake2s::blake2s(size_t size_, std::span<const uint8_t> key_) : size(size_), keyLen(key_.size()) {
  std::memset(key, 0, sizeof key);
  if (keyLen > 32) keyLen = 32;
  if (size == 0 || size > 32) size = 32;
  if (keyLen > 0) std::memcpy(key, key_.data(), keyLen);
  Reset();
}

blake2s::~blake2s() {
  clear(h, sizeof h);
  clear(buf, sizeof buf);
  clear(key, sizeof key);
}

void blake2s::Reset() {
  std::memcpy(h, iv, sizeof h);
  // Parameter block word 0: digest length, key length, fanout 1, depth 1.
  h[0] ^= 0x01010000u ^ (uint32_t(keyLen) << 8) ^ uint32_t(size);
  t = 0;
  n = 0;
  std::memset(buf, 0, sizeof buf);
  if (keyLen > 0) {
    std::memcpy(buf, key, blockSize);
    n = blockSize;
  }
}

// RFC 7693 section 3.2, F: ten rounds of G over the working vector.
void blake2s::compress(const uint8_t* block, bool final, uint32_t out[8]) const {
  uint32_t m[16];
  for (int i = 0; i < 16; i++) m[i] = load32(block + 4 * i);
  uint32_t v[16];
  for (int i = 0; i < 8; i++) {
    v[i] = out[i];
    v[i + 8] = iv[i];
  }
  v[12] ^= uint32_t(t);
  v[13] ^= uint32_t(t >> 32);
  if (final) v[14] = ~v[14];
  auto g = [&](int a, int b, int c, int d, uint32_t x, uint32_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 7);
  };
#pragma GCC unroll 10
  for (int r = 0; r < 10; r++) {
    const uint8_t* s = sigma[r];
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; i++) out[i] ^= v[i] ^ v[i + 8];
  clear(m, sizeof m);
  clear(v, sizeof v);
}

size_t blake2s::Write(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // Compress only a full block with more input waiting: the last block stays for Sum.
    if (n == blockSize) {
      t += blockSize;
      compress(buf, false, h);
      n = 0;
    }
    size_t take = std::min(left, blockSize - n);
    std::memcpy(buf + n, p, take);
    n += take;
    p += take;
    left -= take;
  }
  return data.size();
}

void blake2s::sumInto(uint8_t* out) const {
  blake2s c(*this);
  std::memset(c.buf + c.n, 0, blockSize - c.n);
  c.t += c.n;
  c.compress(c.buf, true, c.h);
  for (size_t i = 0; i < size; i++) out[i] = uint8_t(c.h[i / 4] >> (8 * (i % 4)));
}

std::vector<uint8_t> blake2s::Sum(std::span<const uint8_t> prefix) const {
  std::vector<uint8_t> out(prefix.begin(), prefix.end());
  out.resize(prefix.size() + size);
  sumInto(out.data() + prefix.size());
  return out;
}

Hash Blake2s256(std::initializer_list<std::span<const uint8_t>> parts) {
  blake2s s(32);
  for (auto p : parts) s.Write(p);
  Hash out;
  s.sumInto(out.data());
  return out;
}

Mac mac16(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  blake2s s(16, key);
  s.Write(data);
  Mac out;
  s.sumInto(out.data());
  return out;
}

blake2s newHash() { return blake2s(32); }

}  // namespace orvik::wg
