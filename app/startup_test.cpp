// The client's start: the four roles with the system's calls recorded, real sockets on a test
// port, the serving instance's tasks against the panel simulator, and (Linux, root) two real
// client processes on the UI port.
#include "app/startup.h"

#include "app/ui_listener.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "app/core.h"
#include "app/instance.h"
#include "layout/scoped_env.h"
#include "layout/fs_path.h"
#include "app/panel.h"
#include "app/release/release_signature.h"
#include "app/settings.h"
#include "app/state_dir.h"
#include "app/testing/core_world.h"
#include "app/ui_listener.h"
#include "app/ui_token.h"
#include "app/uninstall.h"
#include "base/testing/testing.h"
#include "sys/command_recorder.h"
#include "app/user_data_dir.h"
#include "base/log.h"
#include "sys/http_client.h"
#include "sys/http_server.h"
#include "sys/listener_owner.h"
#include "sys/self.h"
#include "tools/panel-sim/panel_sim.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace orvik::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Account ids of this system's form (the state folder's access list names them).
#ifdef _WIN32
const std::string kOwnId = "S-1-5-21-1-2-3-1000", kKidId = "S-1-5-21-1-2-3-1001", kAdminId = "S-1-5-21-1-2-3-500";
#else
const std::string kOwnId = "1000", kKidId = "1001", kAdminId = "500";
#endif

// A clock whose sleeps return at once and add up what they asked for.
class StepClock final : public Clock {
 public:
  Mono now() override { return Mono{} + slept; }
  Wall wallNow() override { return Wall{} + std::chrono::duration_cast<std::chrono::system_clock::duration>(slept); }
  bool sleepFor(Duration d, std::stop_token = {}) override {
    slept += d;
    return true;
  }
  std::unique_ptr<Ticker> ticker(Duration) override { return nullptr; }
  Duration slept{};
};

uint16_t freePort() {
  sys::HttpServer s;
  auto p = s.Start("127.0.0.1", 0);
  return p ? *p : 0;
}

// Polls `pred` for up to 10 s of real time: for what other tasks do, never a timing assertion.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Records what the start asked of the system; answers as the test sets.
struct Recorder {
  std::vector<std::string> calls;  // in order
  std::vector<std::string> windows;
  std::vector<std::string> boxes;
  bool admin = false;
  bool taskStarts = false;
  Result<> elevated;
  std::function<void()> onTask, onElevated;  // what the started instance would do
  std::string tokenAtElevation;              // ui.token when runElevated was called
  std::string account = kOwnId;              // this process's own account

  StartupEnv env(Clock& clock, uint16_t port) {
    StartupEnv e{clock, port};
    e.isAdmin = [this] { return admin; };
    e.runElevated = [this](std::string_view program, std::string_view params) {
      calls.push_back("runElevated " + std::string(program) + " " + std::string(params));
      tokenAtElevation = readTokenFile(layout::tokenFile()).value_or("<none>");
      if (elevated && onElevated) onElevated();
      return elevated;
    };
    e.startViaTask = [this] {
      calls.push_back("startViaTask");
      if (taskStarts && onTask) onTask();
      return taskStarts;
    };
    e.openWindow = [this](std::string_view url) { windows.emplace_back(url); };
    // The stand-in instances are this test program, not the installed one.
    e.checkListener = [] { return Result<>{}; };
    e.msgBox = [this](std::string_view text) { boxes.emplace_back(text); };
    e.uninstall = [this](const std::string& exe) { calls.push_back("uninstall " + exe); };
    e.prepareDriver = [this](const std::string&) -> Result<std::string> {
      calls.push_back("prepareDriver");
      return std::string("driver-dir");
    };
    e.loadSettings = [] { return Settings{}; };
    e.updateLoop = [this](Core&, const std::string&, const std::string&, std::stop_token) {
      calls.push_back("updateLoop");
    };
    e.ownAccountId = [this] { return account; };
    e.reopenLog = [](const std::string&) {};  // the test's own log output stays
    e.ownData = [this] { return Result<UserData>(UserData{account, true, "", nullptr}); };
    return e;
  }
};

