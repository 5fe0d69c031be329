#include "app/user_data_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "layout/fs_path.h"
#include "layout/layout.h"
#include "layout/platform.h"
#include "sys/held_dir.h"

namespace orvik::app {
namespace {

namespace fs = std::filesystem;

// A profile folder with its local application data and our data directory in it.
class UserDataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    profile_ = (fs::temp_directory_path() / ("orvik-profile-" + std::to_string(rd()))).string();
    local_ = layout::join(profile_, layout::kLocalAppDataBelowProfile);
    data_ = layout::join(local_, layout::kDataDirName);
    fs::create_directories(layout::fsPath(data_));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(layout::fsPath(profile_), ec);
  }
  std::string profile_, local_, data_;
};

TEST_F(UserDataDirTest, OnlyTheProfilesOwnFolder) {
  std::string upper = data_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string localName = layout::fsPath(local_).filename().string();
  struct Case {
    std::string name, passed;
    bool ok;
  } cases[] = {
      {"the folder", data_, true},
      {"with a trailing separator", data_ + layout::kSep, true},
#ifdef _WIN32
      {"in other letter case", upper, true},
#else
      {"in other letter case", upper, false},
#endif
      {"the local folder itself", local_, false},
      {"another name beside it", layout::join(local_, "Other"), false},
      {"a way round through ..", layout::join(layout::join(layout::join(local_, ".."), localName), layout::kDataDirName), false},
      {"another profile's", layout::join(layout::join(profile_ + "x", layout::kLocalAppDataBelowProfile), layout::kDataDirName), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    Result<sys::HeldDir> got = checkUserDataDir(c.passed, profile_);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << c.passed;
  }
  EXPECT_EQ(userDataDirOf(profile_), data_);
  fs::remove(layout::fsPath(data_));
  EXPECT_FALSE(checkUserDataDir(data_, profile_).has_value()) << "a folder that is not there";
}

TEST_F(UserDataDirTest, NoLinkOnTheWayDown) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine makes no junctions or links; the reparse point test is the attribute check in "
                  "layout/win/platform_win.cpp";
#else
  const fs::path elsewhere = fs::path(profile_ + "-elsewhere");
  fs::create_directories(elsewhere / layout::kDataDirName);
  // The data directory itself a link.
  fs::remove_all(data_);
  fs::create_directory_symlink(elsewhere / layout::kDataDirName, data_);
  EXPECT_FALSE(checkUserDataDir(data_, profile_).has_value()) << "the data directory is a link";
  // A folder above it a link (the whole local folder sent elsewhere).
  fs::remove_all(fs::path(profile_) / ".local");
  fs::create_directories(elsewhere / "share" / layout::kDataDirName);
  fs::create_directory_symlink(elsewhere, fs::path(profile_) / ".local");
  EXPECT_TRUE(fs::is_directory(data_));
  EXPECT_FALSE(checkUserDataDir(data_, profile_).has_value()) << "a folder on the way is a link";
  fs::remove_all(elsewhere);
#endif
}

TEST_F(UserDataDirTest, TheOwnAccountFirstThenTheSessions) {
  const sys::Account admin{"500", "PC\\admin"}, kid{"1001", "PC\\kid"};
  const std::string adminProfile = profile_ + "-admin";
  fs::create_directories(layout::fsPath(userDataDirOf(adminProfile)));
  auto src = [&](Result<sys::Account> self, Result<sys::Account> session) {
    return UserDirSource{[self] { return self; }, [session] { return session; },
                         [&](std::string_view id) -> Result<std::string> {
                           if (id == kid.id) return profile_;
                           if (id == admin.id) return adminProfile;
                           return fail("profile: none");
                         }};
  };
  const Error noName("LookupAccountNameW: No mapping between account names and security IDs was done.");
  struct Case {
    const char* name;
    Result<sys::Account> self, session;
    std::string passed;
    const char* account;  // nullptr: refused
    bool own;
  } cases[] = {
      {"another account elevated the kid's start", admin, kid, data_, "1001", false},
      {"the kid elevated their own start", kid, kid, data_, "1001", true},
      // An administrator's own start is theirs whatever the session lookup says.
      {"the own folder, the session unknown by name", admin, fail(noName), userDataDirOf(adminProfile), "500", true},
      {"the own folder, the session another's", admin, kid, userDataDirOf(adminProfile), "500", true},
      {"the kid's folder, the session unknown", admin, fail(noName), data_, nullptr, false},
      {"the kid's folder, the session a third account's", admin, sys::Account{"1002", "PC\\other"}, data_, nullptr,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<UserData> got = acceptUserDataDir(c.passed, src(c.self, c.session));
    ASSERT_EQ(got.has_value(), c.account != nullptr) << (got ? got->accountId : got.error().text());
    if (!got) continue;
    EXPECT_EQ(got->accountId, c.account);
    EXPECT_EQ(got->own, c.own);
    EXPECT_EQ(got->dir, c.passed);
    ASSERT_TRUE(got->held && got->held->held());
  }
  std::error_code ec;
  fs::remove_all(layout::fsPath(adminProfile), ec);
}

// The real accounts and profile list: the session's user is this process's (nobody else
// elevated it), so the handed directory changes nothing; and the profile list's folder with
// its local application data is where this system keeps this user's.
TEST(UserDataDirSystemTest, ThisUsersOwnFolder) {
  Result<sys::Account> me = sys::processAccount();
  ASSERT_TRUE(me.has_value()) << me.error().text();
  Result<std::string> profile = sys::profileDir(me->id);
  ASSERT_TRUE(profile.has_value()) << profile.error().text();
  const std::string local = layout::join(*profile, layout::kLocalAppDataBelowProfile);
#ifdef _WIN32
  const std::string system = layout::getEnv("LOCALAPPDATA");
  if (system.empty()) GTEST_SKIP() << "LOCALAPPDATA is not set in this environment";
  EXPECT_TRUE(layout::samePathText(local, system)) << local << " vs " << system;
#endif
  if (!sys::sessionAccount()) GTEST_SKIP() << "this session has no logged-on user";
  const std::string data = layout::join(local, layout::kDataDirName);
  std::error_code ec;
  fs::create_directories(layout::fsPath(data), ec);
  Result<UserData> got = acceptUserDataDir(data);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->accountId, me->id);
  EXPECT_TRUE(got->own);
}

}  // namespace
}  // namespace orvik::app
