// The client's start: the four roles with the system's calls recorded, real sockets on a test
// port, the serving instance's tasks against the panel simulator, and (Linux, root) two real
// client processes on the UI port.
#include "app/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/core.h"
#include "app/instance.h"
#include "layout/scoped_env.h"
#include "layout/fs_path.h"
#include "app/panel.h"
#include "app/release/release_signature.h"
#include "app/settings.h"
#include "app/testing/core_world.h"
#include "app/ui_token.h"
#include "base/log.h"
#include "sys/http_client.h"
#include "sys/http_server.h"
#include "sys/self.h"
#include "tools/panel-sim/panel_sim.h"

#ifndef _WIN32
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

  StartupEnv env(Clock& clock, uint16_t port) {
    StartupEnv e{clock, port};
    e.isAdmin = [this] { return admin; };
    e.runElevated = [this](std::string_view program, std::string_view params) {
      calls.push_back("runElevated " + std::string(program) + " " + std::string(params));
      if (elevated && onElevated) onElevated();
      return elevated;
    };
    e.startViaTask = [this] {
      calls.push_back("startViaTask");
      if (taskStarts && onTask) onTask();
      return taskStarts;
    };
    e.openWindow = [this](std::string_view url) { windows.emplace_back(url); };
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
  }
  std::string storedToken() { return readTokenFile(layout::tokenFile()).value_or("<none>"); }

  app::testing::TempDataDir data_;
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
    EXPECT_EQ(rec.calls, std::vector<std::string>{admin ? "uninstall " + exe_ : "runElevated " + exe_ + " --uninstall"});
    EXPECT_TRUE(rec.windows.empty());
  }
}

TEST_F(StartupTest, SecondStartOnlyOpensTheRunningInstancesWindow) {
  FakeInstance running(port_);
  ASSERT_TRUE(running.started);
  ASSERT_TRUE(writeTokenFile(layout::tokenFile(), "stored-token"));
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
    EXPECT_EQ(storedToken(), "stored-token");
  }

  // An unreadable ui.token: nothing is opened and the start still ends.
  fs::remove(layout::fsPath(layout::tokenFile()));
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
  ASSERT_TRUE(writeTokenFile(layout::tokenFile(), "old-token"));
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
      ASSERT_TRUE(writeTokenFile(layout::tokenFile(), token));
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
       {"startViaTask", "runElevated EXE --token=mine --no-window"}, {kUrlPrefix + "mine"}, {}, 0},
      {"the task's instance never answers: the consent prompt after 120 tries", true, false, true,
       {"startViaTask", "runElevated EXE --token=mine --no-window"}, {kUrlPrefix + "mine"}, {}, 0},
      {"elevation refused", false, false, false, {"startViaTask", "runElevated EXE --token=mine --no-window"}, {},
       {std::string(kErrNeedAdmin)}, 1},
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
    if (row.taskStarts && !row.taskAnswers) EXPECT_EQ(clock_.slept, 120 * 250ms);
    for (std::string& c : row.calls) {
      if (auto at = c.find("EXE"); at != std::string::npos) c.replace(at, 3, exe_);
    }
    EXPECT_EQ(rec.calls, row.calls);
    EXPECT_EQ(rec.windows, row.windows);
    EXPECT_EQ(rec.boxes, row.boxes);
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
    EXPECT_EQ(inst.core->exeDir, "driver-dir");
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
          std::lock_guard lk(inst.core->mu);
          return inst.core->lastErr == kErrNoGame;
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
  ClientProcess(const std::string& exe, std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ok_ = ::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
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

TEST(StartupProcessTest, SecondStartEndsAndQuitEndsTheInstance) {
  if (!sys::isAdmin()) GTEST_SKIP() << "needs root: the client serves only when elevated";
  std::string exe = layout::join(layout::dirName(sys::selfPath()), "OrvikLane");
  if (!fs::exists(exe)) GTEST_SKIP() << "the client program is not built beside the tests";
  if (portAnswers(layout::kUiPort, 300ms)) GTEST_SKIP() << "127.0.0.1:51888 is taken";

  app::testing::TempDataDir data;  // LOCALAPPDATA
  fs::path pd = data.path() / "ProgramData", bin = data.path() / "bin";
  fs::create_directories(bin);
  layout::ScopedEnv programData("ProgramData", pd.string());
  layout::ScopedEnv path("PATH", bin.string());  // no browser for the window of the second start

  ClientProcess first(exe, {"--no-window"});
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(eventually([] { return portAnswers(layout::kUiPort, 200ms); })) << "the client never served";
  auto token = readTokenFile(layout::tokenFile());
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 32u);

  ClientProcess second(exe, {"--no-window"});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.waitEnd(), 0);
  EXPECT_EQ(readTokenFile(layout::tokenFile()).value_or(""), *token);  // the second one wrote nothing

  sys::HttpClient http(5s);
  sys::HttpClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:51888/api/quit";
  req.headers = {{"X-OL", *token}};
  auto resp = http.Do(req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(first.waitEnd().has_value()) << "the client did not end after quit";

  std::ifstream logFile(layout::fsPath(layout::logFile()));
  std::string log((std::istreambuf_iterator<char>(logFile)), {});
  EXPECT_NE(log.find("Orvik Lane app 1.6.0 started"), std::string::npos) << log;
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
  save(s);

  ClientProcess client(exe.string(), {"--no-window"});
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(eventually([] { return portAnswers(layout::kUiPort, 200ms); })) << "the client never served";
  auto logText = [] {
    std::ifstream f(layout::fsPath(layout::logFile()));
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

  auto token = readTokenFile(layout::tokenFile());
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
