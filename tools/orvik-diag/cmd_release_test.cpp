#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "app/release/release_signature.h"
#include "tools/orvik-diag/command.h"

namespace orvik::diag {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code;
  std::string out, err;
};

Outcome run(std::vector<std::string> args) {
  std::istringstream in;
  std::ostringstream out, err;
  int code = dispatch(args, in, out, err);
  return {code, out.str(), err.str()};
}

class DiagReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("orvik-diag-release-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) { return (dir_ / name).string(); }
  static std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(DiagReleaseTest, KeygenThenSignUpdateMakesWhatTheClientVerifies) {
  Outcome k = run({"keygen", path("release.key")});
  ASSERT_EQ(k.code, 0) << k.err;
  auto pub = app::parseReleasePublicKey(k.out);
  ASSERT_TRUE(pub) << k.out;
  auto seed = app::parseReleasePrivateKey(read(path("release.key")));
  ASSERT_TRUE(seed);
  EXPECT_EQ(*wg::ed25519PublicKey(*seed), *pub);
  EXPECT_EQ(k.out.find(read(path("release.key"))), std::string::npos) << "the private key is never printed";
#ifndef _WIN32
  EXPECT_EQ(fs::status(path("release.key")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
  Outcome again = run({"keygen", path("release.key")});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(app::parseReleasePrivateKey(read(path("release.key")))->bytes()[0], seed->bytes()[0]) << "kept";

  std::ofstream(path("OrvikLane-1.7.0.exe"), std::ios::binary) << "MZ new program";
  struct {
    std::vector<std::string> extra;
    std::string name;  // the file name the signature covers
  } rows[] = {{{}, "OrvikLane-1.7.0.exe"}, {{"--name", "OrvikLane.exe"}, "OrvikLane.exe"}};
  for (const auto& row : rows) {
    std::vector<std::string> args{"sign-update", "--key", path("release.key"), "--version", "1.7.0"};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    args.push_back(path("OrvikLane-1.7.0.exe"));
    Outcome s = run(args);
    ASSERT_EQ(s.code, 0) << s.err;
    auto j = nlohmann::json::parse(s.out);
    EXPECT_EQ(j["latest_app_version"], "1.7.0");
    EXPECT_EQ(j["app_sha256"], app::sha256Hex(std::string_view("MZ new program")));
    EXPECT_TRUE(app::verifyRelease(*pub, "1.7.0", std::string(j["app_sha256"]), row.name, std::string(j["app_signature"])))
        << row.name;
    EXPECT_NE(s.err.find("/" + row.name), std::string::npos) << s.err;
  }
}

TEST_F(DiagReleaseTest, RefusesBadArguments) {
  std::ofstream(path("bad.key")) << "not a key\n";
  std::ofstream(path("a.exe")) << "MZ";
  ASSERT_EQ(run({"keygen", path("good.key")}).code, 0);
  struct {
    std::vector<std::string> args;
    int code;
  } rows[] = {
      {{"keygen"}, 2},
      {{"keygen", "a", "b"}, 2},
      {{"sign-update", "--key", path("good.key"), path("a.exe")}, 2},  // no version
      {{"sign-update", "--version", "1.7.0", path("a.exe")}, 2},       // no key
      {{"sign-update", "--key", path("good.key"), "--version"}, 2},
      {{"sign-update", "--key", path("good.key"), "--version", "1.7.0", path("a.exe"), "extra"}, 2},
      {{"sign-update", "--key", path("bad.key"), "--version", "1.7.0", path("a.exe")}, 1},
      {{"sign-update", "--key", path("none.key"), "--version", "1.7.0", path("a.exe")}, 1},
      {{"sign-update", "--key", path("good.key"), "--version", "1.7.0", path("none.exe")}, 1},
      {{"sign-update", "--key", path("good.key"), "--version", "1.7.0\n", path("a.exe")}, 1},
  };
  for (const auto& r : rows) {
    Outcome o = run(r.args);
    EXPECT_EQ(o.code, r.code) << r.args.back();
    EXPECT_EQ(o.out, "") << r.args.back();
  }
}

}  // namespace
}  // namespace orvik::diag
