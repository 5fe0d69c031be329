#include "wg/ed25519.h"

#include <gtest/gtest.h>

#include "base/hex.h"

namespace orvik::wg {
namespace {

std::vector<uint8_t> hex(std::string_view s) { return *fromHex(s); }

template <size_t N>
std::array<uint8_t, N> arr(std::string_view s) {
  auto b = hex(s);
  std::array<uint8_t, N> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

Key seedOf(std::string_view s) {
  auto b = hex(s);
  return Key(std::span<const uint8_t, 32>(b.data(), 32));
}

// RFC 8032 section 7.1, tests 1 to 3.
struct Vector {
  const char *seed, *pub, *msg, *sig;
} const kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519Test, KnownAnswers) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.pub);
    Key seed = seedOf(v.seed);
    auto pub = ed25519PublicKey(seed);
    ASSERT_TRUE(pub) << pub.error().text();
    EXPECT_EQ(toHex(*pub), v.pub);
    auto msg = hex(v.msg);
    auto sig = ed25519Sign(seed, msg);
    ASSERT_TRUE(sig) << sig.error().text();
    EXPECT_EQ(toHex(*sig), v.sig);
    EXPECT_TRUE(ed25519Verify(arr<32>(v.pub), msg, arr<64>(v.sig)));
  }
}

TEST(Ed25519Test, RefusesWhatWasNotSigned) {
  const Vector& v = kVectors[2];
  const auto pub = arr<32>(v.pub);
  const auto sig = arr<64>(v.sig);
  const auto msg = hex(v.msg);
  auto flipped = [](auto a, size_t i) {
    a[i] ^= 1;
    return a;
  };
  auto otherMsg = msg;
  otherMsg[1] ^= 0x80;
  auto longer = msg;
  longer.push_back(0);
  struct {
    const char* name;
    Ed25519Public pub;
    std::vector<uint8_t> msg;
    Ed25519Signature sig;
  } rows[] = {
      {"another message", pub, otherMsg, sig},
      {"a byte appended", pub, longer, sig},
      {"R changed", pub, msg, flipped(sig, 0)},
      {"S changed", pub, msg, flipped(sig, 40)},
      {"another key", arr<32>(kVectors[0].pub), msg, sig},
      {"a key encoded above p", arr<32>(std::string(64, 'f')), msg, sig},
      {"y = p", arr<32>("ed" + std::string(60, 'f') + "7f"), msg, sig},
      {"a signature of zeros", pub, msg, Ed25519Signature{}},
      {"a signature of ones", pub, msg, arr<64>(std::string(128, 'f'))},
  };
  for (const auto& r : rows) EXPECT_FALSE(ed25519Verify(r.pub, r.msg, r.sig)) << r.name;
}

TEST(Ed25519Test, GeneratedKeysSignAndVerify) {
  auto a = ed25519Generate(), b = ed25519Generate();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(*a == *b);
  std::vector<uint8_t> msg{'o', 'k'};
  auto sig = ed25519Sign(*a, msg);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(ed25519Verify(*ed25519PublicKey(*a), msg, *sig));
  EXPECT_FALSE(ed25519Verify(*ed25519PublicKey(*b), msg, *sig));
}

}  // namespace
}  // namespace orvik::wg