// A stand-in for a running instance: something that answers on the port.
struct FakeInstance {
  explicit FakeInstance(uint16_t port) { started = server.Start("127.0.0.1", port).has_value(); }
  sys::HttpServer server;
  bool started = false;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = freePort();
    ASSERT_NE(port_, 0);
    exe_ = layout::join(data_.path().string(), std::string(layout::kProgramFileName));
    const std::string machine = layout::join(data_.path().string(), "machine");
    fs::create_directories(layout::fsPath(layout::join(machine, "pd")));
    machine_.emplace(machine);
  }
  void TearDown() override {
    layout::setHandedDataDir("");
    layout::setStateDir("");
    machine_.reset();
  }
  // What a serving instance of `account` leaves for later starts.
  void serveToken(const std::string& token, const std::string& account = kOwnId) {
    ASSERT_TRUE(prepareStateDir(account));
    layout::setStateDir("");
    ASSERT_TRUE(writeServedToken(servedTokenFile(account), token));
  }
  std::string storedToken() { return readTokenFile(layout::tokenFile()).value_or("<none>"); }

  app::testing::TempDataDir data_;
  std::optional<layout::ScopedMachineRoot> machine_;  // ProgramData below the test's folder
  uint16_t port_ = 0;
  std::string exe_;
  StepClock clock_;
  Recorder rec_;
};

const std::string kUrlPrefix(layout::kUiUrlPrefix);

TEST_F(StartupTest, UninstallRole) {
  for (bool admin : {true, false}) {
    SCOPED_TRACE(admin ? "elevated" : "not elevated");
    Recorder rec;
    rec.admin = admin;
    StartupEnv env = rec.env(clock_, port_);
    CommandLine cl;
    cl.uninstall = true;
    Started s = startClient(exe_, cl, env);
    EXPECT_FALSE(s.instance);
    EXPECT_EQ(s.exitCode, 0);
    EXPECT_EQ(rec.calls, std::vector<std::string>{admin ? "uninstall " + exe_
                                                        : "runElevated " + exe_ + " --uninstall \"--data-dir=" +
                                                              layout::dataDirPath() + "\""});
    EXPECT_TRUE(rec.windows.empty());
  }
}

TEST_F(StartupTest, SecondStartOnlyOpensTheRunningInstancesWindow) {
  FakeInstance running(port_);
  ASSERT_TRUE(running.started);
  serveToken("stored-token");
  for (bool noWindow : {false, true}) {
    SCOPED_TRACE(noWindow ? "--no-window" : "plain");
    Recorder rec;
    rec.admin = true;  // even the elevated start only forwards
    StartupEnv env = rec.env(clock_, port_);
    CommandLine cl;
    cl.noWindow = noWindow;
    cl.token = "own-token";
    Started s = startClient(exe_, cl, env);
    EXPECT_FALSE(s.instance);
    EXPECT_EQ(s.exitCode, 0);
    EXPECT_EQ(rec.windows, std::vector<std::string>{kUrlPrefix + "stored-token"});
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(readTokenFile(servedTokenFile(kOwnId)).value_or(""), "stored-token");
  }

  // An unreadable ui.token: nothing is opened and the start still ends.
  fs::remove(layout::fsPath(servedTokenFile(kOwnId)));
  Recorder rec;
  StartupEnv env = rec.env(clock_, port_);
  Started s = startClient(exe_, CommandLine{}, env);
  EXPECT_FALSE(s.instance);
  EXPECT_TRUE(rec.windows.empty());
  EXPECT_TRUE(rec.calls.empty());
}

TEST_F(StartupTest, WaitPortWaitsAtMostSixtyRoundsThenForwards) {
  FakeInstance old(port_);  // the old instance never lets go of the port
  ASSERT_TRUE(old.started);
  serveToken("old-token");
  rec_.admin = true;
  StartupEnv env = rec_.env(clock_, port_);
  std::vector<milliseconds> limits;
  env.probe = [&](milliseconds limit) {
    limits.push_back(limit);
    return portAnswers(port_, limit);
  };
  CommandLine cl;
  cl.waitPort = true;
  cl.noWindow = true;
  Started s = startClient(exe_, cl, env);
  EXPECT_FALSE(s.instance);
  EXPECT_EQ(clock_.slept, 60 * 250ms);
  std::vector<milliseconds> want(60, 200ms);
  want.push_back(300ms);  // the forward's own try
  EXPECT_EQ(limits, want);
  EXPECT_EQ(rec_.windows, std::vector<std::string>{kUrlPrefix + "old-token"});
}

