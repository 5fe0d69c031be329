#include "setup/page_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <optional>

#include "layout/fs_path.h"
#include "layout/layout.h"
#include "layout/scoped_env.h"
#include "base/testing/testing.h"
#include "setup/worker.h"
#include "sys/command_recorder.h"
#include "sys/result_pipe.h"
#include "sys/self.h"

namespace orvik::setup {
namespace {

namespace fs = std::filesystem;

// The parameter line split as the worker's command line is: blanks separate, a part in double
// quotes is one argument.
std::vector<std::string> splitParams(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) out.push_back(cur);
  return out;
}

#ifdef _WIN32
const std::string kMe = "S-1-5-21-1-2-3-1001";
#else
const std::string kMe = "1001";
#endif

// A temporary install root, a recording runner for the Windows tools, and an elevation that runs
// the worker role in this process, as the elevated copy would run it.
class PageInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("page-install-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "pd");
    fs::create_directories(root_ / "pub" / "Desktop");
    machine_.emplace(root_.string());  // <root>/pf, <root>/pd, <root>/pub/Desktop
  }
  void TearDown() override {
    env_.clear();
    machine_.reset();
    fs::remove_all(root_);
  }

  // Elevation through the worker role; `code` replaces its exit code when set.
  Elevation viaWorker(sys::CommandRunner& workerRunner, std::optional<uint32_t> code = std::nullopt) {
    return {[] { return false; }, [this, &workerRunner, code](std::string_view params) -> Result<uint32_t> {
              params_.push_back(std::string(params));
              std::vector<std::string> args = splitParams(params);
              handed_ = args.size() == 4 ? args[2] : "";
              InstallEnv workerEnv{workerRunner, clock_, program_, icon_, accounts_};
              int rc = runWorker(args, workerEnv);
              return code ? *code : static_cast<uint32_t>(rc);
            }};
  }

  fs::path root_;
  std::list<layout::ScopedEnv> env_;
  std::optional<layout::ScopedMachineRoot> machine_;
  ManualClock clock_;
  std::vector<uint8_t> program_ = std::vector<uint8_t>(5000, 'M'), icon_ = {0x89, 'P', 'N', 'G'};
  std::vector<std::string> params_;
  std::string handed_;  // the pipe's end the worker was handed
  // The page's process (this one) and the worker's session: one user.
  Accounts accounts_{[]() -> Result<sys::Account> { return sys::Account{kMe, "PC\\me"}; },
                     []() -> Result<sys::Account> { return sys::Account{kMe, "PC\\me"}; },
                     [](uint32_t pid) -> Result<std::string> {
                       if (pid == sys::selfPid()) return kMe;
                       return fail("no such process");
                     }};
};

TEST_F(PageInstallTest, TheWorkerInstallsWithTheOptionsItWasGiven) {
  sys::RecordingRunner page, worker;
  InstallEnv env{page, clock_, {}, {}, accounts_};  // the page process itself lays down nothing
  ASSERT_TRUE(install({true, true}, env, viaWorker(worker)).has_value());

  ASSERT_EQ(params_.size(), 1u);
  EXPECT_EQ(params_[0], workerParams(encodeWorkerOptions({true, true}), handed_, kMe));
  EXPECT_TRUE(sys::isHandedPipe(handed_)) << handed_;
  EXPECT_TRUE(handed_.starts_with(std::to_string(sys::selfPid()) + ":")) << "not this process's pipe";

  EXPECT_TRUE(page.lines().empty());
  std::vector<std::string> lines = worker.lines();
  auto count = [&](std::string_view prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "taskkill /F /IM OrvikLane.exe");
  EXPECT_EQ(count("schtasks /Create"), 2);  // autostart crossed over
  EXPECT_EQ(count("powershell"), 2);        // and so did the desktop link
  EXPECT_EQ(count("reg add"), 10);
  EXPECT_EQ(testing::readFile(layout::programFile()), std::string(5000, 'M'));
  EXPECT_EQ(testing::readFile(layout::iconFile()), "\x89PNG");
}

TEST_F(PageInstallTest, WorkerFailuresReachThePage) {
  struct Case {
    std::string name;
    bool schtasksFails;
    std::optional<uint32_t> code;  // replaces the worker's exit code
    bool emptyText;                // the worker wrote nothing
    std::string want;
  } cases[] = {
      {"worker text", true, std::nullopt, false, "schtasks: exit status 5 ERROR: Access is denied."},
      {"code without text", false, 3221225477u, false, "کد خطا 3221225477"},
      {"no text", false, 7, true, "کد خطا 7"},
  };
  for (const Case& c : cases) {
    params_.clear();
    sys::RecordingRunner page, worker([&](const sys::Command& cmd) {
      return c.schtasksFails && cmd.program == "schtasks" && cmd.args[0] == "/Create"
                 ? sys::failedRun(5, "ERROR: Access is denied.\n")
                 : sys::RunResult{};
    });
    Elevation e = viaWorker(worker, c.code);
    InstallEnv env{page, clock_, {}, {}, accounts_};
    Result<> r = install({false, false}, env, e);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
}

TEST_F(PageInstallTest, RefusedElevation) {
  InstallEnv env{sys::systemRunner(), clock_, {}, {}, accounts_};
  Elevation refused{[] { return false; }, [](std::string_view) -> Result<uint32_t> { return fail("The operation was canceled by the user."); }};
  Result<> r = install({true, false}, env, refused);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), kErrNeedAdmin);
  EXPECT_EQ(std::string(kErrNeedAdmin), "برای نصب، اجازهی Administrator لازمه");
}

TEST_F(PageInstallTest, AlreadyElevatedInstallsWithoutAWorker) {
  sys::RecordingRunner rec;
  InstallEnv env{rec, clock_, program_, icon_, accounts_};
  Elevation admin{[] { return true; }, [this](std::string_view p) -> Result<uint32_t> {
                    params_.push_back(std::string(p));
                    return 0u;
                  }};
  for (int i = 0; i < 2; i++) ASSERT_TRUE(install({false, true}, env, admin).has_value());
  EXPECT_TRUE(params_.empty());
  std::vector<std::string> lines = rec.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "taskkill /F /IM OrvikLane.exe"), 2);  // the whole list twice
  EXPECT_EQ(testing::readFile(layout::programFile()), std::string(5000, 'M'));
}

}  // namespace
}  // namespace orvik::setup
