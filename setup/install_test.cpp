#include "setup/install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#endif

#include "layout/fs_path.h"
#include "layout/layout.h"
#include "layout/scoped_env.h"
#include "base/testing/testing.h"
#include "setup/tools.h"
#include "sys/command_recorder.h"

namespace orvik::setup {
namespace {

namespace fs = std::filesystem;

// Sleeps return at once and add up, so the test sees the pauses without waiting for them.
class StepClock final : public Clock {
 public:
  Mono now() override { return Mono{} + slept; }
  Wall wallNow() override { return Wall{}; }
  bool sleepFor(Duration d, std::stop_token = {}) override {
    slept += d;
    sleeps++;
    return true;
  }
  std::unique_ptr<Ticker> ticker(Duration) override { return nullptr; }
  Duration slept{};
  int sleeps = 0;
};

const std::string K = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OrvikLane";

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("install-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "pd");
    fs::create_directories(root_ / "pub" / "Desktop");
    machine_.emplace(root_.string());  // <root>/pf, <root>/pd, <root>/pub/Desktop
    // What an elevated process's environment says is no source of the tasks' user.
    env_.emplace_back("USERDOMAIN", "ENV");
    env_.emplace_back("USERNAME", "planted");
    program_.assign(3000, 'M');  // 2 KiB rounded down + 500
    icon_ = {0x89, 'P', 'N', 'G'};
  }
  void TearDown() override {
    env_.clear();
    machine_.reset();
    fs::remove_all(root_);
  }
  // This process is the account PC\me, which elevated itself.
  InstallEnv env(sys::CommandRunner& r) {
    auto me = []() -> Result<sys::Account> { return sys::Account{"S-1-5-21-1-2-3-1001", "PC\\me"}; };
    return InstallEnv{r, clock_, program_, icon_, Accounts{me, me}};
  }
  std::string exe() { return layout::programFile(); }

  // The recorded lines with each task file path replaced by <xml>.
  std::vector<std::string> lines(const sys::RecordingRunner& rec) {
    std::vector<std::string> out;
    for (sys::Command c : rec.commands()) {
      if (c.program == "schtasks" && c.args.size() == 6 && c.args[0] == "/Create") c.args[4] = "<xml>";
      if (c.program == "powershell") {
        std::string& script = c.args.back();
        for (const std::string& link : {layout::startMenuShortcut(), layout::desktopShortcut()})
          if (script == shortcutScript(link, exe(), layout::installDir())) script = "<shortcut " + link + ">";
      }
      out.push_back(sys::windowsCommandLine(c));
    }
    return out;
  }