TEST_F(StartupTest, NotElevatedStartsTheElevatedInstance) {
  std::optional<FakeInstance> started;
  auto startInstance = [&](const char* token) {
    return [&, token] {
      started.emplace(port_);
      serveToken(token);
    };
  };
  struct {
    const char* name;
    bool taskStarts;
    bool taskAnswers;  // the instance the task started comes up
    bool elevates;
    std::vector<std::string> calls;
    std::vector<std::string> windows;
    std::vector<std::string> boxes;
    int exitCode;
  } rows[] = {
      {"through the task: the window with ui.token's token", true, true, false, {"startViaTask"},
       {kUrlPrefix + "task-token"}, {}, 0},
      {"through the consent prompt: the window with this start's token", false, false, true,
       {"startViaTask", "runElevated EXE \"--data-dir=DATA\" --no-window"}, {kUrlPrefix + "mine"}, {}, 0},
      {"the task's instance never answers: the consent prompt after 120 tries", true, false, true,
       {"startViaTask", "runElevated EXE \"--data-dir=DATA\" --no-window"}, {kUrlPrefix + "mine"}, {}, 0},
      {"elevation refused", false, false, false, {"startViaTask", "runElevated EXE \"--data-dir=DATA\" --no-window"},
       {}, {std::string(kErrNeedAdmin)}, 1},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    started.reset();
    Recorder rec;
    rec.taskStarts = row.taskStarts;
    if (row.taskAnswers) rec.onTask = startInstance("task-token");
    if (!row.elevates) rec.elevated = fail("ShellExecute 5");
    rec.onElevated = startInstance("elevated-token");
    StartupEnv env = rec.env(clock_, port_);
    CommandLine cl;
    cl.token = "mine";
    clock_.slept = {};
    Started s = startClient(exe_, cl, env);
    EXPECT_FALSE(s.instance);
    EXPECT_EQ(s.exitCode, row.exitCode);
    if (row.taskStarts && !row.taskAnswers) {
      EXPECT_EQ(clock_.slept, 120 * 250ms);
    }
    for (std::string& c : row.calls) {
      if (auto at = c.find("EXE"); at != std::string::npos) c.replace(at, 3, exe_);
      if (auto at = c.find("DATA"); at != std::string::npos) c.replace(at, 4, layout::dataDirPath());
    }
    EXPECT_EQ(rec.calls, row.calls);
    // The token went to the elevated instance in this user's ui.token, not on the command line.
    if (row.calls.size() > 1) {
      EXPECT_EQ(rec.tokenAtElevation, "mine");
    }
    EXPECT_EQ(rec.windows, row.windows);
    EXPECT_EQ(rec.boxes, row.boxes);
  }
}

// The parameter line as the elevated copy's command line: blanks separate, a part in double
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

// Over-the-shoulder elevation: a standard user's start runs the elevated instance as the
// administrator whose password was typed, in the user's session. The instance keeps the user's
// settings and token in the user's data directory, and the user's later starts find it there.
class HandedDataDirTest : public StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    profile_ = layout::join(data_.path().string(), "kid");
    fs::create_directories(layout::fsPath(layout::join(profile_, layout::kLocalAppDataBelowProfile)));
    kidEnv_.emplace("LOCALAPPDATA", layout::join(profile_, layout::kLocalAppDataBelowProfile));
    kidData_ = layout::dataDir();
    adminLocal_ = layout::join(data_.path().string(), "admin-local");
  }
  void TearDown() override {
    served_.reset();
    StartupTest::TearDown();
  }
  // The accounts of an administrator's elevation in the kid's session.
  UserDirSource otherAccount() {
    return {[] { return Result<sys::Account>(sys::Account{kAdminId, "PC\\admin"}); },
            [] { return Result<sys::Account>(sys::Account{kKidId, "PC\\kid"}); },
            [this](std::string_view id) -> Result<std::string> {
              if (id == kKidId) return profile_;
              return fail("profile: none");
            }};
  }
  // Runs what the elevated copy runs, with the administrator's own environment and the
  // parameter line the starter gave it.
  void runElevatedCopy(const std::string& call, StartupEnv& env) {
    layout::ScopedEnv adminEnv("LOCALAPPDATA", adminLocal_);
    const std::string head = "runElevated " + exe_ + " ";
    ASSERT_TRUE(call.starts_with(head)) << call;
    std::vector<std::string> args = splitParams(std::string_view(call).substr(head.size()));
    served_.emplace(startClient(exe_, parseCommandLine(args), env));
  }

  std::string profile_, kidData_, adminLocal_;
  std::optional<layout::ScopedEnv> kidEnv_;
  std::optional<Started> served_;
};

