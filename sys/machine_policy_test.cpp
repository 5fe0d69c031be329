#include "sys/machine_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace orvik::sys {
namespace {

namespace fs = std::filesystem;

TEST(MachinePolicyTest, OriginsOfAPolicyText) {
  EXPECT_EQ(policyOrigins("https://a.example\n# a comment\r\nhttps://b.example; https://c.example # after\n\n"),
            (std::vector<std::string>{"https://a.example", "https://b.example", "https://c.example"}));
  EXPECT_EQ(policyOrigins(std::string("https://a.example\0https://b.example\0\0", 37)),
            (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_TRUE(policyOrigins("").empty());
}

#ifndef _WIN32
// The file is believed only when root alone can have written it; otherwise the panels it names
// are ignored (an error, which the caller logs).
TEST(MachinePolicyTest, OnlyARootOwnedFileInARootOwnedFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "MachinePolicyTest.OnlyARootOwnedFileInARootOwnedFolder needs root (chown)";
  fs::path dir = fs::temp_directory_path() / ("orvik-policy-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  const fs::path file = dir / "panels";
  auto write = [&](fs::perms mode, uid_t owner) {
    fs::remove(file);
    std::ofstream(file) << "https://corp.example\n";
    fs::permissions(file, mode);
    ASSERT_EQ(::chown(file.c_str(), owner, 0), 0);
  };
  const fs::perms rw_r_r = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

  write(rw_r_r, 0);
  auto ok = readPolicyFile(file.string());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, std::vector<std::string>{"https://corp.example"});

  write(rw_r_r | fs::perms::others_write, 0);
  EXPECT_FALSE(readPolicyFile(file.string())) << "writable by others";
  write(rw_r_r | fs::perms::group_write, 0);
  EXPECT_FALSE(readPolicyFile(file.string())) << "writable by the group";
  write(rw_r_r, 65534);
  EXPECT_FALSE(readPolicyFile(file.string())) << "owned by another user";

  write(rw_r_r, 0);
  fs::path target = dir / "real";
  fs::rename(file, target);
  fs::create_symlink(target, file);
  EXPECT_FALSE(readPolicyFile(file.string())) << "a link";
  fs::remove(file);

  auto none = readPolicyFile(file.string());
  ASSERT_TRUE(none) << "no file is no policy, not an error";
  EXPECT_TRUE(none->empty());

  fs::rename(target, file);
  fs::permissions(dir, fs::perms::all);
  EXPECT_FALSE(readPolicyFile(file.string())) << "in a folder anyone can change";
  fs::remove_all(dir);
}
#else
// The HKLM policy value, written as an administrator would (Wine's registry has no access rules).
TEST(MachinePolicyTest, TheMachinesPolicyValue) {
  const wchar_t text[] = L"https://corp.example\0https://other.example\0";
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kPolicyKey, kPolicyPanelsValue, REG_MULTI_SZ, text, sizeof text), ERROR_SUCCESS);
  EXPECT_EQ(machinePanelOrigins(), (std::vector<std::string>{"https://corp.example", "https://other.example"}));
  ASSERT_EQ(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kPolicyKey, kPolicyPanelsValue), ERROR_SUCCESS);
  EXPECT_TRUE(machinePanelOrigins().empty());
}
#endif

}  // namespace
}  // namespace orvik::sys
