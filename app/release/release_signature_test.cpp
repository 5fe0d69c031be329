#include "app/release/release_signature.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/release/release_key.h"
#include "base/hex.h"

namespace orvik::app {
namespace {

std::string readText(const std::string& name) {
  std::ifstream f(std::string(ORVIK_RELEASE_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(ReleaseSignatureTest, TheSignedMessage) {
  auto m = releaseMessage("1.7.0", "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08", "OrvikLane.exe");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(*m, "orviklane-update-v1\nversion:1.7.0\nsha256:" + kDigest + "\nfile:OrvikLane.exe\n");
  struct {
    const char *name, *version, *file;
    std::string digest;
  } refused[] = {
      {"an empty version", "", "OrvikLane.exe", kDigest},
      {"a line break in the version", "1.7.0\nfile:x", "OrvikLane.exe", kDigest},
      {"a line break in the name", "1.7.0", "a.exe\nb", kDigest},
      {"an empty name", "1.7.0", "", kDigest},
      {"a slash in the name", "1.7.0", "dl/a.exe", kDigest},
      {"a digest of 63 digits", "1.7.0", "a.exe", kDigest.substr(1)},
      {"a digest that is no hex", "1.7.0", "a.exe", std::string(64, 'g')},
  };
  for (const auto& r : refused) EXPECT_FALSE(releaseMessage(r.version, r.digest, r.file)) << r.name;
}

TEST(ReleaseSignatureTest, FileNameOfTheDownloadAddress) {
  struct {
    const char *url, *want;
  } rows[] = {
      {"https://cdn.example/dl/OrvikLane-1.7.0.exe", "OrvikLane-1.7.0.exe"},
      {"https://cdn.example/dl/OrvikLane.exe?sig=abc/def#x/y", "OrvikLane.exe"},
      {"http://127.0.0.1:4000/OrvikLane.exe", "OrvikLane.exe"},
      {"https://cdn.example/dl/", ""},
      {"https://cdn.example", ""},
      {"https://cdn.example?x=/a.exe", ""},
      {"OrvikLane.exe", "OrvikLane.exe"},
  };
  for (const auto& r : rows) EXPECT_EQ(releaseFileName(r.url), r.want) << r.url;
}

TEST(ReleaseSignatureTest, OnlyTheReleaseKeysSignatureOfTheseThreeVerifies) {
  auto seed = parseReleasePrivateKey(readText("test-release.key"));
  ASSERT_TRUE(seed);
  auto pub = wg::ed25519PublicKey(*seed);
  ASSERT_TRUE(pub);
  auto other = wg::ed25519Generate();
  ASSERT_TRUE(other);
  std::string good = *signRelease(*seed, "1.7.0", kDigest, "OrvikLane.exe");
  std::string byOther = *signRelease(*other, "1.7.0", kDigest, "OrvikLane.exe");
  auto raw = *base64Decode(good);
  std::string upper = kDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct {
    const char* name;
    std::string version, digest, file, sig;
    const Error* want;  // null: verifies
  } rows[] = {
      {"the signed release", "1.7.0", kDigest, "OrvikLane.exe", good, nullptr},
      {"its digest in capitals", "1.7.0", upper, "OrvikLane.exe", good, nullptr},
      {"signed by another key", "1.7.0", kDigest, "OrvikLane.exe", byOther, &ErrNotSignedByReleaseKey},
      {"another version", "1.7.1", kDigest, "OrvikLane.exe", good, &ErrNotSignedByReleaseKey},
      {"another digest", "1.7.0", "0" + kDigest.substr(1), "OrvikLane.exe", good, &ErrNotSignedByReleaseKey},
      {"another file name", "1.7.0", kDigest, "OrvikLane-old.exe", good, &ErrNotSignedByReleaseKey},
      {"no signature", "1.7.0", kDigest, "OrvikLane.exe", "", &ErrNoSignature},
      {"not base64", "1.7.0", kDigest, "OrvikLane.exe", "not a signature", &ErrMalformedSignature},
      {"63 bytes", "1.7.0", kDigest, "OrvikLane.exe", base64Encode(std::span(raw).first(63)), &ErrMalformedSignature},
      {"hexadecimal", "1.7.0", kDigest, "OrvikLane.exe", toHex(raw), &ErrMalformedSignature},
      {"a version no signature covers", "1.7.0\n", kDigest, "OrvikLane.exe", good, &ErrUnsignableRelease},
  };
  for (const auto& r : rows) {
    auto v = verifyRelease(*pub, r.version, r.digest, r.file, r.sig);
    if (!r.want) {
      EXPECT_TRUE(v) << r.name << ": " << v.error().text();
    } else {
      ASSERT_FALSE(v) << r.name;
      EXPECT_TRUE(v.error().is(*r.want)) << r.name << ": " << v.error().text();
      EXPECT_NE(v.error().text().find("not signed by the release key"), std::string::npos) << r.name;
    }
  }
}

TEST(ReleaseKeyTest, TheTestKeyPairAndTheBuildsKey) {
  auto seed = parseReleasePrivateKey(readText("test-release.key"));
  ASSERT_TRUE(seed);
  auto pub = parseReleasePublicKey(readText("test-release.pub"));
  ASSERT_TRUE(pub);
  EXPECT_EQ(*wg::ed25519PublicKey(*seed), *pub);
  EXPECT_FALSE(parseReleasePublicKey("AAAA"));
  EXPECT_FALSE(parseReleasePrivateKey(base64Encode(std::vector<uint8_t>(31))));
  // The test presets build with the test key; a build without one has self-update off.
  auto builtIn = builtInReleaseKey();
  if (!builtIn) GTEST_SKIP() << "this build carries no release key (ORVIK_UPDATE_KEY unset)";
  EXPECT_EQ(*builtIn, *pub) << "a test build carries the tree's test key";
}

}  // namespace
}  // namespace orvik::app