TEST_F(HandedDataDirTest, AnotherAccountsElevationKeepsTheUsersDataAndToken) {
  Settings kidSettings;
  kidSettings.Region = "fra-1";
  save(kidSettings);  // the kid's own settings.json

  Recorder elevated;
  elevated.admin = true;
  StartupEnv eenv = elevated.env(clock_, port_);
  eenv.loadSettings = nullptr;  // the real store: whatever file the instance's data paths name
  std::vector<std::string> reopened;
  eenv.reopenLog = [&](const std::string& path) { reopened.push_back(path); };
  eenv.acceptDataDir = [this](std::string_view passed) { return acceptUserDataDir(passed, otherAccount()); };
  const std::string kidSettingsBefore = orvik::testing::readFile(layout::join(kidData_, "settings.json"));

  Recorder starter;  // the kid's start, not elevated
  starter.account = kKidId;
  starter.onElevated = [&] { runElevatedCopy(starter.calls.back(), eenv); };
  CommandLine cl;
  cl.token = "0123456789abcdef0123456789abcdef";
  StartupEnv senv = starter.env(clock_, port_);
  Started s = startClient(exe_, cl, senv);
  EXPECT_EQ(s.exitCode, 0);
  ASSERT_EQ(starter.calls.size(), 2u);
  EXPECT_EQ(starter.calls[1].find(cl.token), std::string::npos) << "the token is on the command line";

  ASSERT_TRUE(served_ && served_->instance) << (elevated.boxes.empty() ? "" : elevated.boxes[0]);
  ServingInstance& inst = *served_->instance;
  EXPECT_EQ(inst.token, cl.token);
  {
    EXPECT_EQ(inst.core->settings().Region, "fra-1");
  }
  // The instance's token, settings and log are in the kid's protected state folder; the kid's
  // earlier settings were copied there, and nothing of the instance's is in either profile.
  const std::string state = layout::stateDirOf(kKidId);
  EXPECT_EQ(readTokenFile(servedTokenFile(kKidId)).value_or(""), cl.token);
  EXPECT_TRUE(fs::exists(layout::fsPath(layout::join(state, "settings.json"))));
  EXPECT_FALSE(fs::exists(layout::fsPath(layout::join(layout::join(adminLocal_, layout::kDataDirName), "ui.token"))));
  EXPECT_EQ(reopened, std::vector<std::string>{layout::join(state, "app.log")});
  {
    Settings changed = inst.core->settings();
    changed.Region = "ams-2";
    save(changed);  // the instance's own store, as every change saves it
  }
  EXPECT_EQ(orvik::testing::readFile(layout::join(kidData_, "settings.json")), kidSettingsBefore)
      << "the old settings were written again";
  EXPECT_FALSE(fs::exists(layout::fsPath(layout::join(kidData_, "app.log"))));
  EXPECT_EQ(starter.windows, std::vector<std::string>{kUrlPrefix + cl.token});
  EXPECT_TRUE(elevated.windows.empty());

  // The kid's next start finds the instance and its token.
  Recorder later;
  later.account = kKidId;
  StartupEnv lenv = later.env(clock_, port_);
  Started again = startClient(exe_, CommandLine{}, lenv);
  EXPECT_FALSE(again.instance);
  EXPECT_EQ(later.windows, std::vector<std::string>{kUrlPrefix + cl.token});
  served_.reset();  // before the recorders its tasks call
}

// The uninstall an administrator's password elevated removes the user's data, not its own.
TEST_F(HandedDataDirTest, AnotherAccountsUninstallRemovesTheUsersData) {
  Recorder elevated;
  elevated.admin = true;
  StartupEnv eenv = elevated.env(clock_, port_);
  eenv.acceptDataDir = [&](std::string_view passed) { return acceptUserDataDir(passed, otherAccount()); };
  std::string removed;
  eenv.uninstall = [&](const std::string& exe) {
    removed = layout::dataDirPath();
    UninstallEnv u;
    u.confirm = [](std::string_view) { return true; };
    u.info = [](std::string_view) {};
    u.closeLog = [] {};
    u.exit = [](int) {};
    sys::RecordingRunner runner;
    UninstallEnv ue{runner, u.confirm, u.info, u.closeLog, u.exit, 1};
    uninstall(exe, ue);
  };
  Recorder starter;
  starter.onElevated = [&] { runElevatedCopy(starter.calls.back(), eenv); };
  CommandLine cl;
  cl.uninstall = true;
  StartupEnv senv = starter.env(clock_, port_);
  (void)startClient(exe_, cl, senv);
  EXPECT_EQ(removed, kidData_);
  EXPECT_FALSE(fs::exists(layout::fsPath(kidData_)));  // through the held folder above it
  EXPECT_TRUE(fs::exists(layout::fsPath(layout::join(profile_, layout::kLocalAppDataBelowProfile))));
}

