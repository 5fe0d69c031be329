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

// An elevated instance reads and writes ui.token in a folder the user's other processes can
// write: a link planted at the name is replaced, never written through, and the handed token is
// read only from the file itself and only in the token's form.
TEST(UiTokenTest, HandedTokenAndLinksAtTheName) {
  fs::path dir = fs::temp_directory_path() / "ui-token-links-test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "ui.token").string();
  Result<sys::HeldDir> held = sys::HeldDir::open(dir.string());
  ASSERT_TRUE(held) << held.error().text();
  const std::string t = newToken();
  EXPECT_TRUE(isToken(t));
  for (std::string_view bad : {"", "abc", "0123456789abcdef0123456789ABCDEF", "0123456789abcdef0123456789abcdef\n"})
    EXPECT_FALSE(isToken(bad)) << bad;

  struct Case {
    std::string content;
    bool ok;
  } cases[] = {{t, true}, {t + "\n", false}, {"not a token", false}, {"", false}};
  for (const Case& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    Result<std::string> got = readHandedToken(*held);
    EXPECT_EQ(got.has_value(), c.ok) << c.content;
    if (c.ok) {
      EXPECT_EQ(*got, t);
    }
  }
  fs::remove(path);
  EXPECT_FALSE(readHandedToken(*held).has_value());

#ifndef _WIN32  // Wine makes no links; on Linux symbolic and hard links stand for them
  const fs::path victim = dir / "victim";
  std::ofstream(victim) << t;  // a file the instance must not take for the user's token
  fs::create_symlink(victim, path);
  EXPECT_FALSE(readHandedToken(*held).has_value()) << "read through a symbolic link";
  ASSERT_TRUE(writeTokenFile(path, "new-token").has_value());
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(*readTokenFile(path), "new-token");
  EXPECT_EQ(*readTokenFile(victim.string()), t) << "written through the link";
  fs::remove(path);
  fs::create_hard_link(victim, path);
  EXPECT_FALSE(readHandedToken(*held).has_value()) << "read through a hard link";
  ASSERT_TRUE(writeTokenFile(path, "newer-token").has_value());
  EXPECT_EQ(*readTokenFile(victim.string()), t) << "written through the hard link";
#endif
  *held = sys::HeldDir{};  // let go of the folder before it is removed
  fs::remove_all(dir);
}

// The serving instance's token in its state folder: readable by the account's group (the folder
// gives its group), no one else; made anew like the starter's.
TEST(UiTokenTest, TheServedTokenIsTheGroupsToRead) {
  fs::path dir = fs::temp_directory_path() / "ui-token-served-test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "ui.token").string();
  std::ofstream(path) << "old";
  const std::string t = newToken();
  ASSERT_TRUE(writeServedToken(path, t));
  EXPECT_EQ(readTokenFile(path).value_or(""), t);
#ifndef _WIN32
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
#endif
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvik::app
