#include "wg/crypto.h"

#include <gcrypt.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "base/secret.h"
#include "wg/cipher_pool.h"
#include "wg/constants.h"
#include "wg/errors.h"
#include "wg/gcrypt_init.h"

namespace orvik::wg {
namespace {

constexpr char constructionName[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";  // 37 bytes
constexpr char protocolIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";  // 34 bytes
static_assert(sizeof constructionName - 1 == 37 && sizeof protocolIdentifier - 1 == 34);

std::span<const uint8_t> ascii(const char* s, size_t n) { return {reinterpret_cast<const uint8_t*>(s), n}; }

Error gcryError(const char* what, gcry_error_t e) {
  return Error(std::string(what) + ": " + gcry_strerror(e));
}

Result<> keyedCipher(cipherLease& c, std::span<const uint8_t, aeadNonceSize> nonce, const Key& key) {
  auto hd = takeCipher();
  if (!hd) return fail(hd.error());
  c.hd = *hd;
  gcry_error_t e = gcry_cipher_setkey(c.hd, key.data(), Key::size);
  if (!e) e = gcry_cipher_setiv(c.hd, nonce.data(), nonce.size());
  if (e) return fail(gcryError("chacha20poly1305", e));
  return {};
}

std::array<uint8_t, aeadNonceSize> counterNonce(uint64_t counter) {
  std::array<uint8_t, aeadNonceSize> nonce{};
  for (int i = 0; i < 8; i++) nonce[4 + i] = uint8_t(counter >> (8 * i));
  return nonce;
}

}  // namespace

const Hash& initialChainKey() {
  static const Hash ck = Blake2s256({ascii(constructionName, 37)});
  return ck;
}

const Hash& initialHash() {
  static const Hash h = Blake2s256({initialChainKey(), ascii(protocolIdentifier, 34)});
  return h;
}

// RFC 2104 with B = 64.
Key hmacB2(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts) {
  uint8_t k[blake2s::blockSize] = {};
  if (key.size() > sizeof k) {
    Hash d = Blake2s256({key});
    std::memcpy(k, d.data(), d.size());
    wipe(d.data(), d.size());
  } else {
    if (!key.empty()) std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[blake2s::blockSize];
  for (size_t i = 0; i < sizeof pad; i++) pad[i] = k[i] ^ 0x36;
  blake2s inner = newHash();
  inner.Write(pad);
  for (auto p : parts) inner.Write(p);
  uint8_t innerSum[hashSize];
  inner.sumInto(innerSum);

  for (size_t i = 0; i < sizeof pad; i++) pad[i] = k[i] ^ 0x5c;
  blake2s outer = newHash();
  outer.Write(pad);
  outer.Write(innerSum);
  Key out;
  outer.sumInto(out.data());
  wipe(k, sizeof k);
  wipe(pad, sizeof pad);
  wipe(innerSum, sizeof innerSum);
  return out;
}

kdfOut kdf(std::span<const uint8_t> key, std::span<const uint8_t> input, int n) {
  kdfOut r;
  Key prk = hmacB2(key, {input});
  const uint8_t one = 1, two = 2, three = 3;
  r.out[0] = hmacB2(prk.bytes(), {{&one, 1}});
  if (n >= 2) r.out[1] = hmacB2(prk.bytes(), {r.out[0].bytes(), {&two, 1}});
  if (n >= 3) r.out[2] = hmacB2(prk.bytes(), {r.out[1].bytes(), {&three, 1}});
  return r;
}

Result<> chachaPolySeal(std::span<const uint8_t, aeadNonceSize> nonce, std::span<const uint8_t> plaintext,
                        std::span<const uint8_t> ad, const Key& key, std::span<uint8_t> out) {
  if (out.size() < plaintext.size() + aeadTagSize) return fail("chacha20poly1305: output buffer too small");
  cipherLease c;
  if (auto r = keyedCipher(c, nonce, key); !r) return r;
  gcry_error_t e = 0;
  if (!ad.empty()) e = gcry_cipher_authenticate(c.hd, ad.data(), ad.size());
  if (!e) e = gcry_cipher_encrypt(c.hd, out.data(), plaintext.size(), plaintext.data(), plaintext.size());
  if (!e) e = gcry_cipher_gettag(c.hd, out.data() + plaintext.size(), aeadTagSize);
  if (e) return fail(gcryError("chacha20poly1305", e));
  return {};
}

Result<size_t> chachaPolyOpen(std::span<const uint8_t, aeadNonceSize> nonce, std::span<const uint8_t> sealed,
                              std::span<const uint8_t> ad, const Key& key, std::span<uint8_t> out) {
  if (sealed.size() < aeadTagSize) return fail(errs::AuthFailed);
  size_t len = sealed.size() - aeadTagSize;
  if (out.size() < len) return fail("chacha20poly1305: output buffer too small");
  cipherLease c;
  if (auto r = keyedCipher(c, nonce, key); !r) return fail(r.error());
  gcry_error_t e = 0;
  if (!ad.empty()) e = gcry_cipher_authenticate(c.hd, ad.data(), ad.size());
  if (!e) e = gcry_cipher_decrypt(c.hd, out.data(), len, sealed.data(), len);
  if (e) return fail(gcryError("chacha20poly1305", e));
  if (gcry_cipher_checktag(c.hd, sealed.data() + len, aeadTagSize)) {
    wipe(out.data(), len);  // no unauthenticated plaintext leaves
    return fail(errs::AuthFailed);
  }
  return len;
}

Result<> aeadSeal(uint64_t counter, std::span<const uint8_t> plaintext, std::span<const uint8_t> ad,
                  const Key& key, std::span<uint8_t> out) {
  return chachaPolySeal(counterNonce(counter), plaintext, ad, key, out);
}

Result<size_t> aeadOpen(uint64_t counter, std::span<const uint8_t> sealed, std::span<const uint8_t> ad,
                        const Key& key, std::span<uint8_t> out) {
  return chachaPolyOpen(counterNonce(counter), sealed, ad, key, out);
}

Result<std::vector<uint8_t>> aeadSeal(uint64_t counter, std::span<const uint8_t> plaintext,
                                      std::span<const uint8_t> ad, const Key& key) {
  std::vector<uint8_t> out(plaintext.size() + aeadTagSize);
  auto r = aeadSeal(counter, plaintext, ad, key, out);
  if (!r) return fail(r.error());
  return out;
}

Result<std::vector<uint8_t>> aeadOpen(uint64_t counter, std::span<const uint8_t> sealed,
                                      std::span<const uint8_t> ad, const Key& key) {
  if (sealed.size() < aeadTagSize) return fail(errs::AuthFailed);
  std::vector<uint8_t> out(sealed.size() - aeadTagSize);
  auto r = aeadOpen(counter, sealed, ad, key, out);
  if (!r) return fail(r.error());
  return out;
}

void randomBytes(std::span<uint8_t> out) {
  initGcrypt();
  gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
}

Result<Key> generatePrivateKey() {
  Key k;
  randomBytes(k.bytes());
  return k;
}

namespace {

// X25519(scalar, u) of RFC 7748 section 5: clamped scalar, top bit of u ignored.
Result<Key> x25519(const Key& priv, const uint8_t* point) {
  initGcrypt();
  Key scalar = priv;
  scalar.data()[0] &= 248;
  scalar.data()[31] &= 127;
  scalar.data()[31] |= 64;
  uint8_t u[32];
  if (point) {
    std::memcpy(u, point, sizeof u);
    u[31] &= 127;
  }
  Key out;
  gcry_error_t e = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out.data(), scalar.data(), point ? u : nullptr);
  if (e) return fail(gcryError("x25519", e));
  if (out.isZero()) return fail(errs::ZeroSharedSecret);
  return out;
}

}  // namespace

Result<PublicKey> publicKey(const Key& priv) {
  auto r = x25519(priv, nullptr);
  if (!r) return fail(r.error());
  PublicKey pub;
  std::memcpy(pub.data(), r->data(), pub.size());
  return pub;
}

Result<Key> dh(const Key& priv, std::span<const uint8_t> peer) {
  if (peer.size() != 32) return fail(errs::InvalidPublicKey);
  return x25519(priv, peer.data());
}

}  // namespace orvik::wg