// The same account elevated itself (an administrator's consent): nothing changes, its own data
// directory is the user's and the token comes from it.
TEST_F(HandedDataDirTest, TheSameAccountKeepsItsOwnDirectory) {
  Recorder elevated;
  elevated.admin = true;
  StartupEnv eenv = elevated.env(clock_, port_);
  std::vector<std::string> reopened;
  eenv.reopenLog = [&](const std::string& path) { reopened.push_back(path); };
  eenv.acceptDataDir = [this](std::string_view passed) {
    // The session's account is this process's own: the kid elevated their own start.
    UserDirSource src = otherAccount();
    src.process = [] { return Result<sys::Account>(sys::Account{kKidId, "PC\\kid"}); };
    return acceptUserDataDir(passed, src);
  };
  ASSERT_TRUE(writeTokenFile(layout::tokenFile(), "fedcba9876543210fedcba9876543210"));
  CommandLine cl = parseCommandLine(splitParams(elevatedParams(kidData_)));
  EXPECT_EQ(cl.dataDir, kidData_);
  EXPECT_TRUE(cl.noWindow);
  Started s = startClient(exe_, cl, eenv);
  ASSERT_TRUE(s.instance);
  EXPECT_EQ(s.instance->token, "fedcba9876543210fedcba9876543210");
  EXPECT_EQ(layout::handedDataDir(), "");  // an update's restart hands nothing on
  EXPECT_EQ(reopened, std::vector<std::string>{layout::join(layout::stateDirOf(kKidId), "app.log")});
  s.instance.reset();
}

// A directory that is not the session user's own, or a way in through a link, ends the start
// with the message; nothing is written to it.
TEST_F(HandedDataDirTest, ARefusedDirectoryEndsTheStart) {
  const std::string elsewhere = layout::join(data_.path().string(), "elsewhere");
  fs::create_directories(layout::fsPath(elsewhere));
  for (const std::string& passed : {elsewhere, layout::join(adminLocal_, layout::kDataDirName)}) {
    SCOPED_TRACE(passed);
    Recorder elevated;
    elevated.admin = true;
    StartupEnv eenv = elevated.env(clock_, port_);
    eenv.acceptDataDir = [this](std::string_view p) { return acceptUserDataDir(p, otherAccount()); };
    CommandLine cl;
    cl.dataDir = passed;
    Started s = startClient(exe_, cl, eenv);
    EXPECT_FALSE(s.instance);
    EXPECT_EQ(s.exitCode, 1);
    ASSERT_EQ(elevated.boxes.size(), 1u);
    EXPECT_EQ(elevated.boxes[0], std::string(kErrPrepare) + "data directory: not the session user's own");
    EXPECT_EQ(layout::handedDataDir(), "");
    EXPECT_TRUE(elevated.calls.empty()) << "the start went on";
    EXPECT_FALSE(fs::exists(layout::fsPath(layout::join(passed, "ui.token"))));
  }
}

TEST_F(StartupTest, DriverFilesThatCannotBePreparedEndTheStart) {
  rec_.admin = true;
  StartupEnv env = rec_.env(clock_, port_);
  env.prepareDriver = [](const std::string&) -> Result<std::string> {
    return fail("WinDivert64.sys: Access is denied.");
  };
  Started s = startClient(exe_, CommandLine{}, env);
  EXPECT_FALSE(s.instance);
  EXPECT_EQ(s.exitCode, 1);
  EXPECT_EQ(rec_.boxes, std::vector<std::string>{std::string(kErrPrepare) + "WinDivert64.sys: Access is denied."});
  EXPECT_EQ(storedToken(), "<none>");  // the token is written only after the driver files
  EXPECT_TRUE(rec_.windows.empty());
  EXPECT_FALSE(portAnswers(port_, 200ms));
}

TEST_F(StartupTest, ATakenPortEndsTheStart) {
  FakeInstance other(port_);  // a program that holds the port but did not answer the try
  ASSERT_TRUE(other.started);
  rec_.admin = true;
  StartupEnv env = rec_.env(clock_, port_);
  env.probe = [](milliseconds) { return false; };
  Started s = startClient(exe_, CommandLine{}, env);
  EXPECT_FALSE(s.instance);
  EXPECT_EQ(s.exitCode, 1);
  ASSERT_EQ(rec_.boxes.size(), 1u);
  const std::string prefix(kErrPortTaken);
  EXPECT_TRUE(rec_.boxes[0].starts_with(prefix) && rec_.boxes[0].size() > prefix.size()) << rec_.boxes[0];
  EXPECT_EQ(rec_.calls, std::vector<std::string>{"prepareDriver"});  // no update loop
  EXPECT_TRUE(rec_.windows.empty());
}

