#include "sys/protected_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/testing.h"
#include "layout/fs_path.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#else
#include <windows.h>

#include "base/utf.h"
#include "base/win/system_dll.h"
#include "sys/account.h"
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
      {DirAccess::AccountReads, "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;S-1-5-21-1-2-3-1001)"},
  };
  for (const Case& c : cases) EXPECT_EQ(protectedDirSddl(c.access, "S-1-5-21-1-2-3-1001"), c.sddl);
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
// Root stands for Administrators: whatever owned the folder before, applying the access list
// gives it to root again (a folder of ours whose group another account has would let that
// account change it), and the one account that reads gets its own group.
TEST_F(ProtectedDirTest, TheOwnerIsSetWheneverTheListIsApplied) {
  if (!testing::isRoot()) GTEST_SKIP() << "needs root: owners other than this user";
  fs::create_directories(root_ / "pd" / "user");
  ASSERT_EQ(::chown(at("pd").c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(at("pd").c_str(), 0775), 0);
  ASSERT_EQ(made(at("pd"), DirAccess::UsersReadExecute), "");
  struct stat st{};
  ASSERT_EQ(::lstat(at("pd").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u) << "the group kept its hold";
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  Result<> r = makeProtectedDir(at("pd/user"), DirAccess::AccountReads, "65534");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(::lstat(at("pd/user").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 65534u);  // nobody's group, on this system nogroup
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_TRUE(st.st_mode & S_ISGID) << "what is made inside keeps the account's group";
}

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

#ifdef _WIN32
// The owner of a folder as SID text, "" when this system keeps none.
std::string ownerOf(const std::string& path) {
  using GetNamedFn = DWORD WINAPI(LPCWSTR, int, DWORD, PSID*, PSID*, PACL*, PACL*, PSECURITY_DESCRIPTOR*);
  using SidTextFn = BOOL WINAPI(PSID, LPWSTR*);
  auto* get = reinterpret_cast<GetNamedFn*>(reinterpret_cast<void*>(orvik::win::systemProc(L"advapi32.dll", "GetNamedSecurityInfoW")));
  auto* text = reinterpret_cast<SidTextFn*>(reinterpret_cast<void*>(orvik::win::systemProc(L"advapi32.dll", "ConvertSidToStringSidW")));
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!get || !text || get(toWide(path).c_str(), 1, 0x1, &owner, nullptr, nullptr, nullptr, &sd) != 0) return "";
  LPWSTR w = nullptr;
  std::string out = text(owner, &w) ? fromWide(w) : "";
  if (w) LocalFree(w);
  LocalFree(sd);
  return out;
}

// Where the default owner is the user's own SID (the built-in Administrator, or the "object
// creator" owner policy), a folder of ours is owned by that user, whose unelevated processes
// then keep WRITE_DAC over it: applying the access list gives it to Administrators.
TEST_F(ProtectedDirTest, TheOwnerIsSetWheneverTheListIsApplied) {
  Result<Account> me = processAccount();
  ASSERT_TRUE(me) << me.error().text();
  using ConvertFn = BOOL WINAPI(LPCWSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG);
  auto* conv = reinterpret_cast<ConvertFn*>(reinterpret_cast<void*>(
      orvik::win::systemProc(L"advapi32.dll", "ConvertStringSecurityDescriptorToSecurityDescriptorW")));
  ASSERT_NE(conv, nullptr);
  // Wine names the Unix user as every file's owner: nothing to see there.
  ASSERT_EQ(made(at("probe"), DirAccess::AdminsOnly), "");
  if (ownerOf(at("probe")) != "S-1-5-32-544") GTEST_SKIP() << "this system keeps no owner given at creation (Wine)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(conv(toWide("O:" + me->id + "D:P(A;OICI;FA;;;WD)").c_str(), 1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  ASSERT_TRUE(CreateDirectoryW(toWide(at("pd")).c_str(), &sa));
  LocalFree(sd);
  ASSERT_EQ(ownerOf(at("pd")), me->id);
  ASSERT_EQ(made(at("pd"), DirAccess::UsersReadExecute), "");
  EXPECT_EQ(ownerOf(at("pd")), "S-1-5-32-544");
}
#endif

}  // namespace
}  // namespace orvik::sys
