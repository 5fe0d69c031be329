#include "wg/cipher_pool.h"

#include <mutex>
#include <vector>

#include "base/format.h"
#include "wg/gcrypt_init.h"

namespace orvik::wg {

namespace {

struct cipherPool {
  std::mutex mu;  // guards free
  std::vector<gcry_cipher_hd_t> free;  // grows only to the number of threads that used it at once
};

// Never destroyed: a task may still encrypt while the process ends.
cipherPool& pool() {
  static cipherPool* p = new cipherPool;
  return *p;
}

constexpr unsigned char kNoKey[32] = {};

}  // namespace

Result<gcry_cipher_hd_t> takeCipher() {
  {
    cipherPool& p = pool();
    std::lock_guard lk(p.mu);
    if (!p.free.empty()) {
      gcry_cipher_hd_t hd = p.free.back();
      p.free.pop_back();
      return hd;
    }
  }
  initGcrypt();
  gcry_cipher_hd_t hd = nullptr;
  if (gcry_error_t e = gcry_cipher_open(&hd, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0))
    return fail(errorf("chacha20poly1305: %s", gcry_strerror(e)));
  return hd;
}

void giveCipher(gcry_cipher_hd_t hd) {
  // The all-zero key replaces the last one in the handle's context and the reset clears the
  // Poly1305 state derived from it; a handle that will not take it is closed (which wipes it).
  if (gcry_cipher_setkey(hd, kNoKey, sizeof kNoKey) != 0 || gcry_cipher_reset(hd) != 0) {
    gcry_cipher_close(hd);
    return;
  }
  cipherPool& p = pool();
  std::lock_guard lk(p.mu);
  p.free.push_back(hd);
}

}  // namespace orvik::wg