  fs::path root_;
  std::list<layout::ScopedEnv> env_;
  std::optional<layout::ScopedMachineRoot> machine_;
  StepClock clock_;
  std::vector<uint8_t> program_, icon_;
};

TEST_F(InstallTest, EveryStepInOrder) {
  sys::RecordingRunner rec;
  InstallEnv e = env(rec);
  ASSERT_TRUE(doInstall(true, true, e).has_value());
  const std::string dir = layout::installDir(), x = exe();
  auto q = [](const std::string& s) { return sys::quoteWindowsArg(s); };
  std::vector<std::string> want = {
      "taskkill /F /IM OrvikLane.exe",
      "schtasks /Create /TN OrvikLane /XML <xml> /F",
      "schtasks /Delete /TN \"OrvikLane Startup\" /F",  // deleted before it is created again
      "schtasks /Create /TN \"OrvikLane Startup\" /XML <xml> /F",
      "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command " + q("<shortcut " + layout::startMenuShortcut() + ">"),
      "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command " + q("<shortcut " + layout::desktopShortcut() + ">"),
      "reg add " + K + " /v DisplayName /t REG_SZ /d \"Orvik Lane\" /f",
      "reg add " + K + " /v DisplayVersion /t REG_SZ /d 1.6.0 /f",
      "reg add " + K + " /v Publisher /t REG_SZ /d \"Orvik Lane\" /f",
      "reg add " + K + " /v DisplayIcon /t REG_SZ /d " + q(x + ",0") + " /f",
      "reg add " + K + " /v InstallLocation /t REG_SZ /d " + q(dir) + " /f",
      "reg add " + K + " /v UninstallString /t REG_SZ /d " + q("\"" + x + "\" --uninstall") + " /f",
      "reg add " + K + " /v URLInfoAbout /t REG_SZ /d " + std::string(layout::kWebOrigin) + " /f",
      "reg add " + K + " /v NoModify /t REG_DWORD /d 1 /f",
      "reg add " + K + " /v NoRepair /t REG_DWORD /d 1 /f",
      "reg add " + K + " /v EstimatedSize /t REG_DWORD /d 502 /f",
  };
  EXPECT_EQ(lines(rec), want);
  for (const sys::Command& c : rec.commands()) EXPECT_TRUE(c.wait && c.noConsole && !c.show);
  EXPECT_EQ(testing::readFile(x), std::string(program_.begin(), program_.end()));
  EXPECT_EQ(testing::readFile(layout::iconFile()), "\x89PNG");
  EXPECT_FALSE(fs::exists(layout::fsPath(layout::oldCopy(x))));
  EXPECT_FALSE(fs::exists(layout::fsPath(layout::newCopy(x))));
  EXPECT_EQ(clock_.sleeps, 0);
}

TEST_F(InstallTest, TaskDefinitionsNameTheUserAndProgram) {
  std::vector<std::string> xml;
  sys::RecordingRunner rec([&](const sys::Command& c) {
    if (c.program == "schtasks" && c.args[0] == "/Create") xml.push_back(testing::readFile(c.args[4]));
    return sys::RunResult{};
  });
  InstallEnv e = env(rec);
  ASSERT_TRUE(doInstall(false, true, e).has_value());
  ASSERT_EQ(xml.size(), 2u);
  auto utf16 = [](const std::string& s) {
    std::string out;
    for (char c : s) out += {c, '\0'};
    return out;
  };
  for (const std::string& x : xml) {
    EXPECT_NE(x.find(utf16("<UserId>PC\\me</UserId>")), std::string::npos);
    EXPECT_NE(x.find(utf16("<RunLevel>HighestAvailable</RunLevel>")), std::string::npos);
  }
  EXPECT_NE(xml[0].find(utf16("<Triggers/>")), std::string::npos);
  EXPECT_NE(xml[1].find(utf16("<Delay>PT10S</Delay>")), std::string::npos);
}

// An administrator's password elevated a standard user's install: the user's tasks cannot start
// the client elevated, so there is no start task (an earlier one goes), and the logon task runs
// the client with the user's own rights, from where it asks for elevation.
TEST_F(InstallTest, AStandardUsersTasks) {
  for (bool autostart : {true, false}) {
    SCOPED_TRACE(autostart ? "autostart" : "no autostart");
    std::vector<std::string> xml;
    sys::RecordingRunner rec([&](const sys::Command& c) {
      if (c.program == "schtasks" && c.args[0] == "/Create") xml.push_back(testing::readFile(c.args[4]));
      return sys::RunResult{};
    });
    InstallEnv e = env(rec);
    e.user = TaskUser{"PC\\kid", false};
    ASSERT_TRUE(doInstall(false, autostart, e).has_value());
    std::vector<std::string> got = lines(rec);
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[1], "schtasks /Delete /TN OrvikLane /F");
    EXPECT_EQ(got[2], "schtasks /Delete /TN \"OrvikLane Startup\" /F");
    EXPECT_EQ(got[3].starts_with("schtasks /Create /TN \"OrvikLane Startup\""), autostart) << got[3];
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& l) { return l.starts_with("schtasks /Create"); }),
              autostart ? 1 : 0);
    if (!autostart) continue;
    ASSERT_EQ(xml.size(), 1u);
    std::string text;
    for (size_t i = 2; i + 1 < xml[0].size(); i += 2) text += xml[0][i];  // the ASCII of the UTF-16
    EXPECT_NE(text.find("<LogonTrigger><Enabled>true</Enabled><UserId>PC\\kid</UserId>"), std::string::npos) << text;
    EXPECT_NE(text.find("<UserId>PC\\kid</UserId><LogonType>InteractiveToken</LogonType><RunLevel>LeastPrivilege</RunLevel>"),
              std::string::npos)
        << text;
  }
}

// The installer itself run as administrator from a standard user's desktop: the tasks are the
// user's at the keyboard, as through the worker.
TEST_F(InstallTest, AnInstallerElevatedByAnotherAccountInstallsForTheSessionsUser) {
  std::vector<std::string> xml;
  sys::RecordingRunner rec([&](const sys::Command& c) {
    if (c.program == "schtasks" && c.args[0] == "/Create") xml.push_back(testing::readFile(c.args[4]));
    return sys::RunResult{};
  });
  InstallEnv e = env(rec);
  e.accounts.process = []() -> Result<sys::Account> { return sys::Account{"S-1-5-21-1-2-3-500", "PC\\admin"}; };
  e.accounts.session = []() -> Result<sys::Account> { return sys::Account{"S-1-5-21-1-2-3-1002", "PC\\kid"}; };
  ASSERT_TRUE(doInstall(false, true, e).has_value());
  EXPECT_EQ(lines(rec)[1], "schtasks /Delete /TN OrvikLane /F");
  ASSERT_EQ(xml.size(), 1u);
  std::string text;
  for (size_t i = 2; i + 1 < xml[0].size(); i += 2) text += xml[0][i];
  EXPECT_NE(text.find("<UserId>PC\\kid</UserId><LogonType>InteractiveToken</LogonType><RunLevel>LeastPrivilege<"),
            std::string::npos)
      << text;
}

TEST_F(InstallTest, NoKnownUserNoTasks) {
  sys::RecordingRunner rec;
  InstallEnv e = env(rec);
  e.accounts.process = []() -> Result<sys::Account> { return fail("OpenProcessToken: denied"); };
  Result<> r = doInstall(false, true, e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), kErrUnknownUser);
  for (const std::string& l : rec.lines()) EXPECT_FALSE(l.starts_with("schtasks /Create")) << l;
}

