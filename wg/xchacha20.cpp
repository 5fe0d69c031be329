#include "wg/xchacha20.h"

#include <array>
#include <cstring>

#include "base/secret.h"
#include "wg/constants.h"
#include "wg/crypto.h"

namespace orvik::wg {
namespace {

uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// RFC 8439 section 2.1.
void quarterRound(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
}

}  // namespace

Key hchacha20(const Key& key, std::span<const uint8_t, 16> nonce) {
  std::array<uint32_t, 16> x;
  x[0] = 0x61707865;  // "expand 32-byte k"
  x[1] = 0x3320646e;
  x[2] = 0x79622d32;
  x[3] = 0x6b206574;
  for (int i = 0; i < 8; i++) x[4 + i] = load32(key.data() + 4 * i);
  for (int i = 0; i < 4; i++) x[12 + i] = load32(nonce.data() + 4 * i);
  for (int round = 0; round < 10; round++) {
    quarterRound(x.data(), 0, 4, 8, 12);  // columns
    quarterRound(x.data(), 1, 5, 9, 13);
    quarterRound(x.data(), 2, 6, 10, 14);
    quarterRound(x.data(), 3, 7, 11, 15);
    quarterRound(x.data(), 0, 5, 10, 15);  // diagonals
    quarterRound(x.data(), 1, 6, 11, 12);
    quarterRound(x.data(), 2, 7, 8, 13);
    quarterRound(x.data(), 3, 4, 9, 14);
  }
  Key out;
  for (int i = 0; i < 4; i++) store32(out.data() + 4 * i, x[i]);
  for (int i = 0; i < 4; i++) store32(out.data() + 16 + 4 * i, x[12 + i]);
  wipe(x.data(), sizeof x);
  return out;
}

namespace {

struct subkeyAndNonce {
  Key subkey;
  std::array<uint8_t, aeadNonceSize> nonce{};
};

subkeyAndNonce split(std::span<const uint8_t, xchachaNonceSize> nonce, const Key& key) {
  subkeyAndNonce r{hchacha20(key, nonce.first<16>()), {}};
  std::memcpy(r.nonce.data() + 4, nonce.data() + 16, 8);
  return r;
}

}  // namespace

Result<> xchachaPolySeal(std::span<const uint8_t, xchachaNonceSize> nonce, std::span<const uint8_t> plaintext,
                         std::span<const uint8_t> ad, const Key& key, std::span<uint8_t> out) {
  auto s = split(nonce, key);
  return chachaPolySeal(s.nonce, plaintext, ad, s.subkey, out);
}

Result<size_t> xchachaPolyOpen(std::span<const uint8_t, xchachaNonceSize> nonce, std::span<const uint8_t> sealed,
                               std::span<const uint8_t> ad, const Key& key, std::span<uint8_t> out) {
  auto s = split(nonce, key);
  return chachaPolyOpen(s.nonce, sealed, ad, s.subkey, out);
}

}  // namespace orvik::wg
