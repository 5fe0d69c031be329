#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/hex.h"
#include "tools/orvik-diag/command.h"
#include "wg/crypto.h"

namespace orvik::diag {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};

Outcome run(std::vector<std::string> args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  int code = dispatch(args, in, out, err);
  return {code, out.str(), err.str()};
}

TEST(DiagBlake2sTest, DigestsOfStandardInput) {
  std::string bytes200;
  for (int i = 0; i < 200; i++) bytes200.push_back(char(i));
  struct Case {
    std::vector<std::string> args;
    std::string input, want;
  } cases[] = {
      {{"blake2s"}, "abc", "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982\n"},
      {{"blake2s"}, "", "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9\n"},
      {{"blake2s", "--key", "000102030405060708090A0B0C0D0E0F101112131415161718191a1b1c1d1e1f", "--size", "16"},
       "abc", "61ba5f165c194692e09d12520cc4c74a\n"},
      {{"blake2s", "--size", "7", "--key", "0102"}, bytes200, "a6f859602afaaf\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args, c.input);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
}

TEST(DiagBlake2sTest, RefusesBadArguments) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"blake2s", "--size", "0"},
           {"blake2s", "--size", "33"},
           {"blake2s", "--size", "12x"},
           {"blake2s", "--key", "abc"},
           {"blake2s", "--key", std::string(66, 'a')},
           {"blake2s", "--key"},
           {"blake2s", "extra"},
       }) {
    Outcome r = run(args, "x");
    EXPECT_EQ(r.code, 2) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  EXPECT_EQ(run({"no-such-command"}).code, 2);
  EXPECT_EQ(run({}).code, 2);
}

class DiagParseConfigTest : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove(path_); }
  std::string write(const std::string& text) {
    path_ = std::filesystem::temp_directory_path() /
            ("orvik-diag-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".conf");
    std::ofstream(path_, std::ios::binary) << text;
    return path_.string();
  }
  std::filesystem::path path_;
};

TEST_F(DiagParseConfigTest, PrintsFieldsButNoSecrets) {
  wg::Key priv = *wg::generatePrivateKey();
  wg::PublicKey pub = *wg::publicKey(priv);
  std::string privText = base64Encode(priv.bytes());
  std::string pskText = base64Encode(std::vector<uint8_t>(32, 0x33));
  std::string peerText = base64Encode(std::vector<uint8_t>(32, 0x22));
  Outcome r = run({"parse-config", write("[Interface]\nPrivateKey = " + privText + "\nAddress = 10.7.0.2/32\nDNS = 1.1.1.1\n"
                                     "[Peer]\nPublicKey = " + peerText + "\nPresharedKey = " + pskText +
                                     "\nEndpoint = relay.example:51820\nPersistentKeepalive = 15\n")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "LocalPublic=" + base64Encode(pub) + "\nPeerPublic=" + peerText +
                       "\nPSK=set\nAddress=10.7.0.2\nDNS=1.1.1.1\nMTU=1340\nEndpoint=relay.example:51820\nKeepalive=15s\n");
  EXPECT_EQ(r.out.find(privText), std::string::npos);
  EXPECT_EQ(r.out.find(pskText), std::string::npos);
}

TEST_F(DiagParseConfigTest, ReportsErrors) {
  Outcome bad = run({"parse-config", write("PrivateKey = nope\n")});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "privatekey: bad key\n");
  Outcome incomplete = run({"parse-config", write("")});
  EXPECT_EQ(incomplete.code, 1);
  EXPECT_EQ(incomplete.err, "incomplete WireGuard config\n");
  Outcome missing = run({"parse-config", (std::filesystem::temp_directory_path() / "orvik-diag-no-such.conf").string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(run({"parse-config"}).code, 2);
}

}  // namespace
}  // namespace orvik::diag