TEST_F(InstallTest, WithoutOptionsNoLogonTaskAndTheOldDesktopLinkGoes) {
  std::ofstream(layout::fsPath(layout::desktopShortcut())) << "old link";
  fs::create_directories(layout::fsPath(layout::installDir()));
  std::ofstream(layout::fsPath(exe())) << "previous version";
  sys::RecordingRunner rec;
  InstallEnv e = env(rec);
  ASSERT_TRUE(doInstall(false, false, e).has_value());
  std::vector<std::string> got = lines(rec);
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[2], "schtasks /Delete /TN \"OrvikLane Startup\" /F");
  EXPECT_TRUE(got[3].starts_with("powershell")) << got[3];  // straight on to the start menu link
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& l) { return l.starts_with("powershell"); }), 1);
  EXPECT_FALSE(fs::exists(layout::fsPath(layout::desktopShortcut())));
  EXPECT_EQ(testing::readFile(exe()), std::string(program_.begin(), program_.end()));  // replaced
  EXPECT_FALSE(fs::exists(layout::fsPath(layout::oldCopy(exe()))));
}

TEST_F(InstallTest, DirectoryFailure) {
  fs::remove_all(root_ / "pf");
  std::ofstream((root_ / "pf").string()) << "a file where the directory goes";
  sys::RecordingRunner rec;
  InstallEnv e = env(rec);
  Result<> r = doInstall(true, true, e);
  ASSERT_FALSE(r.has_value());
  // The system's reason follows the path, not a fixed text.
  const std::string head = "ساخت پوشه: mkdir " + layout::installDir() + ": ";
  ASSERT_TRUE(r.error().text().starts_with(head)) << r.error().text();
  std::string reason = r.error().text().substr(head.size());
  EXPECT_FALSE(reason.empty());
  EXPECT_NE(reason, "cannot create");
  EXPECT_EQ(rec.lines(), std::vector<std::string>{"taskkill /F /IM OrvikLane.exe"});
}

TEST_F(InstallTest, LockedProgramFileFailsAfterTwentyAttempts) {
  fs::create_directories(layout::fsPath(layout::installDir()));
#ifdef _WIN32
  // A running copy holds its program file: no sharing, so it can be neither replaced nor moved.
  std::ofstream(layout::fsPath(exe())) << "running";
  HANDLE h = CreateFileW(layout::fsPath(exe()).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
#else
  // Linux has no mandatory locks: a directory where <exe>.new goes makes every write fail.
  fs::create_directories(layout::fsPath(layout::newCopy(exe())) / "x");
#endif
  sys::RecordingRunner rec;
  InstallEnv e = env(rec);
  Result<> r = doInstall(true, true, e);
#ifdef _WIN32
  CloseHandle(h);
  EXPECT_EQ(testing::readFile(exe()), "running");  // the running copy's file is still there
#endif
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("کپی فایل برنامه: ")) << r.error().text();
  EXPECT_EQ(clock_.sleeps, 20);
  EXPECT_EQ(clock_.slept, std::chrono::seconds(10));
  EXPECT_EQ(rec.lines().size(), 1u);  // nothing after the copy
}

TEST_F(InstallTest, TaskAndShortcutFailuresStopTheInstall) {
  struct Case {
    std::string failing;  // the first command line that fails
    std::string prefix;
    size_t ran;
  } cases[] = {
      {"schtasks /Create /TN OrvikLane ", "schtasks: exit status 1 ERROR: denied", 2},
      {"schtasks /Create /TN \"OrvikLane Startup\"", "schtasks: exit status 1 ERROR: denied", 4},
      {"powershell", "shortcut: exit status 1 ERROR: denied", 5},
  };
  for (const Case& c : cases) {
    sys::RecordingRunner rec([&](const sys::Command& cmd) {
      return sys::windowsCommandLine(cmd).starts_with(c.failing) ? sys::failedRun(1, " ERROR: denied \r\n") : sys::RunResult{};
    });
    InstallEnv e = env(rec);
    Result<> r = doInstall(true, true, e);
    ASSERT_FALSE(r.has_value()) << c.failing;
    EXPECT_EQ(r.error().text(), c.prefix);
    EXPECT_EQ(rec.lines().size(), c.ran) << c.failing;
  }
}

TEST_F(InstallTest, DesktopLinkAndRegistryFailuresDoNotFailTheInstall) {
  int powershell = 0;
  sys::RecordingRunner rec([&](const sys::Command& c) {
    if (c.program == "powershell" && ++powershell == 2) return sys::failedRun(1);
    if (c.program == "reg") return sys::failedRun(1);
    return sys::RunResult{};
  });
  InstallEnv e = env(rec);
  EXPECT_TRUE(doInstall(true, false, e).has_value());
  EXPECT_EQ(rec.lines().size(), 3u + 2u + 10u);
}

}  // namespace
}  // namespace orvik::setup
