// Reused libgcrypt ChaCha20-Poly1305 handles.
//
// Handles are re-keyed and re-nonced on every use: the state is the same as a fresh handle's,
// without the allocation that opening one costs on each packet. They live in a pool, not in
// thread_local storage: MinGW's thread-exit destructors can run on another thread's object,
// which closed a handle twice when tunnel tasks ended under Wine. A handle that goes back holds
// no key: transport keys must not outlive their use (nor the tunnel's Close) in idle handles.
#pragma once

#include <gcrypt.h>

#include "base/error.h"

namespace orvik::wg {

// A handle, from the pool or newly opened; it carries no key.
Result<gcry_cipher_hd_t> takeCipher();
// Returns a handle; its key is overwritten first.
void giveCipher(gcry_cipher_hd_t hd);

// One handle for the length of one seal or open.
class cipherLease {
 public:
  cipherLease() = default;
  cipherLease(const cipherLease&) = delete;
  cipherLease& operator=(const cipherLease&) = delete;
  ~cipherLease() {
    if (hd) giveCipher(hd);
  }
  gcry_cipher_hd_t hd = nullptr;
};

}  // namespace orvik::wg
