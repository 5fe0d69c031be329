// XChaCha20-Poly1305: ChaCha20-Poly1305 with a 24-byte nonce, as WireGuard's cookie replies use it.
// libgcrypt has only the 12-byte nonce, so the subkey step (HChaCha20) is ours and the AEAD is
// the existing one under the subkey.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "wg/key.h"

namespace orvik::wg {

inline constexpr size_t xchachaNonceSize = 24;

// HChaCha20: the ChaCha20 state of key and a 16-byte nonce (in the places of the block counter
// and the 12-byte nonce) through the 20 rounds, without the final addition; its first and last
// rows are the subkey.
Key hchacha20(const Key& key, std::span<const uint8_t, 16> nonce);

// The subkey of the first 16 nonce bytes, then ChaCha20-Poly1305 with the nonce 4 zero bytes ‖
// the last 8 nonce bytes. Buffer rules as chachaPolySeal / chachaPolyOpen; open fails
// (errs::AuthFailed) on a short input or a tag that does not verify.
Result<> xchachaPolySeal(std::span<const uint8_t, xchachaNonceSize> nonce, std::span<const uint8_t> plaintext,
                         std::span<const uint8_t> ad, const Key& key, std::span<uint8_t> out);
Result<size_t> xchachaPolyOpen(std::span<const uint8_t, xchachaNonceSize> nonce, std::span<const uint8_t> sealed,
                               std::span<const uint8_t> ad, const Key& key, std::span<uint8_t> out);

}  // namespace orvik::wg
