#include "wg/crypto.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "base/testing/testing.h"
#include "wg/errors.h"

namespace orvik::wg {
namespace {

std::vector<uint8_t> hex(std::string_view s) { return *fromHex(s); }

Key keyOf(std::string_view s) {
  auto b = hex(s);
  return Key(std::span<const uint8_t, 32>(b.data(), 32));
}

TEST(CryptoTest, InitialConstants) {
  // BLAKE2s-256 of the construction name, then of that and the protocol identifier.
  EXPECT_EQ(toHex(initialChainKey()), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(toHex(initialHash()), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

TEST(CryptoTest, HmacB2MatchesRfc2104) {
  // Reference values from an independent HMAC-BLAKE2s.
  auto key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  std::string_view msg = "hello";
  std::span<const uint8_t> m(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  EXPECT_EQ(toHex(hmacB2(key, {m}).bytes()), "ca3386d2021b8c299b42476827e7e729b48255da7aee060261072790ea0fc3fa");
  EXPECT_EQ(toHex(hmacB2(key, {m.first(2), {}, m.subspan(2)}).bytes()),
            "ca3386d2021b8c299b42476827e7e729b48255da7aee060261072790ea0fc3fa");
}

TEST(CryptoTest, KdfTable) {
  struct Case {
    const char* key;
    const char* input;
    const char* out[3];
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
       {"7a38c34bf2b8738d7374ca77c44ecb309a11d2b2528304fa86052c365e722624",
        "1a17621f346abdc520746a9fb64d8eb03231d674fc15687537b0780fd9c060fd",
        "4eaf02809ac4b930ef63479de62275f1c55656e61f78a3cc653c18a2223d6c5f"}},
      {"0000000000000000000000000000000000000000000000000000000000000000", "616263",
       {"3a4c46e6e03f713f0c87443ab4e9b123a4c7c5e543c6d0c7a497d66caa0a4878",
        "57e2981688335b67bc30fcc79ecd376d26c7a858eb8e0477a80bc49fa4a82147",
        "bc1a5a99488946a0b4854a478aa63ebdd1f6d359d577afe19370fd84eb3bac94"}},
      {"202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f30313233"
       "3435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60616263",
       {"845aa528339242b68dcb31bc015b8470e36870d89392db38673bd9811cdcb0e5",
        "2e8fdfd358905036d84e47a48c78f92414a20b4e3acfb8fc959b3b69b44abac6",
        "3f8c652b36a5cf5c64a707d6f38f8433ef92337914be4a743e29c4d5fed5e0d1"}},
  };
  const std::string zero(64, '0');
  for (const auto& c : cases) {
    for (int n = 1; n <= 3; n++) {
      kdfOut r = kdf(hex(c.key), hex(c.input), n);
      for (int i = 0; i < 3; i++)
        EXPECT_EQ(toHex(r.out[i].bytes()), i < n ? c.out[i] : zero) << "n=" << n << " slot " << i;
    }
  }
}

struct AeadCase {
  int id;
  Key key;
  std::vector<uint8_t> iv, aad, msg, ct, tag;
  bool valid;
};

std::vector<AeadCase> loadAead() {
  std::vector<AeadCase> out;
  auto doc = nlohmann::json::parse(testing::readFile(testing::vectorPath("wycheproof-chacha20_poly1305.json")));
  for (const auto& g : doc.at("testGroups")) {
    if (g.at("keySize") != 256 || g.at("ivSize") != 96) continue;
    for (const auto& t : g.at("tests")) {
      out.push_back({t.at("tcId").get<int>(), keyOf(t.at("key").get<std::string>()),
                     hex(t.at("iv").get<std::string>()), hex(t.at("aad").get<std::string>()),
                     hex(t.at("msg").get<std::string>()), hex(t.at("ct").get<std::string>()),
                     hex(t.at("tag").get<std::string>()), t.at("result") == "valid"});
    }
  }
  return out;
}

TEST(AeadTest, Wycheproof) {
  auto cases = loadAead();
  ASSERT_GT(cases.size(), 300u);
  size_t counterForm = 0;
  for (const auto& c : cases) {
    std::span<const uint8_t, 12> nonce(c.iv.data(), 12);
    std::vector<uint8_t> sealed = c.ct;
    sealed.insert(sealed.end(), c.tag.begin(), c.tag.end());
    std::vector<uint8_t> plain(c.ct.size() + 1, 0xee);
    auto opened = chachaPolyOpen(nonce, sealed, c.aad, c.key, plain);
    if (c.valid) {
      ASSERT_TRUE(opened) << "tc " << c.id;
      EXPECT_EQ(toHex(std::span(plain).first(*opened)), toHex(c.msg)) << "tc " << c.id;
      std::vector<uint8_t> out(c.msg.size() + 16);
      ASSERT_TRUE(chachaPolySeal(nonce, c.msg, c.aad, c.key, out)) << "tc " << c.id;
      EXPECT_EQ(toHex(out), toHex(sealed)) << "tc " << c.id;
    } else {
      EXPECT_FALSE(opened) << "tc " << c.id;
      // Nothing of an unauthentic plaintext is left behind.
      for (size_t i = 0; i < c.ct.size(); i++) ASSERT_EQ(plain[i], 0) << "tc " << c.id;
    }
    // Nonces of the form 0^32 || counter go through the counter API too.
    if (c.iv[0] == 0 && c.iv[1] == 0 && c.iv[2] == 0 && c.iv[3] == 0) {
      uint64_t counter = 0;
      for (int i = 0; i < 8; i++) counter |= uint64_t(c.iv[4 + i]) << (8 * i);
      auto viaCounter = aeadOpen(counter, sealed, c.aad, c.key);
      EXPECT_EQ(viaCounter.has_value(), c.valid) << "tc " << c.id;
      if (c.valid) {
        EXPECT_EQ(toHex(*viaCounter), toHex(c.msg));
      }
      counterForm++;
    }
  }
  EXPECT_GT(counterForm, 0u);
}

TEST(AeadTest, CounterNonceIsLittleEndianAfterFourZeroBytes) {
  Key key = keyOf("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::vector<uint8_t> msg = {1, 2, 3, 4, 5};
  const uint64_t counter = 0x0102030405060708ULL;
  uint8_t nonce[12] = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  std::vector<uint8_t> want(msg.size() + 16);
  ASSERT_TRUE(chachaPolySeal(std::span<const uint8_t, 12>(nonce), msg, {}, key, want));
  auto got = aeadSeal(counter, msg, {}, key);
  ASSERT_TRUE(got);
  EXPECT_EQ(toHex(*got), toHex(want));
  EXPECT_FALSE(aeadOpen(counter + 1, *got, {}, key));
}

TEST(AeadTest, RefusesShortInputAndAnyFlippedBit) {
  Key key = keyOf("0101010101010101010101010101010101010101010101010101010101010101");
  std::vector<uint8_t> msg(40, 0x61), ad = {9, 9, 9};
  auto sealed = aeadSeal(7, msg, ad, key);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), msg.size() + 16);
  auto ok = aeadOpen(7, *sealed, ad, key);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, msg);
  EXPECT_NE(ok->data(), sealed->data());

  auto shortOne = aeadOpen(7, std::span(*sealed).first(15), ad, key);
  ASSERT_FALSE(shortOne);
  EXPECT_TRUE(shortOne.error().is(errs::AuthFailed));
  // An empty plaintext is a 16-byte tag and opens.
  auto emptySealed = aeadSeal(0, {}, ad, key);
  ASSERT_TRUE(emptySealed);
  EXPECT_TRUE(aeadOpen(0, *emptySealed, ad, key));

  for (size_t bit : {0ul, 8ul * 20 + 3, 8ul * 39 + 7, 8ul * 40, 8ul * 55 + 7}) {  // ciphertext, then tag
    auto bad = *sealed;
    bad[bit / 8] ^= uint8_t(1 << (bit % 8));
    EXPECT_FALSE(aeadOpen(7, bad, ad, key)) << "bit " << bit;
  }
  auto badAd = ad;
  badAd[1] ^= 0x10;
  EXPECT_FALSE(aeadOpen(7, *sealed, badAd, key));
}

TEST(AeadTest, WorksInPlace) {
  Key key = keyOf("0202020202020202020202020202020202020202020202020202020202020202");
  std::vector<uint8_t> msg(100);
  for (size_t i = 0; i < msg.size(); i++) msg[i] = uint8_t(i);
  auto want = aeadSeal(3, msg, {}, key);
  ASSERT_TRUE(want);
  std::vector<uint8_t> buf = msg;
  buf.resize(msg.size() + 16);
  ASSERT_TRUE(aeadSeal(3, std::span(buf).first(msg.size()), {}, key, buf));
  EXPECT_EQ(buf, *want);
  auto n = aeadOpen(3, buf, {}, key, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + long(*n)), msg);
}

TEST(X25519Test, Wycheproof) {
  auto doc = nlohmann::json::parse(testing::readFile(testing::vectorPath("wycheproof-x25519.json")));
  size_t n = 0, zeroCases = 0;
  for (const auto& g : doc.at("testGroups")) {
    if (g.at("curve") != "curve25519") continue;
    for (const auto& t : g.at("tests")) {
      n++;
      int id = t.at("tcId").get<int>();
      auto pub = hex(t.at("public").get<std::string>());
      std::string shared = t.at("shared");
      auto r = dh(keyOf(t.at("private").get<std::string>()), pub);
      if (shared == std::string(64, '0')) {
        zeroCases++;
        ASSERT_FALSE(r) << "tc " << id;
        EXPECT_TRUE(r.error().is(errs::ZeroSharedSecret)) << "tc " << id << ": " << r.error().text();
      } else if (t.at("result") == "invalid") {
        EXPECT_FALSE(r) << "tc " << id;
      } else {
        ASSERT_TRUE(r) << "tc " << id << ": " << r.error().text();
        EXPECT_EQ(toHex(r->bytes()), shared) << "tc " << id << " " << t.at("comment");
      }
    }
  }
  EXPECT_GT(n, 400u);
  EXPECT_GT(zeroCases, 0u);
}

// RFC 7748 section 5.2: k = u = 9; k, u = X25519(k, u), k.
TEST(X25519Test, Rfc7748Iterations) {
  Key k = keyOf("0900000000000000000000000000000000000000000000000000000000000000");
  std::array<uint8_t, 32> u{};
  u[0] = 9;
  for (int i = 1; i <= 1000; i++) {
    auto r = dh(k, u);
    ASSERT_TRUE(r);
    std::copy(k.data(), k.data() + 32, u.begin());
    k = *r;
    if (i == 1) {
      EXPECT_EQ(toHex(k.bytes()), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(toHex(k.bytes()), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519Test, Rfc7748KeyAgreement) {
  // RFC 7748 section 6.1.
  Key alice = keyOf("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob = keyOf("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alicePub = publicKey(alice);
  auto bobPub = publicKey(bob);
  ASSERT_TRUE(alicePub && bobPub);
  EXPECT_EQ(toHex(*alicePub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(toHex(*bobPub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto s1 = dh(alice, *bobPub);
  auto s2 = dh(bob, *alicePub);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(toHex(s1->bytes()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_TRUE(*s1 == *s2);
}

TEST(X25519Test, RefusesWrongLengthAndZeroPeer) {
  auto priv = generatePrivateKey();
  ASSERT_TRUE(priv);
  auto pub = publicKey(*priv);
  ASSERT_TRUE(pub);
  for (size_t len : {0ul, 31ul, 33ul}) {
    std::vector<uint8_t> peer(len, 5);
    auto r = dh(*priv, peer);
    ASSERT_FALSE(r) << len;
    EXPECT_TRUE(r.error().is(errs::InvalidPublicKey));
  }
  std::vector<uint8_t> zero(32, 0);
  auto r = dh(*priv, zero);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errs::ZeroSharedSecret));
  // Fresh keys differ.
  auto other = generatePrivateKey();
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other == *priv);
}

}  // namespace
}  // namespace orvik::wg
