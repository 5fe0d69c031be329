#include "app/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "layout/fs_path.h"
#include "layout/scoped_env.h"

#ifndef _WIN32
#include <sys/stat.h>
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
    "  \"auto_connect\": false\n"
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

}  // namespace
}  // namespace orvik::app
