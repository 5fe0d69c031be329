#include "sys/shell.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "layout/scoped_env.h"
#include "sys/command_recorder.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace orvik::sys {
namespace {

namespace fs = std::filesystem;

struct Box {
  std::string text, title;
  uint32_t flags;
};

// No box ever appears in a test: every call lands here.
class BoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setBoxFunc([this](std::string_view text, std::string_view title, uint32_t flags) {
      boxes_.push_back({std::string(text), std::string(title), flags});
      return answer_;
    });
  }
  void TearDown() override { setBoxFunc(nullptr); }
  std::vector<Box> boxes_;
  int answer_ = 1;
};

TEST_F(BoxTest, TitlesAndFlagsReadRightToLeft) {
  msgBox("a");
  infoBox("b");
  confirmBox("c");
  ASSERT_EQ(boxes_.size(), 3u);
  // MB_RTLREADING | MB_SETFOREGROUND | MB_TOPMOST with the icon (and buttons).
  EXPECT_EQ(boxes_[0].flags, 0x00150010u);
  EXPECT_EQ(boxes_[1].flags, 0x00150040u);
  EXPECT_EQ(boxes_[2].flags, 0x00150024u);
  for (const Box& b : boxes_) {
    EXPECT_EQ(b.title, "اورویک لین");
    EXPECT_EQ(b.flags & kBoxRtl, kBoxRtl);
  }
  EXPECT_EQ(boxes_[2].text, "c");
}

TEST_F(BoxTest, ConfirmIsYesOnlyForSix) {
  for (auto [answer, want] : {std::pair{6, true}, {7, false}, {1, false}, {2, false}, {0, false}}) {
    answer_ = answer;
    EXPECT_EQ(confirmBox("q"), want) << answer;
  }
}

TEST(ShellTest, IsAdminAnswers) {
#ifdef _WIN32
  // The Windows lane runs as Wine's user, whom Wine's shell32 reports as an administrator.
  EXPECT_TRUE(isAdmin());
#else
  EXPECT_EQ(isAdmin(), ::geteuid() == 0);
#endif
}

TEST(ShellTest, StartViaTaskNeedsStatusZero) {
  RecordingRunner ok;
  EXPECT_TRUE(startViaTask(ok));
  EXPECT_EQ(ok.lines(), std::vector<std::string>{"schtasks /Run /TN OrvikLane"});
  Command c = ok.commands().at(0);
  EXPECT_TRUE(c.wait);
  EXPECT_TRUE(c.noConsole);
  EXPECT_FALSE(c.show);

  RecordingRunner bad([](const Command&) { return failedRun(1); });
  EXPECT_FALSE(startViaTask(bad));
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("shell-window-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string touch(const std::string& name) {
    fs::path p = root_ / name;
    std::ofstream(p) << "x";
    return p.string();
  }
  fs::path root_;
  WindowOptions opts_{"--window-size=1120,760", "PROFILE", false};
};

TEST_F(WindowTest, FirstExistingCandidateGetsTheThreeArguments) {
  std::string missing = (root_ / "missing.exe").string();
  std::string edge = touch("msedge.exe");
  RecordingRunner rec;
  openWindowWith("http://127.0.0.1:51888/?t=abc", opts_, {missing, edge}, rec);
  ASSERT_EQ(rec.commands().size(), 1u);
  Command c = rec.commands()[0];
  EXPECT_EQ(c.program, edge);
  std::vector<std::string> want = {"--app=http://127.0.0.1:51888/?t=abc", "--window-size=1120,760", "--user-data-dir=PROFILE"};
  for (const std::string& a : platformWindowArgs()) want.push_back(a);
  EXPECT_EQ(c.args, want);
  EXPECT_FALSE(c.wait);
  EXPECT_TRUE(c.show);
}

TEST_F(WindowTest, FallsBackToTheUrlHandler) {
  std::string edge = touch("msedge.exe");
  // The candidate exists but does not start: the next way is the URL handler.
  RecordingRunner rec([&](const Command& c) { return c.program == edge ? failedRun(1) : RunResult{}; });
  openWindowWith("http://x/?t=1", opts_, {(root_ / "none.exe").string(), edge}, rec);
  EXPECT_EQ(rec.lines().back(), "rundll32 url.dll,FileProtocolHandler http://x/?t=1");
  Command c = rec.commands().back();
  EXPECT_FALSE(c.wait);
  EXPECT_FALSE(c.noConsole);  // the client's fallback only hides the window

  RecordingRunner none;
  openWindowWith("u", {"--window-size=600,680", "P", true}, {}, none);
  ASSERT_EQ(none.commands().size(), 1u);
  EXPECT_TRUE(none.commands()[0].noConsole);  // the installer's fallback runs hidden
}

