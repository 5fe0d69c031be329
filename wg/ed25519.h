// Ed25519 signatures (RFC 8032, the pure form) through libgcrypt: the release key's signatures
// on updates. A private key is the 32-byte seed of RFC 8032 section 5.1.5.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "wg/key.h"

namespace orvik::wg {

using Ed25519Public = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

// A fresh seed from the cryptographic random source.
Result<Key> ed25519Generate();
Result<Ed25519Public> ed25519PublicKey(const Key& seed);
Result<Ed25519Signature> ed25519Sign(const Key& seed, std::span<const uint8_t> message);
// True only for a signature of exactly this message by the holder of `pub`. Any signature bytes
// are safe to pass; `pub` must come from ed25519PublicKey (libgcrypt aborts the process on some
// encodings that are no key at all; those above the field prime are refused here).
bool ed25519Verify(const Ed25519Public& pub, std::span<const uint8_t> message, const Ed25519Signature& sig);

}  // namespace orvik::wg
