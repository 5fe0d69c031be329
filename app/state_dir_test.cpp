#include "app/state_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/log_file.h"
#include "app/settings.h"
#include "app/testing/core_world.h"
#include "app/ui_token.h"
#include "base/testing/testing.h"
#include "layout/fs_path.h"
#include "layout/layout.h"
#include "layout/scoped_env.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace orvik::app {
namespace {

namespace fs = std::filesystem;

// Account ids of this system's form (the state folder's access list names them).
#ifdef _WIN32
const std::string kId = "S-1-5-21-1-2-3-1001", kOtherId = "S-1-5-21-1-2-3-1002";
#else
const std::string kId = "1001", kOtherId = "1002";
#endif

class StateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_.path() / "machine" / "pd");
    machine_.emplace(layout::utf8Path(data_.path() / "machine"));
  }
  void TearDown() override { layout::setStateDir(""); }
  std::string old(const char* name = "settings.json") const { return layout::join(layout::dataDirPath(), name); }

  app::testing::TempDataDir data_;
  std::optional<layout::ScopedMachineRoot> machine_;
};

TEST_F(StateDirTest, TheStateLivesInTheAccountsProtectedFolder) {
  Result<std::string> dir = prepareStateDir(kId);
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, layout::join(layout::join(layout::programDataDir(), "users"), kId));
  EXPECT_EQ(layout::settingsFile(), layout::join(*dir, "settings.json"));
  EXPECT_EQ(layout::logFile(), layout::join(*dir, "app.log"));
  EXPECT_EQ(servedTokenFile(kId), layout::tokenFile());
  for (const std::string& bad : {std::string(), std::string(".."), kId + "/../x", kId + "\\x", std::string("a\\b")}) {
    EXPECT_FALSE(prepareStateDir(bad)) << bad;
  }
}

// Settings of an earlier version in the user's data directory: copied once, through the held
// folder, and never written again; a link there is not read.
TEST_F(StateDirTest, TheEarlierSettingsAreCopiedOnce) {
  layout::dataDir();
  std::ofstream(old(), std::ios::binary) << R"({"region": "fra-1", "auto_connect": true})";
  Result<sys::HeldDir> held = sys::HeldDir::open(layout::dataDirPath());
  ASSERT_TRUE(held);
  ASSERT_TRUE(prepareStateDir(kId));
  EXPECT_TRUE(migrateSettings(*held));
  Settings s = loadSettings();
  EXPECT_EQ(s.Region, "fra-1");
  EXPECT_TRUE(s.AutoConnect);
  s.Region = "ams-2";
  save(s);
  EXPECT_EQ(orvik::testing::readFile(old()), R"({"region": "fra-1", "auto_connect": true})");
  EXPECT_FALSE(migrateSettings(*held)) << "copied over the instance's own";
  EXPECT_EQ(loadSettings().Region, "ams-2");

#ifndef _WIN32
  // A fresh account whose old settings name is a link to another account's file.
  const fs::path victim = data_.path() / "victim.json";
  std::ofstream(victim) << R"({"region": "stolen"})";
  fs::remove(layout::fsPath(old()));
  fs::create_symlink(victim, layout::fsPath(old()));
  ASSERT_TRUE(prepareStateDir(kOtherId));
  EXPECT_FALSE(migrateSettings(*held));
  EXPECT_FALSE(fs::exists(layout::fsPath(layout::settingsFile())));
#endif
}

#ifndef _WIN32
// Root stands for Administrators and `nobody` for the served account's unelevated processes:
// they read the instance's ui.token and nothing else there, and can change none of it.
TEST_F(StateDirTest, TheAccountReadsItsTokenAndChangesNothing) {
  if (!orvik::testing::isRoot()) GTEST_SKIP() << "needs root: the attacker runs as nobody";
  if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "no setpriv here";
  // The test's folders are root's, and traversable.
  fs::permissions(data_.path(), fs::perms(0755));
  Result<std::string> dir = prepareStateDir("65534");
  ASSERT_TRUE(dir) << dir.error().text();
  const std::string token = newToken();
  ASSERT_TRUE(writeServedToken(layout::tokenFile(), token));
  save(Settings{});
  ASSERT_TRUE(openLogFile(layout::logFile()));  // made as the instance makes it
  closeLogFile();
  const std::string d = *dir;
  auto asNobody = [](const std::string& cmd) {
    return std::system(("setpriv --reuid=65534 --regid=65534 --init-groups sh -c '" + cmd + "' 2>/dev/null").c_str());
  };
  EXPECT_EQ(asNobody("cat " + d + "/ui.token >/dev/null"), 0) << "the account cannot read its token";
  struct Attack {
    const char* name;
    std::string cmd;
  } attacks[] = {
      {"read the settings", "cat " + d + "/settings.json"},
      {"read the log", "cat " + d + "/app.log"},
      {"write the token", "echo x > " + d + "/ui.token"},
      {"replace the token", "rm -f " + d + "/ui.token && echo x > " + d + "/ui.token"},
      {"plant a link", "ln -s /etc " + d + "/planted"},
      {"rename the folder", "mv " + d + " " + d + ".moved"},
      {"change the folder's mode", "chmod 0777 " + d},
      {"plant a users folder entry", "mkdir " + layout::usersDir() + "/0"},
  };
  for (const Attack& a : attacks) EXPECT_NE(asNobody(a.cmd), 0) << a.name << " succeeded";
  EXPECT_EQ(readTokenFile(layout::tokenFile()).value_or(""), token);
  struct stat st{};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 02750u);
}
#endif

}  // namespace
}  // namespace orvik::app
