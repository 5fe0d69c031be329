#include "sys/protected_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/testing.h"
#include "layout/fs_path.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orvik::sys {
namespace {

namespace fs = std::filesystem;

// "" when made, else the error's text.
std::string made(const std::string& path, DirAccess access) {
  Result<> r = makeProtectedDir(path, access);
  return r ? "" : r.error().text();
}

TEST(ProtectedDirSddlTest, AccessLists) {
  struct Case {
    DirAccess access;
    const char* sddl;
  } cases[] = {
      {DirAccess::UsersReadExecute, "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"},
      {DirAccess::AdminsOnly, "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
  };
  for (const Case& c : cases) EXPECT_EQ(protectedDirSddl(c.access), c.sddl);
}

class ProtectedDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("protected-dir-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "outside" / "keep.txt") << "keep";
  }
  void TearDown() override {
    for (const std::string& l : links_) testing::removeLink(l);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string at(const char* rel) const { return layout::utf8Path(root_ / rel); }
#ifndef _WIN32
  unsigned modeOf(const char* rel) const {
    struct stat st{};
    EXPECT_EQ(::lstat(at(rel).c_str(), &st), 0);
    return st.st_mode & 0777;
  }
#endif
  fs::path root_;
  std::vector<std::string> links_;
};

TEST_F(ProtectedDirTest, CreatesAMissingFolderAndKeepsOurOwn) {
  ASSERT_EQ(made(at("pd"), DirAccess::UsersReadExecute), "");
  std::ofstream(root_ / "pd" / "file") << "ours";
  ASSERT_EQ(made(at("pd"), DirAccess::UsersReadExecute), "");
  EXPECT_TRUE(fs::exists(root_ / "pd" / "file"));  // our own folder is kept, content and all
  ASSERT_EQ(made(at("pd/admins"), DirAccess::AdminsOnly), "");
  EXPECT_TRUE(fs::is_directory(root_ / "pd" / "admins"));
#ifndef _WIN32
  EXPECT_EQ(modeOf("pd"), 0755u);
  EXPECT_EQ(modeOf("pd/admins"), 0700u);
  fs::permissions(root_ / "pd", fs::perms::all);  // an earlier, looser folder gets its list again
  ASSERT_EQ(made(at("pd"), DirAccess::UsersReadExecute), "");
  EXPECT_EQ(modeOf("pd"), 0755u);
#endif
}

TEST_F(ProtectedDirTest, ANonFolderInItsPlaceIsReplaced) {
  std::ofstream(root_ / "pd") << "a file where the folder goes";
  ASSERT_EQ(made(at("pd"), DirAccess::UsersReadExecute), "");
  EXPECT_TRUE(fs::is_directory(root_ / "pd"));
}

TEST_F(ProtectedDirTest, AMissingParentIsAnError) {
  Result<> r = makeProtectedDir(at("no/pd"), DirAccess::UsersReadExecute);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("mkdir " + at("no/pd") + ": ")) << r.error().text();
}

// A link planted where the folder goes is never written through: it is replaced by a folder of
// ours (Wine cannot remove its links: there the error says why the folder is refused).
TEST_F(ProtectedDirTest, ALinkInItsPlaceIsNeverUsed) {
  ASSERT_EQ(testing::makeDirLink(at("pd"), at("outside")), "");
  links_.push_back(at("pd"));
  Result<> r = makeProtectedDir(at("pd"), DirAccess::UsersReadExecute);
  EXPECT_TRUE(fs::exists(root_ / "outside" / "keep.txt"));
  if (testing::underWine()) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with(at("pd") + " is a link and cannot be removed: ")) << r.error().text();
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(fs::is_symlink(root_ / "pd"));
  EXPECT_TRUE(fs::is_directory(root_ / "pd"));
  EXPECT_FALSE(fs::exists(root_ / "pd" / "keep.txt"));
}

#ifndef _WIN32
// A folder another user made first (with a file of theirs in it) is removed and made anew.
TEST_F(ProtectedDirTest, AForeignOwnersFolderIsReplaced) {
  if (!testing::isRoot()) GTEST_SKIP() << "needs root: a folder of another user";
  fs::create_directories(root_ / "pd");
  std::ofstream(root_ / "pd" / "WinDivert.dll.tmp") << "planted";
  ASSERT_EQ(::chown(at("pd").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(at("pd/WinDivert.dll.tmp").c_str(), 65534, 65534), 0);
  ASSERT_EQ(made(at("pd"), DirAccess::UsersReadExecute), "");
  struct stat st{};
  ASSERT_EQ(::lstat(at("pd").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_FALSE(fs::exists(root_ / "pd" / "WinDivert.dll.tmp"));
}
#endif

}  // namespace
}  // namespace orvik::sys