// The serving path: ui.token, the log line, the UI on the port, the update loop, and the
// configuration refresh and the connect 2 s later as the settings ask.
TEST_F(StartupTest, ServingInstance) {
  nlohmann::json scenario = {{"users", nlohmann::json::array({{{"key", "K1"}}})}};
  auto sim = panelsim::PanelSim::FromJSON(scenario.dump());
  ASSERT_TRUE(sim) << sim.error().text();
  ASSERT_TRUE((*sim)->Start());
  auto configRequests = [&] {
    size_t n = 0;
    for (const auto& r : (*sim)->requests()) n += r.path == kPathConfig;
    return n;
  };

  struct {
    const char* name;
    std::string key;
    bool autoConnect;
    bool noWindow;
    std::string token;  // of the command line
  } rows[] = {
      {"no key stored: no refresh, no connect", "", true, false, ""},
      {"a key: the refresh only", "K1", false, true, "given-token"},
      {"a key and auto-connect: the connect 2 s after start", "K1", true, false, "given-token"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    (*sim)->clearRequests();
    std::mutex logMu;
    std::vector<std::string> lines;
    log::setSink([&](std::string_view l) {
      std::lock_guard lk(logMu);
      lines.emplace_back(l);
    });
    ManualClock clock;
    Recorder rec;
    rec.admin = true;
    StartupEnv env = rec.env(clock, port_);
    std::mutex loopMu;  // guards loopExe, loopToken
    std::string loopToken, loopExe;
    env.updateLoop = [&](Core&, const std::string& exe, const std::string& token, std::stop_token) {
      std::lock_guard lk(loopMu);
      loopExe = exe;
      loopToken = token;
    };
    env.loadSettings = [&] {
      Settings s;
      s.Panel = (*sim)->baseURL();
      s.Key = row.key;
      s.AutoConnect = row.autoConnect;
      return s;
    };
    CommandLine cl;
    cl.noWindow = row.noWindow;
    cl.token = row.token;
    Started s = startClient(exe_, cl, env);
    ASSERT_TRUE(s.instance);
    ServingInstance& inst = *s.instance;
    const std::string token = inst.token;
    if (row.token.empty()) {
      EXPECT_EQ(token.size(), 32u);
    } else {
      EXPECT_EQ(token, row.token);
    }
    EXPECT_EQ(storedToken(), token);
    EXPECT_EQ(inst.core->exeDir(), "driver-dir");
    {
      std::lock_guard lk(logMu);
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines[0].ends_with("Orvik Lane app 1.6.0 started\n")) << lines[0];
    }
    EXPECT_EQ(rec.windows, row.noWindow ? std::vector<std::string>{} : std::vector<std::string>{kUrlPrefix + token});

    // The UI answers on the port with this token.
    sys::HttpClient http(5s);
    sys::HttpClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/state";
    req.headers = {{"X-OL", token}};
    auto resp = http.Do(req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_NE(resp->body.find("\"version\":\"1.6.0\""), std::string::npos) << resp->body;

    EXPECT_TRUE(eventually([&] {
      std::lock_guard lk(loopMu);
      return !loopExe.empty();
    }));
    {
      std::lock_guard lk(loopMu);
      EXPECT_EQ(loopExe, exe_);
      EXPECT_EQ(loopToken, token);
    }

    if (row.key.empty()) {
      EXPECT_FALSE(inst.refresh.joinable());
      EXPECT_FALSE(inst.autoConnect.joinable());
    } else {
      EXPECT_TRUE(eventually([&] { return configRequests() == 1; }));
      EXPECT_EQ(inst.autoConnect.joinable(), row.autoConnect);
      if (row.autoConnect) {
        ASSERT_TRUE(clock.waitForSleepers(1));
        EXPECT_EQ(configRequests(), 1u);  // no connect before the 2 s
        clock.advance(kAutoConnectDelay);
        // The connect refreshes the configuration again, then fails for want of a game.
        EXPECT_TRUE(eventually([&] {
          return inst.core->State()["error"] == kErrNoGame;
        }));
        EXPECT_EQ(configRequests(), 2u);
      }
    }
    s.instance.reset();
    log::setSink(nullptr);
    EXPECT_FALSE(portAnswers(port_, 200ms));
  }
}

#ifndef _WIN32
// Two real client processes: the first serves 127.0.0.1:51888, a second start finds it and ends at
// once, and the quit route ends the first.
class ClientProcess {
 public:
  // With `errFile`, its standard error goes there.
  ClientProcess(const std::string& exe, std::vector<std::string> args, const std::string& errFile = "") {
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!errFile.empty()) posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ok_ = ::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ClientProcess() {
    if (ok_ && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  // Ended within 10 s of real time; its exit status, else nullopt.
  std::optional<int> waitEnd() {
    for (int i = 0; i < 1000 && !ended_; i++) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        ended_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return ended_ ? std::optional<int>(status_) : std::nullopt;
  }

 private:
  pid_t pid_ = 0;
  bool ok_ = false;
  bool ended_ = false;
  int status_ = -1;
};

// The built client installed where the start looks for it: <ProgramFiles>\Orvik Lane\OrvikLane.exe
// under the test's own ProgramFiles.
std::string installClient(const fs::path& programFiles) {
  std::string built = layout::join(layout::dirName(sys::selfPath()), "OrvikLane");
  if (!fs::exists(built)) return "";
  layout::setEnv("ProgramFiles", programFiles.string());
  fs::create_directories(layout::fsPath(layout::installDir()));
  fs::copy_file(built, layout::fsPath(layout::programFile()), fs::copy_options::overwrite_existing);
  return layout::programFile();
}

TEST(StartupProcessTest, SecondStartEndsAndQuitEndsTheInstance) {
  if (!sys::isAdmin()) GTEST_SKIP() << "needs root: the client serves only when elevated";
  if (portAnswers(layout::kUiPort, 300ms)) GTEST_SKIP() << "127.0.0.1:51888 is taken";

  app::testing::TempDataDir data;  // LOCALAPPDATA
  fs::path pd = data.path() / "ProgramData", bin = data.path() / "bin";
  fs::create_directories(bin);
  fs::create_directories(pd);
  layout::ScopedEnv programData("ProgramData", pd.string());
  layout::ScopedEnv programFiles("ProgramFiles", "");
  layout::ScopedEnv path("PATH", bin.string());  // no browser for the window of the second start
  // The second start hands the window only to the installed program's listener.
  const std::string exe = installClient(data.path() / "ProgramFiles");
  if (exe.empty()) GTEST_SKIP() << "the client program is not built beside the tests";

  ClientProcess first(exe, {"--no-window"});
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(eventually([] { return portAnswers(layout::kUiPort, 200ms); })) << "the client never served";
  auto token = readTokenFile(servedTokenFile(sys::processAccount()->id));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 32u);

  ClientProcess second(exe, {"--no-window"});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.waitEnd(), 0);
  EXPECT_EQ(readTokenFile(servedTokenFile(sys::processAccount()->id)).value_or(""), *token);  // the second one wrote nothing

  sys::HttpClient http(5s);
  sys::HttpClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:51888/api/quit";
  req.headers = {{"X-OL", *token}};
  auto resp = http.Do(req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(first.waitEnd().has_value()) << "the client did not end after quit";

  std::ifstream logFile(layout::fsPath(layout::join(layout::stateDirOf(sys::processAccount()->id), "app.log")));
  std::string log((std::istreambuf_iterator<char>(logFile)), {});
  EXPECT_NE(log.find("Orvik Lane app 1.6.0 started"), std::string::npos) << log;
}

// Another program holds 127.0.0.1:51888 (here this test program): a second start of the client
// hands it nothing (no window address, so no token) and says whose the port is. Before, it read
// ui.token and opened the window at the squatter's address.
TEST(StartupProcessTest, ASquatterOnThePortGetsNothing) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor squatter(io);
  boost::system::error_code ec;
  squatter.open(boost::asio::ip::tcp::v4(), ec);
  squatter.bind({boost::asio::ip::make_address("127.0.0.1"), layout::kUiPort}, ec);
  if (!ec) squatter.listen(16, ec);
  if (ec) GTEST_SKIP() << "127.0.0.1:51888 is taken";
  // The squatter is this test program alone.
  auto listeners = sys::tcpListeners(layout::kUiPort);
  ASSERT_TRUE(listeners) << listeners.error().text();
  if (*listeners != std::vector<uint32_t>{static_cast<uint32_t>(::getpid())}) GTEST_SKIP() << "another program listens on 51888 too";

  app::testing::TempDataDir data;  // LOCALAPPDATA
  fs::path bin = data.path() / "bin";
  fs::create_directories(bin);
  layout::ScopedEnv programData("ProgramData", (data.path() / "ProgramData").string());
  layout::ScopedEnv programFiles("ProgramFiles", "");
  layout::ScopedEnv path("PATH", bin.string());
  // A stand-in browser that leaves a mark, as the unelevated window would; as root, the address
  // would be printed instead (no invoking user).
  std::ofstream(bin / "chromium") << "#!/bin/sh\necho \"$@\" > '" << (data.path() / "window").string() << "'\n";
  fs::permissions(bin / "chromium", fs::perms::owner_all);
  layout::ScopedEnv sudo("SUDO_UID", "");
  layout::ScopedEnv pkexec("PKEXEC_UID", "");
  const std::string exe = installClient(data.path() / "ProgramFiles");
  if (exe.empty()) GTEST_SKIP() << "the client program is not built beside the tests";
  ASSERT_TRUE(writeTokenFile(layout::tokenFile(), "0123456789abcdef0123456789abcdef"));

  const std::string err = (data.path() / "stderr").string();
  ClientProcess second(exe, {}, err);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.waitEnd(), 0);
  std::this_thread::sleep_for(200ms);  // a started browser's mark would be there by now
  EXPECT_FALSE(fs::exists(data.path() / "window")) << "the window was opened at the squatter's address";
  std::ifstream errFile(err);
  std::string printed((std::istreambuf_iterator<char>(errFile)), {});
  EXPECT_EQ(printed.find("?t="), std::string::npos) << printed;
  EXPECT_NE(printed.find(std::string(kErrPortNotOurs)), std::string::npos) << printed;
}

