#include "app/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "base/testing/testing.h"

namespace orvik::app {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("log-file-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "app.log").string();
  }
  void TearDown() override {
    closeLogFile();
    fs::remove_all(dir_);
  }
  void fill(uint64_t size) {
    std::ofstream(path_, std::ios::binary) << std::string(size, 'x');
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(LogFileTest, CutOnlyAboveFourMiB) {
  for (auto [size, kept] : {std::pair<uint64_t, bool>{kLogCutSize, true}, {kLogCutSize + 1, false}}) {
    fill(size);
    ASSERT_TRUE(openLogFile(path_).has_value());
    log::logf("started %s", "1.6.0");
    closeLogFile();
    std::string text = testing::readFile(path_);
    EXPECT_EQ(text.size() > size, kept) << size;
    std::string last = text.substr(kept ? size : 0);
    // "YYYY/MM/DD HH:MM:SS message\n"
    ASSERT_EQ(last.size(), 20u + 13u + 1u) << last;
    EXPECT_EQ(last.substr(20), "started 1.6.0\n");
    EXPECT_EQ(last[4], '/');
    EXPECT_EQ(last[7], '/');
    EXPECT_EQ(last[13], ':');
    EXPECT_EQ(last[19], ' ');
  }
}

TEST_F(LogFileTest, AppendsAndCreatesPrivate) {
  ASSERT_TRUE(openLogFile(path_).has_value());
  log::logf("one");
  closeLogFile();
  ASSERT_TRUE(openLogFile(path_).has_value());
  log::logf("two");
  closeLogFile();
  std::string text = testing::readFile(path_);
  EXPECT_NE(text.find("one\n"), std::string::npos);
  EXPECT_NE(text.find("two\n"), std::string::npos);
#ifndef _WIN32
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST_F(LogFileTest, UnopenableFallsBackToStandardError) {
  Result<> r = openLogFile((dir_ / "missing" / "app.log").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("app.log"), std::string::npos);
  log::logf("still logs");  // goes to standard error, no crash
}

// The elevated instance logs into the user's folder: a link planted at the log's name is never
// appended to or cut through; the log then goes to standard error.
TEST_F(LogFileTest, ALinkAtTheNameIsNotWrittenThrough) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine makes no links; the reparse point and link count checks are in log_file.cpp";
#else
  const fs::path victim = dir_ / "victim.cfg";
  const std::string precious(kLogCutSize + 10, 'p');  // above the cut size: a cut would empty it
  std::ofstream(victim, std::ios::binary) << precious;
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    fs::remove(path_);
    if (hard) {
      fs::create_hard_link(victim, path_);
    } else {
      fs::create_symlink(victim, path_);
    }
    EXPECT_FALSE(openLogFile(path_).has_value());
    log::logf("not into the victim");
    closeLogFile();
    EXPECT_EQ(testing::readFile(victim.string()), precious);
  }
#endif
}

}  // namespace
}  // namespace orvik::app
