#include "app/ui_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace orvik::app {
namespace {

namespace fs = std::filesystem;

TEST(UiTokenTest, ThirtyTwoLowerHexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; i++) {
    std::string t = newToken();
    ASSERT_EQ(t.size(), 32u);
    for (char c : t) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(UiTokenTest, FileRoundTripStaysPrivate) {
  fs::path dir = fs::temp_directory_path() / "ui-token-test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string path = (dir / "ui.token").string();
  // A file left world-readable by someone else becomes private when the token is written.
  std::ofstream(path) << "old content that is longer than a token";
  fs::permissions(path, fs::perms(0644));
  std::string t = newToken();
  ASSERT_TRUE(writeTokenFile(path, t).has_value());
  Result<std::string> back = readTokenFile(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
#ifndef _WIN32
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // Read as it is: no trimming.
  std::ofstream(path, std::ios::binary) << "abc\n";
  EXPECT_EQ(*readTokenFile(path), "abc\n");
  fs::remove_all(dir);
  EXPECT_FALSE(readTokenFile(path).has_value());
}

}  // namespace
}  // namespace orvik::app