// The whole client against a panel that offers 1.7.0 signed by a key other than the release key:
// refused at the first check, nothing downloaded, the program file as it was. The client runs from
// a copy, so that a faulty swap could never touch the build's own program.
TEST(StartupProcessTest, AnUpdateNotSignedByTheReleaseKeyIsRefused) {
  if (!sys::isAdmin()) GTEST_SKIP() << "needs root: the client serves only when elevated";
  std::string built = layout::join(layout::dirName(sys::selfPath()), "OrvikLane");
  if (!fs::exists(built)) GTEST_SKIP() << "the client program is not built beside the tests";
  if (portAnswers(layout::kUiPort, 300ms)) GTEST_SKIP() << "127.0.0.1:51888 is taken";

  app::testing::TempDataDir data;  // LOCALAPPDATA
  fs::path pd = data.path() / "ProgramData", bin = data.path() / "bin";
  fs::create_directories(bin);
  fs::create_directories(pd);
  layout::ScopedEnv programData("ProgramData", pd.string());
  layout::ScopedEnv path("PATH", bin.string());
  const fs::path exe = bin / "OrvikLane";
  fs::copy_file(built, exe);
  auto bytesOf = [](const fs::path& p) {  // the sanitised client is large: one read
    std::string b(fs::file_size(p), '\0');
    std::ifstream(p, std::ios::binary).read(b.data(), std::streamsize(b.size()));
    return b;
  };
  const std::string before = bytesOf(exe);

  const std::string program = "MZ not the release";
  auto other = wg::ed25519Generate();
  ASSERT_TRUE(other);
  nlohmann::json sc = {
      {"users", nlohmann::json::array({{{"key", "K1"}}})},
      {"version", {{"latest_app_version", "1.7.0"}, {"app_download_url", "/dl/OrvikLane.exe"}, {"app_sha256", "auto"},
                   {"app_signature", *signRelease(*other, "1.7.0", sha256Hex(program), "OrvikLane.exe")}}},
      {"files", {{"/dl/OrvikLane.exe", {{"text", program}}}}}};
  auto sim = panelsim::PanelSim::FromJSON(sc.dump());
  ASSERT_TRUE(sim) << sim.error().text();
  ASSERT_TRUE((*sim)->Start());
  Settings s;
  s.Panel = (*sim)->baseURL();
  s.Key = "K1";
  ASSERT_TRUE(prepareStateDir(sys::processAccount()->id));  // the settings of the instance's account
  save(s);
  layout::setStateDir("");

  ClientProcess client(exe.string(), {"--no-window"});
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(eventually([] { return portAnswers(layout::kUiPort, 200ms); })) << "the client never served";
  auto logText = [] {
    std::ifstream f(layout::fsPath(layout::join(layout::stateDirOf(sys::processAccount()->id), "app.log")));
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  // The first check comes 20 s after start.
  bool refused = false;
  for (int i = 0; i < 600 && !refused; i++) {
    refused = logText().find("update 1.7.0 refused: not signed by the release key") != std::string::npos;
    if (!refused) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(refused) << logText();
  for (const auto& r : (*sim)->requests()) EXPECT_NE(r.path, "/dl/OrvikLane.exe") << "downloaded";
  EXPECT_TRUE(bytesOf(exe) == before) << "the program file changed";
  EXPECT_FALSE(fs::exists(exe.string() + ".new"));
  EXPECT_FALSE(fs::exists(exe.string() + ".old"));

  auto token = readTokenFile(servedTokenFile(sys::processAccount()->id));
  ASSERT_TRUE(token);
  sys::HttpClient http(5s);
  sys::HttpClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:51888/api/quit";
  req.headers = {{"X-OL", *token}};
  auto resp = http.Do(req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_TRUE(client.waitEnd().has_value()) << "the client did not end after quit";
}
#else
TEST(StartupProcessTest, SecondStartEndsAndQuitEndsTheInstance) {
  GTEST_SKIP() << "Linux only: a Windows client without carried WinDivert files ends at start with a message box";
}
TEST(StartupProcessTest, AnUpdateNotSignedByTheReleaseKeyIsRefused) {
  GTEST_SKIP() << "Linux only here: the Windows client's refusal runs under Wine in e2e/wine";
}
#endif

}  // namespace
}  // namespace orvik::app