TEST(ShellTest, WebAddressesOnly) {
  struct Case {
    std::string url;
    bool web;
  } cases[] = {
      {"https://pay.example/x?a=1&b=2", true},
      {"HTTP://example.org/", true},
      {"file:///C:/Windows/System32/calc.exe", false},
      {"C:\\Windows\\System32\\calc.exe", false},
      {"javascript:alert(1)", false},
      {"https://example.org/a b", false},
      {"https://example.org/\"x", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isWebUrl(c.url), c.web) << c.url;
}

// An elevated process never starts the window itself: the runner that starts programs with this
// process's token is not called (before, Edge or the URL handler ran elevated). Under Wine,
// which has no desktop shell to ask, no window opens at all.
TEST_F(WindowTest, ElevatedNeverStartsTheWindowItself) {
  if (!isAdmin()) GTEST_SKIP() << "ElevatedNeverStartsTheWindowItself needs an elevated process (root on Linux)";
  layout::ScopedMachineRoot machine(root_.string());
#ifdef _WIN32
  // An Edge that is no program: where a desktop shell exists (Wine's, once its desktop runs), it
  // is asked to start this and fails, rather than opening the address on the host.
  fs::create_directories(root_ / "pf" / "Microsoft" / "Edge" / "Application");
  touch("pf/Microsoft/Edge/Application/msedge.exe");
#endif
  layout::ScopedEnv sudo("SUDO_UID", "");
  layout::ScopedEnv pkexec("PKEXEC_UID", "");
  RecordingRunner rec;
  openUserWindow("http://127.0.0.1:51888/?t=abc", opts_, rec);
  EXPECT_TRUE(rec.commands().empty()) << rec.lines().at(0);
}

#ifndef _WIN32
// A root process's window: a stand-in browser on PATH writes the uid it runs as and its
// arguments. Before, it ran as root with --no-sandbox and root's profile folder.
class RootWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "RootWindowTest needs root (the client's elevated role on Linux)";
    WindowTest::SetUp();
    // The unprivileged user must reach the stand-in and write its mark.
    fs::permissions(root_, fs::perms::all);
    std::ofstream(root_ / "chromium") << "#!/bin/sh\necho \"$(id -u) $*\" > '" << mark().string() << ".tmp' && mv '"
                                      << mark().string() << ".tmp' '" << mark().string() << "'\n";
    fs::permissions(root_ / "chromium", fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
  }
  fs::path mark() const { return root_ / "started"; }
  // The stand-in's line, once it ran (up to 5 s; nothing when it never starts).
  std::string waitMark(int tries) {
    for (int i = 0; i < tries && !fs::exists(mark()); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream f(mark());
    std::string line;
    std::getline(f, line);
    return line;
  }
};

TEST_F(RootWindowTest, StartsAsTheInvokingUser) {
  layout::ScopedEnv path("PATH", root_.string() + ":/usr/bin:/bin");
  layout::ScopedEnv sudo("SUDO_UID", "65534");
  layout::ScopedEnv pkexec("PKEXEC_UID", "");
  openUserWindow("http://127.0.0.1:51888/?t=abc", opts_);
  EXPECT_EQ(waitMark(100), "65534 --app=http://127.0.0.1:51888/?t=abc --window-size=1120,760");
}

TEST_F(RootWindowTest, WithNoInvokingUserOnlyPrintsTheAddress) {
  layout::ScopedEnv path("PATH", root_.string() + ":/usr/bin:/bin");
  struct Case {
    const char* sudo;
    const char* pkexec;
  } cases[] = {{"", ""}, {"0", ""}, {"", "0"}, {"65534x", ""}, {"-1", ""}};
  for (const Case& c : cases) {
    layout::ScopedEnv sudo("SUDO_UID", c.sudo);
    layout::ScopedEnv pkexec("PKEXEC_UID", c.pkexec);
    ::testing::internal::CaptureStderr();
    openUserWindow("http://127.0.0.1:51888/?t=abc", opts_);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("http://127.0.0.1:51888/?t=abc"), std::string::npos) << c.sudo << "/" << c.pkexec;
  }
  EXPECT_EQ(waitMark(10), "");
}
#endif

TEST_F(WindowTest, CandidatesOfThisSystem) {
#ifdef _WIN32
  // The known folders, whatever the environment says.
  layout::ScopedEnv x86("ProgramFiles(x86)", "C:\\PF86");
  layout::ScopedEnv pf("ProgramFiles", "D:\\PF");
  EXPECT_EQ(windowCandidates(), (std::vector<std::string>{"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
                                                         "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe"}));
  layout::ScopedMachineRoot root("R:\\t");
  EXPECT_EQ(windowCandidates(), (std::vector<std::string>{"R:\\t\\pf86\\Microsoft\\Edge\\Application\\msedge.exe",
                                                         "R:\\t\\pf\\Microsoft\\Edge\\Application\\msedge.exe"}));
#else
  std::string chromium = touch("chromium");
  fs::permissions(chromium, fs::perms::owner_all);
  layout::ScopedEnv path("PATH", "/nonexistent:" + root_.string());
  EXPECT_EQ(windowCandidates(), std::vector<std::string>{chromium});
#endif
}

}  // namespace
}  // namespace orvik::sys

#ifdef _WIN32
namespace orvik::sys {
namespace {

// Wine's ShellExecute starts the program without a prompt, so the binding and the result codes
// run for real: the test program itself, asked for no tests, ends at once.
TEST(ShellTest, ElevatedStartsRunUnderWine) {
  Result<uint32_t> ok = runElevatedWait("--gtest_filter=NoSuch.Test");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(*ok, 0u);
  Result<uint32_t> failing = runElevatedWait("--gtest_filter=ShellTest.DISABLED_FailsInTheChild --gtest_also_run_disabled_tests");
  ASSERT_TRUE(failing.has_value()) << failing.error().text();
  EXPECT_EQ(*failing, 1u);
  Result<> missing = runElevated("C:\\no\\such\\program.exe", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with("ShellExecute ")) << missing.error().text();
}

// Run only as the child above, for an exit code other than 0.
TEST(ShellTest, DISABLED_FailsInTheChild) { FAIL() << "the child's failure"; }

}  // namespace
}  // namespace orvik::sys
#endif
