#include "app/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "layout/fs_path.h"
#include "layout/scoped_env.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <random>
#include <vector>
#include <thread>
#endif

namespace orvik::app {
namespace {

namespace fs = std::filesystem;

// Points LOCALAPPDATA at a fresh directory for each test.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest()
      : root_(fs::temp_directory_path() /
              ("orvik-settings-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))),
        env_("LOCALAPPDATA", root_.string()) {}
  ~SettingsTest() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path file() const { return root_ / "OrvikLane" / "settings.json"; }

  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  void write(const std::string& bytes) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << bytes;
  }

  fs::path root_;
  layout::ScopedEnv env_;
};

const char* kDefaults =
    "{\n"
    "  \"panel\": \"https://panel.orviklane.com\",\n"
    "  \"key\": \"\",\n"
    "  \"games\": {},\n"
    "  \"region\": \"\",\n"
    "  \"smart\": null,\n"
    "  \"system\": false,\n"
    "  \"last_link\": \"\",\n"
    "  \"auto_connect\": false,\n"
    "  \"hold_when_down\": true,\n"
    "  \"direct_when_faster\": false,\n"
    "  \"sessions\": []\n"
    "}";

TEST_F(SettingsTest, NoFileGivesDefaults) {
  Settings s = loadSettings();
  EXPECT_EQ(s.Panel, kDefaultPanel);
  EXPECT_TRUE(s.Key.empty());
  EXPECT_TRUE(s.Games.empty());
  EXPECT_FALSE(s.Smart);
  save(s);
  EXPECT_EQ(read(), kDefaults);
}

TEST_F(SettingsTest, LoadsFileOverDefaults) {
  struct Case {
    const char* name;
    std::string file;
    std::string panel;
    size_t games;
    bool smart, system;
    std::string region;
  } cases[] = {
      {"empty panel", R"({"panel": "", "games": null})", std::string(kDefaultPanel), 0, false, false, ""},
      {"null panel", R"({"panel": null, "system": true})", std::string(kDefaultPanel), 0, false, true, ""},
      {"values", R"({"panel": "https://p.example", "games": {"b": false, "a": true}, "smart": {"x": true},
                     "region": "de1", "extra": [1]})",
       "https://p.example", 2, true, false, "de1"},
      {"keys in other capitals", R"({"Panel": "https://q", "SYSTEM": true, "Region": "r"})", "https://q", 0, false,
       true, "r"},
      {"one field of the wrong type", R"({"system": "yes", "region": "r2"})", std::string(kDefaultPanel), 0, false,
       false, "r2"},
      {"not JSON", R"({"panel": "https://p.example", )", std::string(kDefaultPanel), 0, false, false, ""},
      {"not an object", R"(["https://p.example"])", std::string(kDefaultPanel), 0, false, false, ""},
      {"empty file", "", std::string(kDefaultPanel), 0, false, false, ""},
  };
  for (const auto& c : cases) {
    write(c.file);
    Settings s = loadSettings();
    EXPECT_EQ(s.Panel, c.panel) << c.name;
    EXPECT_EQ(s.Games.size(), c.games) << c.name;
    EXPECT_EQ(s.Smart.has_value(), c.smart) << c.name;
    EXPECT_EQ(s.System, c.system) << c.name;
    EXPECT_EQ(s.Region, c.region) << c.name;
  }
}

TEST_F(SettingsTest, SavesAreStableAndSorted) {
  Settings s = loadSettings();
  s.Games = {{"zeta", true}, {"Alpha", false}, {"beta", true}};
  s.Smart = std::map<std::string, bool>{{"y", true}};
  s.Key = "secret-key-1";
  s.LastLink = "de1";
  s.AutoConnect = true;
  save(s);
  std::string first = read();
  save(s);
  EXPECT_EQ(read(), first);
  Settings again = loadSettings();
  save(again);
  EXPECT_EQ(read(), first);  // also after a load: the stored key is reused as read
  EXPECT_LT(first.find("\"Alpha\""), first.find("\"beta\""));
  EXPECT_LT(first.find("\"beta\""), first.find("\"zeta\""));
  EXPECT_EQ(again.Key, "secret-key-1");
  EXPECT_EQ(again.Games, s.Games);
  EXPECT_EQ(again.Smart, s.Smart);
  EXPECT_TRUE(again.AutoConnect);
  EXPECT_NE(first.back(), '\n');
}

TEST_F(SettingsTest, SaveReplacesTheFileWhole) {
  Settings s = loadSettings();
  s.Region = "first";
  save(s);
  std::string before = read();
#ifndef _WIN32
  // A reader that opened the old file keeps reading the old content: the new one is a new file.
  std::ifstream old(file(), std::ios::binary);
#endif
  s.Region = "second";
  save(s);
  EXPECT_NE(read().find("\"second\""), std::string::npos);
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
#ifndef _WIN32
  std::stringstream ss;
  ss << old.rdbuf();
  EXPECT_EQ(ss.str(), before);
#endif

  // When the new file cannot be written, the old one stays as it was.
  fs::create_directory(file().string() + ".tmp");
  s.Region = "third";
  save(s);
  EXPECT_NE(read().find("\"second\""), std::string::npos);
  EXPECT_EQ(read().find("\"third\""), std::string::npos);
}

// An elevated instance reads and writes the settings in the user's folder: a link planted there
// (to another account's settings, say) is neither read nor written through.
TEST_F(SettingsTest, LinksInTheFolderAreNeverFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine makes no links; the reparse point and link count checks are in settings_file_win.cpp";
#else
  const fs::path other = root_ / "other-settings.json";
  const std::string theirs = R"({"panel":"https://panel.orviklane.com","key":"THEIR-KEY","region":"theirs"})";
  fs::create_directories(file().parent_path());
  std::ofstream(other, std::ios::binary) << theirs;
  ASSERT_TRUE(fs::exists(other));
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    fs::remove(file());
    if (hard) {
      fs::create_hard_link(other, file());
    } else {
      fs::create_symlink(other, file());
    }
    Settings s = loadSettings();
    EXPECT_EQ(s.Key, "");
    EXPECT_EQ(s.Region, "");
  }
  // The temporary name too: the new settings go to a new file, the link is gone.
  fs::remove(file());
  fs::create_symlink(other, file().string() + ".tmp");
  Settings s;
  s.Region = "mine";
  save(s);
  EXPECT_NE(read().find("\"mine\""), std::string::npos);
  EXPECT_FALSE(fs::is_symlink(file()));
  std::ifstream in(other, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), theirs);
#endif
}

