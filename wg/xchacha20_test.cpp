#include "wg/xchacha20.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "wg/errors.h"

namespace orvik::wg {
namespace {

std::vector<uint8_t> hex(std::string_view s) { return *fromHex(s); }
Key key(std::string_view s) {
  auto b = hex(s);
  return Key(std::span<const uint8_t, 32>(b.data(), 32));
}

// The known answers of the XChaCha draft (draft-irtf-cfrg-xchacha-03): the HChaCha20 block
// function of section 2.2.1 and the AEAD_XCHACHA20_POLY1305 example of appendix A.3.1.
TEST(XChaChaTest, HChaCha20KnownAnswer) {
  auto k = key("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto nonce = hex("000000090000004a0000000031415927");
  Key sub = hchacha20(k, std::span<const uint8_t, 16>(nonce.data(), 16));
  EXPECT_EQ(toHex(sub.bytes()), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

struct aeadVector {
  Key k = key("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::vector<uint8_t> nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  std::vector<uint8_t> ad = hex("50515253c0c1c2c3c4c5c6c7");
  std::vector<uint8_t> plain = hex(
      "4c616469657320616e642047656e746c656d656e206f662074686520636c6173"
      "73206f66202739393a204966204920636f756c64206f6666657220796f75206f"
      "6e6c79206f6e652074697020666f7220746865206675747572652c2073756e73"
      "637265656e20776f756c642062652069742e");
  std::vector<uint8_t> sealed = hex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
      "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
      "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49");  // the tag
  std::span<const uint8_t, xchachaNonceSize> n() const { return std::span<const uint8_t, 24>(nonce.data(), 24); }
};

TEST(XChaChaTest, AeadKnownAnswerSealsAndOpens) {
  aeadVector v;
  std::vector<uint8_t> out(v.plain.size() + 16);
  ASSERT_TRUE(xchachaPolySeal(v.n(), v.plain, v.ad, v.k, out));
  EXPECT_EQ(toHex(out), toHex(v.sealed));
  std::vector<uint8_t> back(v.plain.size());
  auto n = xchachaPolyOpen(v.n(), v.sealed, v.ad, v.k, back);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, v.plain.size());
  EXPECT_EQ(back, v.plain);
}

TEST(XChaChaTest, OpenRefusesShortInputAndAnyFlippedBit) {
  aeadVector v;
  std::vector<uint8_t> back(v.plain.size());
  struct Case {
    const char* what;
    size_t at;  // byte flipped in sealed / ad / nonce
    int where;  // 0 sealed, 1 ad, 2 nonce
  } cases[] = {{"ciphertext", 0, 0}, {"tag", v.sealed.size() - 1, 0}, {"associated data", 3, 1},
               {"nonce, subkey part", 0, 2}, {"nonce, ChaCha20 part", 23, 2}};
  for (const auto& c : cases) {
    aeadVector m;
    auto& target = c.where == 0 ? m.sealed : c.where == 1 ? m.ad : m.nonce;
    target[c.at] ^= 0x01;
    auto r = xchachaPolyOpen(m.n(), m.sealed, m.ad, m.k, back);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is(errs::AuthFailed)) << c.what;
  }
  std::vector<uint8_t> none;
  EXPECT_FALSE(xchachaPolyOpen(v.n(), std::span<const uint8_t>(v.sealed.data(), 15), v.ad, v.k, none));
}

}  // namespace
}  // namespace orvik::wg
