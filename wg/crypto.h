// The WireGuard primitives beside BLAKE2s: HMAC-BLAKE2s, the HKDF form, ChaCha20-Poly1305 with
// the counter nonce, X25519, and the two constants that start every handshake.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "base/error.h"
#include "wg/blake2s.h"
#include "wg/key.h"

namespace orvik::wg {

// "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s" hashed, and that hashed with the protocol identifier.
// Computed once, on first use (thread-safe), and only read afterwards.
const Hash& initialChainKey();
const Hash& initialHash();

// HMAC (RFC 2104) over BLAKE2s-256 of the concatenation of `parts`. The key is 32 bytes in
// every use; keys up to 64 bytes are taken as they are.
Key hmacB2(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts);

// The HKDF of the protocol: three slots, the first n (1..3) filled, the rest zero.
struct kdfOut {
  Key out[3];
};
kdfOut kdf(std::span<const uint8_t> key, std::span<const uint8_t> input, int n);

// ChaCha20-Poly1305 (RFC 8439); nonce = 4 zero bytes then `counter` little-endian.
// Caller-buffer forms for the packet path (no allocation): `out` holds plaintext.size() + 16
// bytes for seal, sealed.size() - 16 for open; `out` may start at the input itself (in place)
// but must not overlap it otherwise.
Result<> aeadSeal(uint64_t counter, std::span<const uint8_t> plaintext, std::span<const uint8_t> ad,
                  const Key& key, std::span<uint8_t> out);
// Returns the plaintext length; fails (errs::AuthFailed) when the input is shorter than the tag
// or the tag does not verify, and then `out` holds nothing of the plaintext.
Result<size_t> aeadOpen(uint64_t counter, std::span<const uint8_t> sealed, std::span<const uint8_t> ad,
                        const Key& key, std::span<uint8_t> out);
// The same with any 12-byte nonce (RFC 8439 as it stands); the counter forms build theirs.
Result<> chachaPolySeal(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> plaintext,
                        std::span<const uint8_t> ad, const Key& key, std::span<uint8_t> out);
Result<size_t> chachaPolyOpen(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> sealed,
                              std::span<const uint8_t> ad, const Key& key, std::span<uint8_t> out);
// Allocating forms: a new buffer of ciphertext and tag / of the plaintext.
Result<std::vector<uint8_t>> aeadSeal(uint64_t counter, std::span<const uint8_t> plaintext,
                                      std::span<const uint8_t> ad, const Key& key);
Result<std::vector<uint8_t>> aeadOpen(uint64_t counter, std::span<const uint8_t> sealed,
                                      std::span<const uint8_t> ad, const Key& key);

// X25519 (RFC 7748). A private key is any 32 bytes; clamping is part of the operation.
Result<Key> generatePrivateKey();  // from the cryptographic random source
Result<PublicKey> publicKey(const Key& priv);
// Fails with errs::InvalidPublicKey unless `peer` is exactly 32 bytes, and with
// errs::ZeroSharedSecret for a low-order peer value.
Result<Key> dh(const Key& priv, std::span<const uint8_t> peer);

// Cryptographic random bytes.
void randomBytes(std::span<uint8_t> out);

}  // namespace orvik::wg
