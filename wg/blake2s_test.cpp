#include "wg/blake2s.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "base/hex.h"
#include "base/testing/testing.h"
#include "wg/gcrypt_init.h"

namespace orvik::wg {
namespace {

struct Kat {
  std::vector<uint8_t> in, key;
  std::string out;
};

std::vector<Kat> loadKats() {
  std::vector<Kat> kats;
  auto doc = nlohmann::json::parse(testing::readFile(testing::vectorPath("blake2s-kat.json")));
  for (const auto& v : doc) {
    if (v.at("hash") != "blake2s") continue;
    kats.push_back({*fromHex(v.at("in").get<std::string>()), *fromHex(v.at("key").get<std::string>()),
                    v.at("out").get<std::string>()});
  }
  return kats;
}

TEST(Blake2sTest, KnownAnswersUnkeyedAndKeyedInAnyPieces) {
  auto kats = loadKats();
  size_t keyed = 0;
  std::mt19937 rng(7);
  for (const auto& k : kats) {
    keyed += !k.key.empty();
    blake2s whole(32, k.key);
    whole.Write(k.in);
    EXPECT_EQ(toHex(whole.Sum()), k.out) << "len " << k.in.size() << " keyed " << !k.key.empty();

    // Random pieces, empty ones included.
    blake2s pieces(32, k.key);
    size_t at = 0;
    while (at < k.in.size()) {
      size_t n = std::min(k.in.size() - at, size_t(rng() % 70));
      pieces.Write(std::span(k.in).subspan(at, n));
      at += n;
    }
    EXPECT_EQ(toHex(pieces.Sum()), k.out) << "pieces, len " << k.in.size();
  }
  EXPECT_EQ(kats.size(), 512u);
  EXPECT_EQ(keyed, 256u);
}

TEST(Blake2sTest, UnkeyedHelpersMatchKnownAnswers) {
  auto kats = loadKats();
  for (const auto& k : kats) {
    if (!k.key.empty()) continue;
    EXPECT_EQ(toHex(Blake2s256({k.in})), k.out);
    // Split in two parts at the block boundary.
    size_t half = std::min<size_t>(64, k.in.size());
    std::span in(k.in);
    EXPECT_EQ(toHex(Blake2s256({in.first(half), in.subspan(half)})), k.out);
  }
}

TEST(Blake2sTest, SumLeavesStateAndWriteContinues) {
  std::vector<uint8_t> data(200);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i);
  // Sum at 64 bytes (the last block buffered, not yet compressed), then continue to 65 and 200.
  blake2s h = newHash();
  h.Write(std::span(data).first(64));
  auto first = h.Sum();
  EXPECT_EQ(h.Sum(), first);
  EXPECT_EQ(toHex(first), toHex(Blake2s256({std::span(data).first(64)})));
  h.Write(std::span(data).subspan(64, 1));
  EXPECT_EQ(toHex(h.Sum()), toHex(Blake2s256({std::span(data).first(65)})));
  h.Write(std::span(data).subspan(65));
  auto all = Blake2s256({data});
  EXPECT_EQ(toHex(h.Sum()), toHex(all));

  // Sum appends to the prefix.
  std::vector<uint8_t> prefix = {0xaa, 0xbb};
  auto withPrefix = h.Sum(prefix);
  ASSERT_EQ(withPrefix.size(), 34u);
  EXPECT_EQ(withPrefix[0], 0xaa);
  EXPECT_TRUE(std::equal(all.begin(), all.end(), withPrefix.begin() + 2));

  h.Reset();
  EXPECT_EQ(toHex(h.Sum()), toHex(Blake2s256({})));
  EXPECT_EQ(h.Size(), 32u);
  EXPECT_EQ(h.BlockSize(), 64u);
}

TEST(Blake2sTest, KeyedResetKeepsKey) {
  std::vector<uint8_t> key(32, 0x42), msg = {1, 2, 3};
  blake2s a(16, key);
  a.Write(msg);
  auto before = a.Sum();
  a.Write(msg);
  a.Reset();
  a.Write(msg);
  EXPECT_EQ(a.Sum(), before);
  EXPECT_EQ(a.Size(), 16u);
}

TEST(Blake2sTest, Mac16MatchesLibgcryptKeyedBlake2s128) {
  initGcrypt();
  std::mt19937 rng(11);
  for (int round = 0; round < 300; round++) {
    std::vector<uint8_t> key(32), data(rng() % 300);
    for (auto& b : key) b = uint8_t(rng());
    for (auto& b : data) b = uint8_t(rng());

    gcry_md_hd_t md;
    ASSERT_EQ(gcry_md_open(&md, GCRY_MD_BLAKE2S_128, 0), 0u);
    ASSERT_EQ(gcry_md_setkey(md, key.data(), key.size()), 0u);
    gcry_md_write(md, data.data(), data.size());
    std::vector<uint8_t> want(gcry_md_read(md, 0), gcry_md_read(md, 0) + 16);
    gcry_md_close(md);

    Mac got = mac16(key, data);
    EXPECT_EQ(toHex(got), toHex(want)) << "len " << data.size();

    // The same through the hash object, written in random pieces.
    blake2s s(16, key);
    size_t at = 0;
    while (at < data.size()) {
      size_t n = std::min(data.size() - at, size_t(rng() % 80));
      EXPECT_EQ(s.Write(std::span(data).subspan(at, n)), n);
      at += n;
    }
    EXPECT_EQ(toHex(s.Sum()), toHex(want)) << "pieces, len " << data.size();
  }
}

}  // namespace
}  // namespace orvik::wg
