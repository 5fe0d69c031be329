#include "wg/cipher_pool.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "wg/constants.h"
#include "wg/crypto.h"

namespace orvik::wg {
namespace {

// ChaCha20 keystream bytes (the ciphertext of zeros) of `hd` for a fixed nonce, without keying it.
std::vector<uint8_t> keystreamAsIs(gcry_cipher_hd_t hd) {
  const std::array<uint8_t, 12> nonce{};
  EXPECT_EQ(gcry_cipher_setiv(hd, nonce.data(), nonce.size()), 0u);
  std::vector<uint8_t> zeros(64), out(64);
  EXPECT_EQ(gcry_cipher_encrypt(hd, out.data(), out.size(), zeros.data(), zeros.size()), 0u);
  return out;
}

std::vector<uint8_t> keystreamWith(const Key& key) {
  auto hd = takeCipher();
  EXPECT_TRUE(hd);
  EXPECT_EQ(gcry_cipher_setkey(*hd, key.data(), Key::size), 0u);
  auto out = keystreamAsIs(*hd);
  giveCipher(*hd);
  return out;
}

TEST(CipherPoolTest, AHandleBackInThePoolHoldsNoKey) {
  Key used;
  used.data()[0] = 0x5a;
  used.data()[31] = 0xa5;
  const auto withUsed = keystreamWith(used);
  const auto withNone = keystreamWith(Key());
  ASSERT_NE(withUsed, withNone);

  std::vector<uint8_t> sealed(16 + aeadTagSize);
  ASSERT_TRUE(aeadSeal(7, std::vector<uint8_t>(16, 1), {}, used, sealed));
  // The pool hands out the handle that came back last: the one the seal used.
  auto hd = takeCipher();
  ASSERT_TRUE(hd);
  EXPECT_EQ(keystreamAsIs(*hd), withNone) << "the transport key is still in the pooled handle";
  giveCipher(*hd);
}

}  // namespace
}  // namespace orvik::wg
