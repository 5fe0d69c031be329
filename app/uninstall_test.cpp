#include "app/uninstall.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <optional>

#include "layout/layout.h"
#include "base/testing/testing.h"
#include "layout/scoped_env.h"
#include "sys/command_recorder.h"

namespace orvik::app {
namespace {

namespace fs = std::filesystem;

class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("uninstall-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    machine_.emplace(root_.string());  // <root>/pf, <root>/pd, <root>/pub/Desktop
    env_.emplace_back("LOCALAPPDATA", (root_ / "la").string());
    for (std::string p : {layout::startMenuShortcut(), layout::desktopShortcut(),
                          layout::join(layout::driverDir(), "WinDivert.dll"), layout::settingsFile(), layout::tokenFile(),
                          layout::join(layout::windowProfileDir(), "Preferences")}) {
      fs::create_directories(fs::path(p).parent_path());
      std::ofstream(p) << "x";
    }
    // The start hands the user's data directory over held (app/startup.cpp).
    const std::string below[] = {std::string(layout::kDataDirName)};
    Result<sys::HeldDir> held = sys::HeldDir::open((root_ / "la").string(), below);
    ASSERT_TRUE(held) << held.error().text();
    setUninstallData(std::make_shared<sys::HeldDir>(std::move(*held)));
  }
  void TearDown() override {
    setUninstallData(nullptr);
    env_.clear();
    machine_.reset();
    fs::remove_all(root_);
  }
  UninstallEnv env() {
    UninstallEnv e{rec_};
    e.confirm = [this](std::string_view q) {
      events_.push_back("confirm " + std::string(q));
      return answer_;
    };
    e.info = [this](std::string_view t) { events_.push_back("info " + std::string(t)); };
    // The log is closed before the shared program data (the elevated log's folder) goes.
    e.closeLog = [this] {
      events_.push_back(fs::exists(layout::programDataDir()) ? "close log" : "close log after its folder went");
    };
    e.exit = [this](int code) { events_.push_back("exit " + std::to_string(code)); };
    e.pid = 4242;
    return e;
  }
  bool everythingThere() {
    return fs::exists(layout::startMenuShortcut()) && fs::exists(layout::desktopShortcut()) &&
           fs::exists(layout::programDataDir()) && fs::exists(layout::settingsFile());
  }

