#include "wg/ed25519.h"

#include <gcrypt.h>

#include <algorithm>

#include "base/format.h"
#include "wg/gcrypt_init.h"

namespace orvik::wg {

namespace {

struct Sexp {
  gcry_sexp_t s = nullptr;
  ~Sexp() { gcry_sexp_release(s); }
};

Error gcryError(std::string_view what, gcry_error_t e) { return Error(format("ed25519: %s: %s", what, gcry_strerror(e))); }

// The private key as libgcrypt's EdDSA form wants it: the seed alone (it derives the point).
Result<> privateKey(const Key& seed, Sexp& out) {
  gcry_error_t e = gcry_sexp_build(&out.s, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))",
                                   static_cast<int>(Key::size), seed.data());
  if (e) return fail(gcryError("key", e));
  return {};
}

// A value of `token` in `sexp` as exactly n bytes, left-padded where libgcrypt dropped leading zeros.
bool fixedBytes(gcry_sexp_t sexp, const char* token, std::span<uint8_t> out) {
  gcry_sexp_t item = gcry_sexp_find_token(sexp, token, 0);
  if (!item) return false;
  size_t n = 0;
  const char* d = gcry_sexp_nth_data(item, 1, &n);
  bool ok = d && n <= out.size();
  if (ok) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    std::copy(d, d + n, out.begin() + static_cast<std::ptrdiff_t>(out.size() - n));
  }
  gcry_sexp_release(item);
  return ok;
}

// RFC 8032 section 5.1.3: y (the low 255 bits, little-endian) must be below p = 2^255 - 19.
// libgcrypt aborts the process on some encodings above it rather than failing the call.
bool canonicalPoint(const Ed25519Public& pub) {
  if ((pub[31] & 0x7f) != 0x7f) return true;
  for (size_t i = 1; i < 31; i++) {
    if (pub[i] != 0xff) return true;
  }
  return pub[0] < 0xed;
}

}  // namespace

Result<Key> ed25519Generate() {
  initGcrypt();
  Key seed;
  gcry_randomize(seed.data(), Key::size, GCRY_VERY_STRONG_RANDOM);
  return seed;
}

Result<Ed25519Public> ed25519PublicKey(const Key& seed) {
  initGcrypt();
  Sexp key;
  if (auto r = privateKey(seed, key); !r) return fail(r.error());
  gcry_ctx_t ctx = nullptr;
  if (gcry_error_t e = gcry_mpi_ec_new(&ctx, key.s, nullptr); e) return fail(gcryError("curve", e));
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
  gcry_ctx_release(ctx);
  if (!q) return fail("ed25519: no public point");
  Ed25519Public pub{};
  size_t n = 0;
  unsigned char buf[64];
  gcry_error_t e = gcry_mpi_print(GCRYMPI_FMT_USG, buf, sizeof buf, &n, q);
  gcry_mpi_release(q);
  if (e || n > pub.size()) return fail("ed25519: public point of unexpected form");
  std::copy(buf, buf + n, pub.begin() + static_cast<std::ptrdiff_t>(pub.size() - n));
  return pub;
}

Result<Ed25519Signature> ed25519Sign(const Key& seed, std::span<const uint8_t> message) {
  initGcrypt();
  Sexp key, data, sig;
  if (auto r = privateKey(seed, key); !r) return fail(r.error());
  gcry_error_t e = gcry_sexp_build(&data.s, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                                   static_cast<int>(message.size()), message.data());
  if (e) return fail(gcryError("message", e));
  if ((e = gcry_pk_sign(&sig.s, data.s, key.s))) return fail(gcryError("sign", e));
  Ed25519Signature out{};
  if (!fixedBytes(sig.s, "r", std::span(out).first(32)) || !fixedBytes(sig.s, "s", std::span(out).last(32)))
    return fail("ed25519: signature of unexpected form");
  return out;
}

bool ed25519Verify(const Ed25519Public& pub, std::span<const uint8_t> message, const Ed25519Signature& sig) {
  initGcrypt();
  if (!canonicalPoint(pub)) return false;
  Sexp key, data, sv;
  if (gcry_sexp_build(&key.s, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                      static_cast<int>(pub.size()), pub.data()))
    return false;
  if (gcry_sexp_build(&data.s, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                      static_cast<int>(message.size()), message.data()))
    return false;
  if (gcry_sexp_build(&sv.s, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, sig.data(), 32, sig.data() + 32))
    return false;
  return gcry_pk_verify(sv.s, data.s, key.s) == 0;
}

}  // namespace orvik::wg
