#include "setup/worker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <optional>

#include "layout/fs_path.h"
#include "layout/layout.h"
#include "layout/scoped_env.h"
#include "base/hex.h"
#include "base/testing/testing.h"
#include "sys/command_recorder.h"
#include "sys/result_pipe.h"
#include "sys/self.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace orvik::setup {
namespace {

namespace fs = std::filesystem;

TEST(WorkerOptionsTest, EncodesAsHexOfSortedJSON) {
  struct Case {
    options o;
    std::string json;
  } cases[] = {
      {{true, false}, R"({"autostart":false,"desktop":true})"},
      {{false, true}, R"({"autostart":true,"desktop":false})"},
      {{false, false}, R"({"autostart":false,"desktop":false})"},
      {{true, true}, R"({"autostart":true,"desktop":true})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(optionsJSON(c.o), c.json);
    std::string hex = encodeWorkerOptions(c.o);
    EXPECT_EQ(hex, toHex({reinterpret_cast<const uint8_t*>(c.json.data()), c.json.size()}));
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    options back = decodeWorkerOptions(hex);
    EXPECT_EQ(back.Desktop, c.o.Desktop) << c.json;
    EXPECT_EQ(back.Autostart, c.o.Autostart) << c.json;
  }
  EXPECT_EQ(encodeWorkerOptions({true, false}), "7b226175746f7374617274223a66616c73652c226465736b746f70223a747275657d");
}

TEST(WorkerOptionsTest, UnreadableOptionsCountAsFalse) {
  auto hexOf = [](std::string_view s) { return toHex({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); };
  struct Case {
    std::string hex;
    bool desktop, autostart;
  } cases[] = {
      {"", false, false},
      {"zz", false, false},
      {"7b2", false, false},  // odd length
      {hexOf("not json"), false, false},
      {hexOf(R"([true,true])"), false, false},
      {hexOf(R"({"desktop":"true","autostart":1})"), false, false},
      {hexOf(R"({"desktop":true})"), true, false},
      {hexOf(R"({"Desktop":true,"AUTOSTART":true})"), true, true},  // field names match in any case
      {"7B226465736B746F70223A747275657D", true, false},           // upper-case digits
  };
  for (const Case& c : cases) {
    options o = decodeWorkerOptions(c.hex);
    EXPECT_EQ(o.Desktop, c.desktop) << c.hex;
    EXPECT_EQ(o.Autostart, c.autostart) << c.hex;
  }
  EXPECT_FALSE(decodeOptions("{").Desktop);
}

TEST(WorkerOptionsTest, ParameterLineAndRole) {
  EXPECT_EQ(workerParams("7b7d", "4242:388", "S-1-5-21-1-2-3-1001"), "--worker 7b7d 4242:388 S-1-5-21-1-2-3-1001");
  for (std::string_view bad : {"", "4242", ":388", "4242:", "C:\\x.txt", "42:3a", "-1:5"}) {
    EXPECT_FALSE(sys::isHandedPipe(bad)) << bad;
  }
  struct Case {
    std::vector<std::string> args;
    bool worker;
  } cases[] = {
      {{"--worker", "7b7d", "r.txt", "S-1-5-18"}, true},
      {{"--worker", "7b7d", "r.txt"}, false},
      {{"--worker", "7b7d"}, false},
      {{"--worker", "7b7d", "r.txt", "S-1-5-18", "x"}, false},
      {{"--Worker", "7b7d", "r.txt", "S-1-5-18"}, false},
      {{"7b7d", "--worker", "r.txt", "S-1-5-18"}, false},
      {{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isWorkerCall(c.args), c.worker) << c.args.size();
}

#ifdef _WIN32
const std::string kMe = "S-1-5-21-1-2-3-1001";
#else
const std::string kMe = "1001";
#endif

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("worker-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "pd");
    fs::create_directories(root_ / "pub" / "Desktop");
    machine_.emplace(root_.string());  // <root>/pf, <root>/pd, <root>/pub/Desktop
    Result<sys::ResultPipe> p = sys::ResultPipe::make();
    ASSERT_TRUE(p) << p.error().text();
    pipe_ = std::move(*p);
    result_ = pipe_.handed();
  }
  void TearDown() override {
    env_.clear();
    machine_.reset();
    fs::remove_all(root_);
  }
  fs::path root_;
  std::list<layout::ScopedEnv> env_;
  std::optional<layout::ScopedMachineRoot> machine_;
  sys::ResultPipe pipe_;  // the page process's (this one's) pipe
  std::string result_;   // its write end as handed to the worker
  ManualClock clock_;
  // The page's user and this session's: the one account that elevated itself; this test process
  // stands for the page process, of that account.
  sys::Account me_{kMe, "PC\\me"};
  Accounts accounts_{[this]() -> Result<sys::Account> { return me_; }, [this]() -> Result<sys::Account> { return me_; },
                     [this](uint32_t pid) -> Result<std::string> {
                       if (pid == sys::selfPid()) return me_.id;
                       return std::string("S-1-5-18");
                     }};
  std::vector<std::string> args(const options& o, const std::string& result) {
    return {"--worker", encodeWorkerOptions(o), result, me_.id};
  }
  std::vector<uint8_t> program_ = std::vector<uint8_t>(100, 'M'), icon_ = {0x89, 'P', 'N', 'G'};
};

TEST_F(WorkerTest, SuccessWritesNothing) {
  sys::RecordingRunner rec;
  InstallEnv env{rec, clock_, program_, icon_, accounts_};
  EXPECT_EQ(runWorker(args({false, false}, result_), env), 0);
  EXPECT_EQ(pipe_.read(4096), "");
  EXPECT_EQ(testing::readFile(layout::programFile()), std::string(100, 'M'));
}

TEST_F(WorkerTest, FailureWritesTheErrorTextIntoThePagesPipe) {
  sys::RecordingRunner rec([](const sys::Command& c) {
    return c.program == "schtasks" && c.args[0] == "/Create" ? sys::failedRun(1, "ERROR: Access is denied.\r\n")
                                                             : sys::RunResult{};
  });
  InstallEnv env{rec, clock_, program_, icon_, accounts_};
  EXPECT_EQ(runWorker(args({true, true}, result_), env), 1);
  EXPECT_EQ(pipe_.read(4096), "schtasks: exit status 1 ERROR: Access is denied.");
}

// The pipe is named on an unelevated process's command line: the worker writes only into a pipe
// it took from a process of the installing account, never into a path, a file or another
// account's process.
TEST_F(WorkerTest, TheResultGoesOnlyIntoThePagesOwnPipe) {
  sys::RecordingRunner rec([](const sys::Command& c) {
    return c.program == "schtasks" && c.args[0] == "/Create" ? sys::failedRun(1, "denied") : sys::RunResult{};
  });
  InstallEnv env{rec, clock_, program_, icon_, accounts_};
  const fs::path victim = root_ / "orviklane-setup-7.txt";
  {
    std::ofstream(victim) << "precious";
  }
#ifdef _WIN32
  HANDLE file = CreateFileW(victim.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const std::string fileEnd = std::to_string(GetCurrentProcessId()) + ":" + std::to_string(reinterpret_cast<uintptr_t>(file));
#else
  const int file = ::open(victim.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  const std::string fileEnd = std::to_string(::getpid()) + ":" + std::to_string(file);
#endif
  struct Case {
    const char* name;
    std::string handed;
    std::string account;
  } cases[] = {
      {"a path", victim.string(), me_.id},
      {"an open file of the page's", fileEnd, me_.id},
      {"the pipe of a process of another account", result_, "S-1-5-21-9-9-9-1002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Accounts other = accounts_;
    if (c.account != me_.id) other.ofProcess = [&](uint32_t) -> Result<std::string> { return c.account; };
    InstallEnv e{rec, clock_, program_, icon_, other};
    EXPECT_EQ(runWorker({"--worker", encodeWorkerOptions({true, true}), c.handed, me_.id}, e), 1);
  }
#ifdef _WIN32
  CloseHandle(file);
#else
  ::close(file);
#endif
  EXPECT_EQ(testing::readFile(victim.string()), "precious");
  EXPECT_EQ(pipe_.read(4096), "") << "written for another account's process";
}

// The tasks' user is the launching page's, and only when this session confirms it; the
// environment has no say.
TEST_F(WorkerTest, TasksAreForTheConfirmedLaunchingUser) {
  layout::ScopedEnv domain("USERDOMAIN", "ENV"), name("USERNAME", "planted");
  const sys::Account kid{kMe == "1001" ? "1002" : "S-1-5-21-1-2-3-1002", "PC\\kid"};
  struct Case {
    std::string name;
    std::string passed;
    bool kidSession;  // the session's user is the standard user, this process the administrator
    int status;
    std::string user;  // the tasks' UserId, "" when none is registered
  } cases[] = {
      {"same account", me_.id, false, 0, "PC\\me"},
      {"standard user", kid.id, true, 0, "PC\\kid"},
      {"another account named", kid.id, false, 1, ""},
      {"not an account id", "PC\\kid", true, 1, ""},
      {"empty", "", false, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> xml;
    sys::RecordingRunner rec([&](const sys::Command& cmd) {
      if (cmd.program == "schtasks" && cmd.args[0] == "/Create") xml.push_back(testing::readFile(cmd.args[4]));
      return sys::RunResult{};
    });
    Accounts accounts = accounts_;
    if (c.kidSession) {
      // The page process (this one) is then the kid's.
      accounts.session = [&]() -> Result<sys::Account> { return kid; };
      accounts.ofProcess = [&](uint32_t) -> Result<std::string> { return kid.id; };
    }
    Result<sys::ResultPipe> pipe = sys::ResultPipe::make();
    ASSERT_TRUE(pipe);
    InstallEnv env{rec, clock_, program_, icon_, accounts};
    EXPECT_EQ(runWorker({"--worker", encodeWorkerOptions({false, true}), pipe->handed(), c.passed}, env), c.status);
    if (c.status != 0) {
      EXPECT_EQ(pipe->read(4096), kErrUnknownUser);
      EXPECT_TRUE(rec.lines().empty()) << "nothing is installed for an unconfirmed user";
      continue;
    }
    // Same account: both tasks, elevated; standard user: the logon task only, with its rights.
    ASSERT_EQ(xml.size(), c.kidSession ? 1u : 2u);
    for (const std::string& x : xml) {
      std::string text;
      for (size_t i = 2; i + 1 < x.size(); i += 2) text += x[i];
      EXPECT_NE(text.find("<UserId>" + c.user + "</UserId><LogonType>"), std::string::npos) << text;
      EXPECT_EQ(text.find("planted"), std::string::npos);
      EXPECT_NE(text.find(c.kidSession ? "<RunLevel>LeastPrivilege<" : "<RunLevel>HighestAvailable<"), std::string::npos);
    }
  }
}

// Where the session's user cannot be read, only the account that elevated itself is confirmed.
TEST(LaunchingUserTest, WithoutASessionUser) {
  const sys::Account me{kMe, "PC\\me"};
  Accounts a{[&]() -> Result<sys::Account> { return me; }, []() -> Result<sys::Account> { return fail("session: none"); }};
  Result<TaskUser> same = launchingUser(kMe, a);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->name, "PC\\me");
  EXPECT_TRUE(same->elevates);
  EXPECT_FALSE(launchingUser(kMe == "1001" ? "1002" : "S-1-5-21-1-2-3-1002", a).has_value());
}

}  // namespace
}  // namespace orvik::setup