TEST_F(SettingsTest, KeyIsNotStoredInTheClear) {
  write(R"({"key": "plain-old-key"})");
  Settings s = loadSettings();
  EXPECT_EQ(s.Key, "plain-old-key");  // an older plain value is read as it is
  save(s);
  std::string stored = read();
#ifdef _WIN32
  EXPECT_EQ(stored.find("plain-old-key"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"key\": \"dpapi:"), std::string::npos) << stored;
#else
  // Linux has no user data protection: the file and its directory are private to the user.
  EXPECT_NE(stored.find("\"key\": \"plain-old-key\""), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  EXPECT_EQ(loadSettings().Key, "plain-old-key");

  // A protected value that cannot be opened reads as no key.
  write(R"({"key": "dpapi:AAAA"})");
  EXPECT_EQ(loadSettings().Key, "");
  write(R"({"key": "dpapi:not base64"})");
  EXPECT_EQ(loadSettings().Key, "");
}

// Persian letters in the profile path (common for our users) must not cost the settings: the
// file is opened through its wide path, whatever the process's code page.
TEST(SettingsPathTest, NonAsciiProfileKeepsItsSettings) {
  fs::path root = fs::temp_directory_path() /
                  layout::fsPath("orvik-پروفایل-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  {
    layout::ScopedEnv env("LOCALAPPDATA", layout::utf8Path(root));
    Settings s;
    s.Region = "de-1";
    s.AutoConnect = true;
    save(s);
    ASSERT_TRUE(fs::exists(root / "OrvikLane" / "settings.json"));
    Settings back = loadSettings();
    EXPECT_EQ(back.Region, "de-1");
    EXPECT_TRUE(back.AutoConnect);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

// A process killed at any moment of a save leaves settings.json whole: the old content or the
// new, never a mix, a truncation or nothing.
TEST_F(SettingsTest, SaveSurvivesKillAtAnyMoment) {
#ifdef _WIN32
  GTEST_SKIP() << "SaveSurvivesKillAtAnyMoment: needs fork and SIGKILL";
#else
  Settings before;
  before.Key = "old-key";
  Settings after;
  after.Key = "new-key";
  after.Region = "de-1";
  // Big enough that writing it takes several system calls' time.
  for (int i = 0; i < 3000; i++) after.Games["game-" + std::to_string(i)] = i % 2 == 0;
  const std::string oldText = encodeSettings(before, before.Key);
  const std::string newText = encodeSettings(after, after.Key);

  // How long a save takes here, so that the kills spread over the whole of it.
  save(after);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; i++) save(after);
  auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0) / 5;
  span = std::max(span * 3 / 2, std::chrono::microseconds(200));

  // Ten processes at a time, each with a data directory of its own, each killed at its own moment.
  constexpr int kTrials = 1000, kAtOnce = 10;
  std::vector<fs::path> files;
  for (int j = 0; j < kAtOnce; j++) files.push_back(root_ / std::to_string(j) / "OrvikLane" / "settings.json");
  auto readFile = [](const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int64_t> at(0, span.count());
  int sawOld = 0, sawNew = 0;
  for (int batch = 0; batch < kTrials / kAtOnce; batch++) {
    std::vector<std::pair<int64_t, pid_t>> kills;
    for (int j = 0; j < kAtOnce; j++) {
      fs::create_directories(files[j].parent_path());
      std::ofstream(files[j], std::ios::binary | std::ios::trunc) << oldText;
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        setenv("LOCALAPPDATA", (root_ / std::to_string(j)).c_str(), 1);
        save(after);
        _exit(0);
      }
      kills.emplace_back(at(rng), pid);
    }
    const auto start = std::chrono::steady_clock::now();
    std::sort(kills.begin(), kills.end());
    for (auto [us, pid] : kills) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(us));
      kill(pid, SIGKILL);
    }
    for (auto [us, pid] : kills) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    for (int j = 0; j < kAtOnce; j++) {
      const std::string got = readFile(files[j]);
      const int trial = batch * kAtOnce + j;
      ASSERT_TRUE(nlohmann::json::accept(got)) << "trial " << trial << ": settings.json does not parse";
      ASSERT_TRUE(got == oldText || got == newText) << "trial " << trial << ": neither the old nor the new settings";
      (got == oldText ? sawOld : sawNew)++;
    }
  }
  RecordProperty("old", sawOld);
  RecordProperty("new", sawNew);
#endif
}

}  // namespace
}  // namespace orvik::app