  fs::path root_;
  std::list<layout::ScopedEnv> env_;
  std::optional<layout::ScopedMachineRoot> machine_;
  sys::RecordingRunner rec_;
  std::vector<std::string> events_;
  bool answer_ = true;
};

TEST_F(UninstallTest, DecliningChangesNothing) {
  answer_ = false;
  UninstallEnv e = env();
  uninstall((root_ / "Orvik Lane" / "OrvikLane.exe").string(), e);
  EXPECT_EQ(events_, std::vector<std::string>{"confirm اورویک لین از این کامپیوتر حذف بشه؟"});
  EXPECT_TRUE(rec_.lines().empty());
  EXPECT_TRUE(everythingThere());
}

TEST_F(UninstallTest, EveryStepInOrder) {
  std::string dir = (root_ / "Program Files" / "ORVIK LANE").string();
  UninstallEnv e = env();
  uninstall(layout::join(dir, "OrvikLane.exe"), e);
  std::vector<std::string> want = {
      "taskkill /F /IM OrvikLane.exe /FI \"PID ne 4242\"",
      "schtasks /Delete /TN OrvikLane /F",
      "schtasks /Delete /TN \"OrvikLane Startup\" /F",
      "reg delete HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OrvikLane /f",
      "sc stop WinDivert",
      "sc delete WinDivert",
      "cmd /c ping 127.0.0.1 -n 3 >nul & rmdir /s /q \"" + dir + "\"",
  };
  EXPECT_EQ(rec_.lines(), want);
  std::vector<sys::Command> cmds = rec_.commands();
  for (size_t i = 0; i + 1 < cmds.size(); i++) EXPECT_TRUE(cmds[i].wait && cmds[i].noConsole) << want[i];
  EXPECT_FALSE(cmds.back().wait);  // started, not waited for
  EXPECT_TRUE(cmds.back().noConsole);
  EXPECT_EQ(events_, (std::vector<std::string>{"confirm اورویک لین از این کامپیوتر حذف بشه؟", "close log",
                                               "info اورویک لین حذف شد.", "exit 0"}));
  EXPECT_FALSE(fs::exists(layout::startMenuShortcut()));
  EXPECT_FALSE(fs::exists(layout::desktopShortcut()));
  EXPECT_FALSE(fs::exists(layout::programDataDir()));
  EXPECT_FALSE(fs::exists(layout::dataDirPath()));
}

// A link planted in the per-user data folder or the shared one goes as a link: what it points at
// (here a folder of the user's) survives the elevated removal.
TEST_F(UninstallTest, PlantedLinksAreNotFollowed) {
  fs::create_directories(root_ / "mine" / "photos");
  std::ofstream(root_ / "mine" / "photos" / "a.jpg") << "jpeg";
  std::vector<std::string> links;
  for (const std::string& at : {layout::join(layout::dataDirPath(), "link"), layout::join(layout::programDataDir(), "link")}) {
    ASSERT_EQ(orvik::testing::makeDirLink(at, (root_ / "mine").string()), "") << at;
    links.push_back(at);
  }
  UninstallEnv e = env();
  uninstall((root_ / "Orvik Lane" / "OrvikLane.exe").string(), e);
  EXPECT_TRUE(fs::exists(root_ / "mine" / "photos" / "a.jpg"));
  EXPECT_FALSE(fs::exists(layout::settingsFile()));
  EXPECT_FALSE(fs::exists(layout::join(layout::driverDir(), "WinDivert.dll")));
  EXPECT_EQ(events_.back(), "exit 0");
  for (const std::string& l : links) orvik::testing::removeLink(l);  // Wine cannot remove them itself
}

// Without a data directory the start checked, the one the environment names stays: the
// environment is an unelevated process's to set.
TEST_F(UninstallTest, AnUncheckedDataDirectoryStays) {
  setUninstallData(nullptr);
  UninstallEnv e = env();
  uninstall((root_ / "Orvik Lane" / "OrvikLane.exe").string(), e);
  EXPECT_TRUE(fs::exists(layout::settingsFile()));
  EXPECT_FALSE(fs::exists(layout::programDataDir()));
  EXPECT_EQ(events_.back(), "exit 0");
}

TEST_F(UninstallTest, OtherDirectoryIsKept) {
  UninstallEnv e = env();
  uninstall((root_ / "tools" / "OrvikLane.exe").string(), e);
  for (const std::string& l : rec_.lines()) EXPECT_FALSE(l.starts_with("cmd")) << l;
  EXPECT_EQ(rec_.lines().size(), 6u);
  EXPECT_FALSE(fs::exists(layout::programDataDir()));  // everything else still goes
  EXPECT_EQ(events_.back(), "exit 0");
}

TEST_F(UninstallTest, FailingStepsDoNotStopTheRest) {
  sys::RecordingRunner failing([](const sys::Command&) { return sys::failedRun(1, "ERROR: not found"); });
  UninstallEnv e = env();
  UninstallEnv f{failing, e.confirm, e.info, e.closeLog, e.exit, 4242};
  uninstall((root_ / "Orvik Lane" / "OrvikLane.exe").string(), f);
  EXPECT_EQ(failing.lines().size(), 7u);
  EXPECT_EQ(events_.back(), "exit 0");
}

TEST(SelfRemovalTest, DirectoryRule) {
  struct Case {
    std::string dir;
    bool ok;
  } cases[] = {
      {"C:\\Program Files\\Orvik Lane", true},
      {"D:\\apps\\oRvIk LaNe 2", true},
      {"C:\\Program Files\\OrvikLane", false},  // no blank: not ours
      {"C:\\Users\\me\\Downloads", false},
      {"C:\\x\\orvik lane\\100%PATH%", false},   // cmd would expand it inside the quotes
      {"C:\\x\\orvik lane\\a\"&calc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(selfRemoval(c.dir).has_value(), c.ok) << c.dir;
}

}  // namespace
}  // namespace orvik::app
