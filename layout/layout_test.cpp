#include "layout/layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/text.h"
#include "layout/platform.h"
#include "layout/scoped_env.h"

namespace orvik::layout {
namespace {

namespace fs = std::filesystem;

std::string j(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += kSep;
    out += p;
  }
  return out;
}

class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (fs::temp_directory_path() / ("layout-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string();
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

TEST_F(LayoutTest, EveryPathBelowTheMachineRootAndTheDataDirectory) {
  ScopedMachineRoot machine(root_);
  ScopedEnv la("LOCALAPPDATA", j({root_, "la"}));
  struct Case {
    std::string got, want;
  } cases[] = {
      {installDir(), j({root_, "pf", "Orvik Lane"})},
      {programFile(), j({root_, "pf", "Orvik Lane", kProgramFileName})},
      {iconFile(), j({root_, "pf", "Orvik Lane", "icon.png"})},
      {newCopy(programFile()), j({root_, "pf", "Orvik Lane", kProgramFileName}) + ".new"},
      {oldCopy(programFile()), j({root_, "pf", "Orvik Lane", kProgramFileName}) + ".old"},
      {dataDirPath(), j({root_, "la", "OrvikLane"})},
      {settingsFile(), j({root_, "la", "OrvikLane", "settings.json"})},
      {logFile(), j({root_, "la", "OrvikLane", "app.log"})},
      {tokenFile(), j({root_, "la", "OrvikLane", "ui.token"})},
      {windowProfileDir(), j({root_, "la", "OrvikLane", "window"})},
      {programDataDir(), j({root_, "pd", "OrvikLane"})},
      {driverDir(), j({root_, "pd", "OrvikLane", "windivert"})},
      {startMenuShortcut(), j({root_, "pd", "Microsoft", "Windows", "Start Menu", "Programs", "Orvik Lane.lnk"})},
      {desktopShortcut(), j({root_, "pub", "Desktop", "Orvik Lane.lnk"})},
      {machineFolder(MachineFolder::ProgramFilesX86), j({root_, "pf86"})},
      {taskDir(), j({root_, "pd", "OrvikLane", "tasks"})},
      {taskFile(1767000000123456789), j({root_, "pd", "OrvikLane", "tasks", "orviklane-task-1767000000123456789.xml"})},
      {setupWindowProfileDir(), j({tempDir(), "orviklane-setup-window"})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

#ifdef _WIN32
// The elevated copies inherit the user's environment, which the user can set: the machine-wide
// places come from the system's known folders (Wine's, here) whatever it says.
TEST_F(LayoutTest, MachinePathsIgnoreTheEnvironment) {
  const std::string evil = j({root_, "evil"});
  ScopedEnv pf("ProgramFiles", evil);
  ScopedEnv pd("ProgramData", evil);
  ScopedEnv pu("PUBLIC", evil);
  ScopedEnv ad("ALLUSERSPROFILE", evil);
  EXPECT_EQ(installDir(), "C:\\Program Files\\Orvik Lane");
  EXPECT_EQ(programDataDir(), "C:\\ProgramData\\OrvikLane");
  EXPECT_EQ(driverDir(), "C:\\ProgramData\\OrvikLane\\windivert");
  EXPECT_EQ(startMenuShortcut(), "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Orvik Lane.lnk");
  EXPECT_TRUE(equalFold(desktopShortcut(), "C:\\users\\Public\\Desktop\\Orvik Lane.lnk")) << desktopShortcut();
  EXPECT_EQ(machineFolder(MachineFolder::ProgramFilesX86), "C:\\Program Files (x86)");
}
#else
TEST_F(LayoutTest, VariablesAndTheirFallbacks) {
  {
    ScopedEnv pf("ProgramFiles", j({root_, "pf"}));
    ScopedEnv pd("ProgramData", j({root_, "pd"}));
    ScopedEnv pu("PUBLIC", j({root_, "pub"}));
    EXPECT_EQ(installDir(), j({root_, "pf", "Orvik Lane"}));
    EXPECT_EQ(programDataDir(), j({root_, "pd", "OrvikLane"}));
    EXPECT_EQ(startMenuShortcut(), j({root_, "pd", "Microsoft", "Windows", "Start Menu", "Programs", "Orvik Lane.lnk"}));
    EXPECT_EQ(desktopShortcut(), j({root_, "pub", "Desktop", "Orvik Lane.lnk"}));
  }
  ScopedEnv pf("ProgramFiles", "");
  ScopedEnv pd("ProgramData", "");
  ScopedEnv pu("PUBLIC", "");
  ScopedEnv home("HOME", j({root_, "home"}));
  EXPECT_EQ(installDir(), "/opt/Orvik Lane");
  EXPECT_EQ(programDataDir(), "/var/lib/OrvikLane");
  EXPECT_EQ(desktopShortcut(), j({root_, "home", "Desktop", "Orvik Lane.lnk"}));
}
#endif

TEST_F(LayoutTest, EmptyDataVariableFallsBack) {
  ScopedEnv la("LOCALAPPDATA", "");
  ScopedEnv xdg("XDG_DATA_HOME", "");
  ScopedEnv home("HOME", "");
  EXPECT_EQ(dataDirPath(), j({tempDir(), "OrvikLane"}));
}

TEST_F(LayoutTest, DataDirIsCreatedPrivate) {
  ScopedEnv la("LOCALAPPDATA", j({root_, "deep", "la"}));
  std::string d = dataDir();
  EXPECT_TRUE(fs::is_directory(d));
#ifndef _WIN32
  struct stat st{};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  EXPECT_EQ(dataDir(), d);  // an existing directory is fine
}

// A handed-over data directory takes the place of the process's own for every data path.
TEST_F(LayoutTest, AHandedDataDirectoryHoldsEveryDataPath) {
  ScopedEnv local("LOCALAPPDATA", join(root_, "own"));
  const std::string handed = join(join(root_, "kid"), "OrvikLane");
  setHandedDataDir(handed);
  EXPECT_EQ(handedDataDir(), handed);
  EXPECT_EQ(dataDirPath(), handed);
  for (const std::string& p : {settingsFile(), tokenFile(), logFile(), windowProfileDir()}) EXPECT_EQ(dirName(p), handed) << p;
  setHandedDataDir("");
  EXPECT_EQ(dataDirPath(), join(join(root_, "own"), "OrvikLane"));
}

// A held directory stays where it is: it cannot be renamed away (and a junction put in its place)
// while the process holds it. A link is not held.
TEST(PinDirectoryTest, HeldInPlace) {
  const fs::path dir = fs::temp_directory_path() / ("pin-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  fs::remove_all(dir);
  fs::create_directories(dir / "held");
  EXPECT_FALSE(pinDirectory((dir / "missing").string()).has_value());
  ASSERT_TRUE(pinDirectory((dir / "held").string()).has_value());
#ifdef _WIN32
  std::error_code ec;
  fs::rename(dir / "held", dir / "moved", ec);
  EXPECT_TRUE(ec) << "a held directory was renamed";
  // Held for the life of the process: the folder stays behind in the temporary directory.
#else
  fs::create_directory_symlink(dir / "held", dir / "link");
  EXPECT_FALSE(pinDirectory((dir / "link").string()).has_value());
  fs::remove_all(dir);
#endif
}

TEST(LayoutNames, DirName) {
  EXPECT_EQ(dirName("C:\\Program Files\\Orvik Lane\\OrvikLane.exe"), "C:\\Program Files\\Orvik Lane");
  EXPECT_EQ(dirName("/opt/x/OrvikLane"), "/opt/x");
  EXPECT_EQ(dirName("OrvikLane.exe"), "");
}

}  // namespace
}  // namespace orvik::layout
