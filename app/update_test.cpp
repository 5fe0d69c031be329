// Self-update against the panel simulator over loopback: the loop's schedule on a clock that
// records what it was asked to wait, the checks before a download, the swap of a temporary
// program file and the restart through a recording command runner.
#include "app/update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>

#include "app/core.h"
#include "app/testing/core_access.h"
#include "app/extract_windivert.h"
#include "layout/fs_path.h"
#include "layout/layout.h"
#include "app/panel.h"
#include "app/release/release_signature.h"
#include "app/startup.h"
#include "app/testing/core_world.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/text.h"
#include "sys/command_recorder.h"
#include "tools/panel-sim/panel_sim.h"

namespace orvik::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kOldProgram = "MZ old program";
constexpr const char* kNewProgram = "MZ new program 1.7.0";
constexpr const char* kDownloadPath = "/dl/OrvikLane.exe";
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

std::string digestOf(std::string_view bytes) {
  return toHex(sha256(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
}

// The tree's test release key, which the test builds trust.
std::string testKeyFile() {
#ifdef _WIN32
  return std::string("Z:") + ORVIK_RELEASE_TESTDATA + "/test-release.key";  // Wine maps / to Z:
#else
  return std::string(ORVIK_RELEASE_TESTDATA) + "/test-release.key";
#endif
}
wg::Key testKey() {
  std::ifstream f(layout::fsPath(testKeyFile()), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  auto k = parseReleasePrivateKey(text);
  EXPECT_TRUE(k) << "cannot read " << testKeyFile();
  return k ? *k : wg::Key();
}

// A ManualClock that also records every sleep asked of it, so a test reads the loop's schedule
// exactly and moves time only while the loop waits.
class ScheduleClock final : public Clock {
 public:
  Mono now() override { return inner_.now(); }
  Wall wallNow() override { return inner_.wallNow(); }
  bool sleepFor(Duration d, std::stop_token st = {}) override {
    {
      std::lock_guard lk(mu_);
      asked_.push_back(d);
    }
    asked_cv_.notify_all();
    return inner_.sleepFor(d, st);
  }
  std::unique_ptr<Ticker> ticker(Duration period) override { return inner_.ticker(period); }

  // The n-th sleep (from 1) once it was asked for and blocks; nullopt when none came in 10 s.
  std::optional<Duration> sleep(size_t n) {
    std::unique_lock lk(mu_);
    if (!asked_cv_.wait_for(lk, 10s, [&] { return asked_.size() >= n; })) return std::nullopt;
    Duration d = asked_[n - 1];
    lk.unlock();
    if (!inner_.waitForSleepers(1)) return std::nullopt;
    return d;
  }
  void advance(Duration d) { inner_.advance(d); }

 private:
  ManualClock inner_;
  std::mutex mu_;  // guards asked_
  std::condition_variable asked_cv_;
  std::vector<Duration> asked_;
};

// What the exit hook throws: a successful update has nothing to return to.
struct Exited {
  int code;
};

// One update world: a temporary program file, the simulator, a Core on the schedule clock, a
// recording runner and the log lines.
class World {
 public:
  World() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("orvik-update-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    // The installed program in the Program Files folder below the test's own folder.
    machine_.emplace(layout::utf8Path(dir_));
    fs::create_directories(layout::fsPath(layout::installDir()));
    exe_ = layout::programFile();
    writeText(exe_, kOldProgram);
    log::setSink([this](std::string_view line) {
      std::lock_guard lk(logMu_);
      log_.emplace_back(line);
      if (onLog_) onLog_(line);
    });
    env_.exit = [](int code) { throw Exited{code}; };
  }
  ~World() {
    stopLoop();
    log::setSink(nullptr);
    core_.reset();
    sim_.reset();
    machine_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static void writeText(const std::string& path, std::string_view text) {
    std::ofstream(layout::fsPath(path), std::ios::binary) << text;
  }
  static std::optional<std::string> readText(const std::string& path) {
    std::ifstream in(layout::fsPath(path), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The simulator with user K1, the new program under kDownloadPath, the test release key (it signs
  // what it serves unless told otherwise) and, unless null, a version record; then a Core on the
  // schedule clock against it.
  void start(json version, std::string fileText = kNewProgram, std::string key = "K1", bool signing = true) {
    json sc = {{"users", json::array({{{"key", "K1"}}})},
               {"files", {{kDownloadPath, {{"text", fileText}}}}}};
    if (!version.is_null()) sc["version"] = version;
    if (signing) sc["release_key"] = testKeyFile();
    auto sim = panelsim::PanelSim::FromJSON(sc.dump());
    ASSERT_TRUE(sim) << sim.error().text();
    sim_ = std::move(*sim);
    ASSERT_TRUE(sim_->Start());
    Settings s;
    s.Panel = sim_->baseURL() + "/";
    s.Key = key;
    core_ = std::make_unique<Core>(s, "", clock_);
  }


  void startLoop() {
    loop_ = std::thread([this] {
      try {
        updateLoop(*core_, exe_, kToken, stop_.get_token(), env_);
      } catch (const Exited& e) {
        exitCode_ = e.code;
      }
      std::lock_guard lk(endMu_);
      ended_ = true;
      endCv_.notify_all();
    });
  }
  void stopLoop() {
    if (!loop_.joinable()) return;
    stop_.request_stop();
    loop_.join();
  }
  // The loop ended by itself (through the exit hook) within 10 s.
  bool loopEnded() {
    std::unique_lock lk(endMu_);
    return endCv_.wait_for(lk, 10s, [&] { return ended_; });
  }
  // Waits for the n-th sleep, expects its length, and lets it pass.
  void passSleep(size_t n, Clock::Duration want) {
    auto d = clock_.sleep(n);
    ASSERT_TRUE(d) << "sleep " << n << " never came";
    EXPECT_EQ(*d, want) << "sleep " << n;
    clock_.advance(*d);
  }

  size_t requestsTo(std::string_view path) {
    size_t n = 0;
    for (const auto& r : sim_->requests()) n += r.path == path;
    return n;
  }
  bool logged(std::string_view text) {
    std::lock_guard lk(logMu_);
    for (const auto& l : log_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string updating() {
    return core_->State()["updating"].get<std::string>();
  }
  void setState(connState s) {
    std::lock_guard lk(CoreTestAccess::mu(*core_));
    CoreTestAccess::conn(*core_) = s;
  }

 private:
  app::testing::TempDataDir data_;
 public:
  fs::path dir_;
  std::optional<layout::ScopedMachineRoot> machine_;
  std::string exe_;
  ScheduleClock clock_;
  std::unique_ptr<panelsim::PanelSim> sim_;
  std::unique_ptr<Core> core_;
  // The runner's answer to a command; empty: success.
  std::function<sys::RunResult(const sys::Command&)> answer_;
  sys::RecordingRunner rec_{[this](const sys::Command& c) {
    if (answer_) return answer_(c);
    sys::RunResult r;
    r.exitCode = c.wait ? 0 : -1;
    return r;
  }};
  UpdateEnv env_{rec_};

  std::mutex logMu_;  // guards log_, onLog_
  std::vector<std::string> log_;
  std::function<void(std::string_view)> onLog_;

  std::stop_source stop_;
  std::thread loop_;
  std::atomic<int> exitCode_{-1};
  std::mutex endMu_;  // guards ended_
  std::condition_variable endCv_;
  bool ended_ = false;
};

json release(std::string version, std::string digest = "auto", std::string url = kDownloadPath) {
  return {{"latest_app_version", version}, {"app_download_url", url}, {"app_sha256", digest}};
}

const std::string kKey(layout::kUninstallKey);

TEST(UpdateLoopTest, NoDownloadWithoutAnUpdate) {
  std::string d64(64, 'a');
  struct {
    const char* name;
    json version;  // null: /api/app/version answers 404
    std::string key;
  } rows[] = {
      {"the running version", release("1.6.0"), "K1"},
      {"an older version", release("1.5.12"), "K1"},
      {"a digest of 63 characters", release("1.7.0", d64.substr(1)), "K1"},
      {"a digest of 65 characters", release("1.7.0", d64 + "a"), "K1"},
      {"an empty download address", release("1.7.0", d64, ""), "K1"},
      {"no version route and no access key", nullptr, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.start(row.version, kNewProgram, row.key);
    w.startLoop();
    w.passSleep(1, 20s);
    w.passSleep(2, 30min);  // after a normal check
    auto third = w.clock_.sleep(3);
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, 30min);
    w.stopLoop();
    EXPECT_EQ(w.requestsTo(kPathVersion), 2u);
    EXPECT_EQ(w.requestsTo(kPathConfig), 0u);  // with no key nothing is asked of it either
    EXPECT_EQ(w.requestsTo(kDownloadPath), 0u);
    EXPECT_EQ(w.updating(), "");
    EXPECT_EQ(w.readText(w.exe_).value_or("<missing>"), kOldProgram);
    EXPECT_TRUE(w.rec_.commands().empty());
  }
}


// The restart the update ends with: the program path with the token, hidden and without waiting.
// An instance that keeps a handed-over user's data hands the directory on.
void expectRestart(const sys::Command& c, const std::string& exe, const std::string& handed = "") {
  EXPECT_EQ(c.program, exe);
  std::vector<std::string> want{std::string("--token=") + kToken, "--no-window", "--wait-port"};
  if (!handed.empty()) want.push_back("--data-dir=" + handed);
  EXPECT_EQ(c.args, want);
  EXPECT_FALSE(c.wait);
}

TEST(UpdateLoopTest, WaitsWhileConnectedThenInstallsAfterTheDisconnect) {
  World w;
  w.start(release("1.7.0"));
  w.setState(connState::connected);
  w.startLoop();
  w.passSleep(1, 20s);
  w.passSleep(2, 2min);
  EXPECT_EQ(w.core_->State()["update_pending"], "1.7.0");
  auto third = w.clock_.sleep(3);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, 2min);
  EXPECT_EQ(w.requestsTo(kDownloadPath), 0u);
  w.setState(connState::idle);  // the disconnect, while the loop waits
  w.clock_.advance(*third);
  w.passSleep(4, 2s);  // after the swap, before the restart
  ASSERT_TRUE(w.loopEnded());
  EXPECT_EQ(w.exitCode_, 0);
  EXPECT_EQ(w.requestsTo(kPathVersion), 3u);
  EXPECT_EQ(w.requestsTo(kDownloadPath), 1u);

  EXPECT_EQ(w.readText(w.exe_).value_or("<missing>"), kNewProgram);
  EXPECT_EQ(w.readText(w.exe_ + ".old").value_or("<missing>"), kOldProgram);
  EXPECT_FALSE(fs::exists(layout::fsPath(w.exe_ + ".new")));
  EXPECT_TRUE(w.logged("updated to 1.7.0, restarting"));
  auto cmds = w.rec_.commands();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(sys::windowsCommandLine(cmds[0]), "reg query " + kKey);
  EXPECT_EQ(sys::windowsCommandLine(cmds[1]), "reg add " + kKey + " /v DisplayVersion /t REG_SZ /d 1.7.0 /f");
  EXPECT_TRUE(cmds[0].noConsole && cmds[0].wait);
  expectRestart(cmds[2], w.exe_);
}

TEST(UpdateLoopTest, InstallsFromIdle) {
  struct {
    const char* name;
    bool capitals;    // the offered digest in capital letters
    bool installed;   // `reg query` finds the uninstall entry
    bool handed;      // the instance keeps a data directory a standard user's start handed over
  } rows[] = {
      {"a digest in capitals is accepted", true, true, false},
      {"without the uninstall entry the registry is left alone", false, false, false},
      {"a handed-over data directory goes on to the new program", false, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    const std::string handed = row.handed ? layout::dataDirPath() : "";
    layout::setHandedDataDir(handed);
    std::string digest = digestOf(kNewProgram);
    if (row.capitals) {
      for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (!row.installed) {
      w.answer_ = [](const sys::Command& c) {
        if (c.program == "reg") return sys::failedRun(1);
        return sys::RunResult{};
      };
    }
    w.start(release("1.7.0", digest));
    w.startLoop();
    w.passSleep(1, 20s);
    w.passSleep(2, 2s);
    ASSERT_TRUE(w.loopEnded());
    EXPECT_EQ(w.exitCode_, 0);
    EXPECT_EQ(w.readText(w.exe_).value_or("<missing>"), kNewProgram);
    auto cmds = w.rec_.commands();
    ASSERT_EQ(cmds.size(), row.installed ? 3u : 2u);
    EXPECT_EQ(sys::windowsCommandLine(cmds[0]), "reg query " + kKey);
    expectRestart(cmds.back(), w.exe_, handed);
    layout::setHandedDataDir("");
  }
}

// Every failed installation is one log line, "updating" back to "", the program file as it was,
// nothing run, and the next check 30 min later.
TEST(UpdateLoopTest, FailedInstallations) {
  struct {
    const char* name;
    json version;
    std::string file;
    bool failNewRename;  // renaming the new file over the program file fails
    std::string logLine;
  } rows[] = {
      {"a download of status 404", release("1.7.0", std::string(64, 'a'), "/dl/missing.exe"), kNewProgram, false,
       "update: download status 404"},
      {"bytes beginning PK, digest matching", release("1.7.0", digestOf("PK\x03\x04 zip")), "PK\x03\x04 zip", false,
       "update: not a Windows program"},
      {"a digest of other bytes", release("1.7.0", digestOf("MZ other")), kNewProgram, false,
       "update: checksum mismatch"},
      {"renaming the new file fails", release("1.7.0"), kNewProgram, true, "update: rename refused"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.start(row.version, row.file);
    std::string seenUpdating;
    w.onLog_ = [&](std::string_view line) {
      if (line.find("update: ") == std::string_view::npos) return;
      seenUpdating = w.core_->State()["updating"].get<std::string>();
    };
    if (row.failNewRename) {
      w.env_.rename = [&](const std::string& from, const std::string& to) -> Result<> {
        if (from == w.exe_ + ".new") return fail("rename refused");
        std::error_code ec;
        fs::rename(layout::fsPath(from), layout::fsPath(to), ec);
        if (ec) return fail(ec.message());
        return {};
      };
    }
    w.startLoop();
    w.passSleep(1, 20s);
    auto next = w.clock_.sleep(2);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, 30min);
    EXPECT_TRUE(w.logged(row.logLine));
    EXPECT_EQ(seenUpdating, "1.7.0");  // set while it ran
    EXPECT_EQ(w.updating(), "");
    EXPECT_EQ(w.requestsTo(std::string(row.version["app_download_url"])), 1u);
    EXPECT_EQ(w.readText(w.exe_).value_or("<missing>"), kOldProgram);  // back under its name
    EXPECT_FALSE(fs::exists(layout::fsPath(w.exe_ + ".old")));
    EXPECT_TRUE(w.rec_.commands().empty());
    EXPECT_FALSE(w.logged("updated to"));
  }
}

Release signedRelease(const World& w, const char* version = "1.7.0", std::string_view file = kNewProgram) {
  Release r{version, w.sim_->baseURL() + kDownloadPath, digestOf(file), ""};
  r.Signature = *signRelease(testKey(), r.Version, r.SHA256, releaseFileName(r.DownloadURL));
  return r;
}

TEST(SelfUpdateTest, AConnectDuringTheDownloadRefusesTheSwap) {
  World w;
  w.start(release("1.7.0"));
  w.setState(connState::connecting);
  Error err = selfUpdate(*w.core_, w.exe_, kToken, signedRelease(w), w.env_);
  EXPECT_EQ(err, ErrConnectedUpdateLater);
  EXPECT_EQ(w.requestsTo(kDownloadPath), 1u);
  EXPECT_EQ(w.updating(), "1.7.0");  // the loop clears it
  EXPECT_EQ(w.readText(w.exe_).value_or("<missing>"), kOldProgram);
  EXPECT_FALSE(fs::exists(layout::fsPath(w.exe_ + ".new")));
}

TEST(LatestReleaseTest, FromTheVersionRouteElseTheConfiguration) {
  std::string d64(64, 'b');
  struct {
    const char* name;
    json version;
    std::optional<int> versionStatus;  // a fault of /api/app/version
    std::string key;
    std::string want;  // the version, or "" for nothing
    size_t configRequests;
  } rows[] = {
      {"the version route", release("1.7.0", d64), std::nullopt, "K1", "1.7.0", 0},
      {"the route answers 404: the configuration's fields", release("1.8.0", d64), 404, "K1", "1.8.0", 1},
      {"the route answers 500: the configuration's fields", release("1.8.0", d64), 500, "K1", "1.8.0", 1},
      {"no route and no key: nothing", nullptr, std::nullopt, "", "", 0},
      {"no route and a key the panel refuses: nothing", nullptr, std::nullopt, "K2", "", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.start(row.version, kNewProgram, row.key);
    if (row.versionStatus) {
      panelsim::Fault f;
      f.status = *row.versionStatus;
      w.sim_->setFault(std::string(kPathVersion), f);
    }
    Release r = latestRelease(*w.core_);
    EXPECT_EQ(r.Version, row.want);
    if (row.want.empty()) {
      EXPECT_EQ(r.DownloadURL, "");
      EXPECT_EQ(r.SHA256, "");
    } else {
      EXPECT_EQ(r.DownloadURL, w.sim_->baseURL() + kDownloadPath);
      EXPECT_EQ(r.SHA256, d64);
      EXPECT_TRUE(checkRelease(r, builtInReleaseKey())) << "the signature comes along from either source";
    }
    EXPECT_EQ(w.requestsTo(kPathVersion), 1u);
    EXPECT_EQ(w.requestsTo(kPathConfig), row.configRequests);
    for (const auto& q : w.sim_->requests()) {
      if (q.path == kPathVersion) EXPECT_EQ(q.authorization, "");  // the key only goes with the configuration
      if (q.path == kPathConfig) EXPECT_EQ(q.authorization, "Bearer " + row.key);
    }
  }
}


// A release the release key did not sign: one log line saying so, nothing fetched, nothing
// written, nothing pending, and the next check 30 min later.
TEST(UpdateLoopTest, RefusesWhatTheReleaseKeyDidNotSign) {
  auto other = wg::ed25519Generate();
  ASSERT_TRUE(other);
  const std::string digest = digestOf(kNewProgram);
  auto sign = [&](const wg::Key& k, const char* version, const std::string& d, const char* name = "OrvikLane.exe") {
    return *signRelease(k, version, d, name);
  };
  auto withSig = [](json v, std::string sig) {
    v["app_signature"] = sig;
    return v;
  };
  struct {
    const char* name;
    json version;
    bool signing;  // the simulator signs with the test key where the record has no signature
    std::string logLine;
  } rows[] = {
      {"signed by another key", withSig(release("1.7.0"), sign(*other, "1.7.0", digest)), true,
       "update 1.7.0 refused: not signed by the release key"},
      {"the digest changed after signing", withSig(release("1.7.0"), sign(testKey(), "1.7.0", digestOf("MZ signed"))),
       true, "update 1.7.0 refused: not signed by the release key"},
      {"the version changed after signing", withSig(release("1.7.0"), sign(testKey(), "1.6.9", digest)), true,
       "update 1.7.0 refused: not signed by the release key"},
      {"the file name changed after signing",
       withSig(release("1.7.0"), sign(testKey(), "1.7.0", digest, "OrvikLane-1.7.0.exe")), true,
       "update 1.7.0 refused: not signed by the release key"},
      {"no signature", release("1.7.0"), false, "update 1.7.0 refused: not signed by the release key (no signature)"},
      {"a signature that is no base64", withSig(release("1.7.0"), "not base64!"), true,
       "update 1.7.0 refused: not signed by the release key (malformed signature)"},
      {"a signature of 63 bytes", withSig(release("1.7.0"), base64Encode(std::vector<uint8_t>(63, 1))), true,
       "update 1.7.0 refused: not signed by the release key (malformed signature)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.start(row.version, kNewProgram, "K1", row.signing);
    w.startLoop();
    w.passSleep(1, 20s);
    auto next = w.clock_.sleep(2);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, 30min);
    w.stopLoop();
    EXPECT_TRUE(w.logged(row.logLine));
    EXPECT_EQ(w.requestsTo(kDownloadPath), 0u);
    EXPECT_EQ(w.updating(), "");
    EXPECT_EQ(w.core_->State()["update_pending"], "");
    EXPECT_EQ(w.readText(w.exe_).value_or("<missing>"), kOldProgram);
    EXPECT_FALSE(fs::exists(layout::fsPath(w.exe_ + ".new")));
    EXPECT_FALSE(fs::exists(layout::fsPath(w.exe_ + ".old")));
    EXPECT_TRUE(w.rec_.commands().empty());
  }
}

// selfUpdate itself refuses too, whoever calls it, before any download.
TEST(SelfUpdateTest, RefusesAnUnsignedReleaseBeforeTheDownload) {
  World w;
  w.start(release("1.7.0"));
  Release r = signedRelease(w);
  r.Signature.clear();
  Error err = selfUpdate(*w.core_, w.exe_, kToken, r, w.env_);
  EXPECT_TRUE(err.is(ErrNoSignature)) << err.text();
  EXPECT_EQ(w.requestsTo(kDownloadPath), 0u);
  EXPECT_EQ(w.readText(w.exe_).value_or("<missing>"), kOldProgram);
}

// The program as the file system resolved it at start is what is swapped and restarted: any
// other path (a copy elsewhere, the installed file reached through a link of the user's) is
// refused before anything is fetched.
TEST(SelfUpdateTest, OnlyTheInstalledProgramIsSwapped) {
  World w;
  w.start(release("1.7.0"));
  const std::string elsewhere = layout::utf8Path(w.dir_ / std::string(layout::kProgramFileName));
  World::writeText(elsewhere, kOldProgram);
  std::vector<std::string> paths = {elsewhere};
#ifndef _WIN32
  const std::string viaLink = layout::utf8Path(w.dir_ / "link");
  fs::create_directory_symlink(layout::fsPath(layout::installDir()), layout::fsPath(viaLink));
  paths.push_back(layout::join(viaLink, std::string(layout::kProgramFileName)));
#endif
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    Error err = selfUpdate(*w.core_, p, kToken, signedRelease(w), w.env_);
    EXPECT_EQ(err.text(), format(kErrNotInstalled, p));
  }
  EXPECT_EQ(w.requestsTo(kDownloadPath), 0u);
  EXPECT_EQ(w.readText(elsewhere).value_or("<missing>"), kOldProgram);
  EXPECT_EQ(w.readText(w.exe_).value_or("<missing>"), kOldProgram);
  EXPECT_FALSE(fs::exists(layout::fsPath(w.exe_ + ".new")));
  EXPECT_TRUE(w.rec_.lines().empty()) << "something was run";
}

#ifndef _WIN32
// A .new left at the name (here a link to a file elsewhere) is replaced, never written through.
TEST(SelfUpdateTest, TheNewFileIsMadeAnew) {
  World w;
  w.start(release("1.7.0"));
  const fs::path victim = w.dir_ / "victim";
  World::writeText(layout::utf8Path(victim), "keep");
  fs::create_symlink(victim, layout::fsPath(w.exe_ + ".new"));
  w.startLoop();
  w.passSleep(1, 20s);
  w.passSleep(2, 2s);
  ASSERT_TRUE(w.loopEnded());
  EXPECT_EQ(w.exitCode_, 0);
  EXPECT_EQ(w.readText(layout::utf8Path(victim)).value_or("<missing>"), "keep");
  EXPECT_EQ(w.readText(w.exe_).value_or("<missing>"), kNewProgram);
}
#endif

TEST(UpdateLoopTest, ABuildWithoutAReleaseKeyNeverUpdates) {
  World w;
  w.start(release("1.7.0"));
  w.env_.releaseKey.reset();
  w.startLoop();
  ASSERT_TRUE(w.loopEnded()) << "the loop ends at once";
  EXPECT_TRUE(w.logged(kSelfUpdateOff));
  EXPECT_EQ(w.requestsTo(kPathVersion), 0u);
  EXPECT_EQ(w.readText(w.exe_).value_or("<missing>"), kOldProgram);
}

// The new program does not start: the old one is back under its name, the uninstall entry names
// the running version again, and the loop goes on.
TEST(UpdateLoopTest, ARestartThatFailsPutsTheOldProgramBack) {
  World w;
  w.answer_ = [&w](const sys::Command& c) {
    if (c.program == w.exe_) return sys::RunResult{fail("CreateProcess: not a valid application"), -1, ""};
    return sys::RunResult{};
  };
  w.start(release("1.7.0"));
  w.startLoop();
  w.passSleep(1, 20s);
  w.passSleep(2, 2s);
  auto next = w.clock_.sleep(3);
  ASSERT_TRUE(next) << "the loop goes on";
  EXPECT_EQ(*next, 30min);
  w.stopLoop();
  EXPECT_EQ(w.exitCode_, -1) << "the process keeps running";
  EXPECT_TRUE(w.logged("update: restart of 1.7.0 failed: CreateProcess: not a valid application"));
  EXPECT_EQ(w.readText(w.exe_).value_or("<missing>"), kOldProgram);
  EXPECT_FALSE(fs::exists(layout::fsPath(w.exe_ + ".old")));
  EXPECT_EQ(w.updating(), "");
  auto cmds = w.rec_.commands();
  ASSERT_EQ(cmds.size(), 5u);
  expectRestart(cmds[2], w.exe_);
  EXPECT_EQ(sys::windowsCommandLine(cmds[4]), "reg add " + kKey + " /v DisplayVersion /t REG_SZ /d 1.6.0 /f");
}

// An earlier swap cut short left the program only as .old: the next update keeps that copy.
TEST(UpdateLoopTest, AMissingProgramFileIsTakenBackFromOldNeverDeleted) {
  World w;
  fs::rename(layout::fsPath(w.exe_), layout::fsPath(w.exe_ + ".old"));
  w.start(release("1.7.0"));
  w.startLoop();
  w.passSleep(1, 20s);
  w.passSleep(2, 2s);
  ASSERT_TRUE(w.loopEnded());
  EXPECT_EQ(w.exitCode_, 0);
  EXPECT_EQ(w.readText(w.exe_).value_or("<missing>"), kNewProgram);
  EXPECT_EQ(w.readText(w.exe_ + ".old").value_or("<missing>"), kOldProgram);
}

// The start that finds the swap's .old beside the installed program is the one after an update
// (it then registers the tasks again); without one, or for a copy elsewhere, it is not.
TEST(RemoveOldCopyTest, SaysWhetherTheStartFollowsASwap) {
  World w;
  EXPECT_FALSE(removeOldCopy(w.exe_));
  World::writeText(w.exe_ + ".old", kOldProgram);
  EXPECT_TRUE(removeOldCopy(w.exe_));
  EXPECT_FALSE(fs::exists(layout::fsPath(w.exe_ + ".old")));
  EXPECT_FALSE(removeOldCopy(w.exe_));
  const std::string elsewhere = layout::join(layout::dirName(layout::installDir()), "OrvikLane.exe");
  World::writeText(elsewhere, kOldProgram);
  World::writeText(elsewhere + ".old", kOldProgram);
  EXPECT_FALSE(removeOldCopy(elsewhere));
  EXPECT_TRUE(fs::exists(layout::fsPath(elsewhere + ".old")));
}

}  // namespace
}  // namespace orvik::app
