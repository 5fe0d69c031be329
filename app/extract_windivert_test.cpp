#include "app/extract_windivert.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "layout/layout.h"
#include "layout/scoped_env.h"
#include "base/hex.h"
#include "base/testing/testing.h"

namespace orvik::app {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("extract-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "pd");  // ProgramData is there; the rest is the client's
    dir_ = (root_ / "pd" / "OrvikLane" / "windivert").string();
  }
  void TearDown() override { fs::remove_all(root_); }
  std::vector<CarriedFile> carried() {
    return {{"WinDivert.dll", dll_}, {"WinDivert64.sys", sys_}, {"LICENSE-WinDivert.txt", lic_}};
  }
  std::string file(std::string_view name) { return (fs::path(dir_) / name).string(); }

  fs::path root_;
  std::string dir_;
  std::vector<uint8_t> dll_ = bytes("MZ dll"), sys_ = bytes("MZ sys"), lic_ = bytes("license text");
};

TEST(Sha256Test, KnownAnswer) {
  EXPECT_EQ(toHex(sha256(bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(ExtractTest, WritesIntoProgramDataAndLeavesEqualFilesAlone) {
  layout::ScopedMachineRoot machine(root_.string());  // ProgramData is <root>/pd
  Result<std::string> d = extractWinDivert(carried());
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(*d, dir_);
  EXPECT_EQ(testing::readFile(file("WinDivert.dll")), "MZ dll");
  EXPECT_EQ(testing::readFile(file("LICENSE-WinDivert.txt")), "license text");

  // An equal file is not rewritten: a mark on its time shows it was left alone.
  auto stamp = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - std::chrono::hours(24));
  fs::last_write_time(file("WinDivert64.sys"), stamp);
  ASSERT_TRUE(extractWinDivert(carried()).has_value());
  EXPECT_EQ(fs::last_write_time(file("WinDivert64.sys")), stamp);
}

TEST_F(ExtractTest, ReplacesAChangedFile) {
  ASSERT_TRUE(extractWinDivertTo(dir_, carried()).has_value());
  std::ofstream(file("WinDivert.dll"), std::ios::binary) << "tampered";
  ASSERT_TRUE(extractWinDivertTo(dir_, carried()).has_value());
  EXPECT_EQ(testing::readFile(file("WinDivert.dll")), "MZ dll");
  EXPECT_FALSE(fs::exists(file("WinDivert.dll") + ".tmp"));
}

TEST_F(ExtractTest, FailedMoveNamesTheFileAndRemovesTheTmp) {
  // A directory in the file's place cannot be read or replaced by a move.
  fs::create_directories(fs::path(file("WinDivert64.sys")) / "busy");
  Result<std::string> r = extractWinDivertTo(dir_, carried());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("WinDivert64.sys: ")) << r.error().text();
  EXPECT_FALSE(fs::exists(file("WinDivert64.sys") + ".tmp"));
  EXPECT_EQ(testing::readFile(file("WinDivert.dll")), "MZ dll");  // the first file was done
  EXPECT_FALSE(fs::exists(file("LICENSE-WinDivert.txt")));         // and nothing after it
}

TEST_F(ExtractTest, MissingCarriedFileIsNamed) {
  std::vector<CarriedFile> two = carried();
  two.pop_back();
  Result<std::string> r = extractWinDivertTo(dir_, two);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("LICENSE-WinDivert.txt: ")) << r.error().text();
}

TEST_F(ExtractTest, UncreatableDirectoryIsAnError) {
  std::ofstream((root_ / "plain").string()) << "x";
  EXPECT_FALSE(extractWinDivertTo((root_ / "plain" / "OrvikLane" / "windivert").string(), carried()).has_value());
}

// What a user may have left in the driver folder before it was protected: a temporary name that
// links elsewhere is replaced, never written through, and the folder itself is a fresh one.
TEST_F(ExtractTest, PlantedNamesAreNeverWrittenThrough) {
  fs::create_directories(root_ / "mine");
  std::ofstream(root_ / "mine" / "victim.dll") << "the user's own file";
  fs::create_directories(dir_);
  std::string tmp = file("WinDivert.dll") + ".tmp";
  std::string why = orvik::testing::makeFileLink(tmp, (root_ / "mine" / "victim.dll").string());
  if (!why.empty()) GTEST_SKIP() << "no file links here: " << why;
  Result<std::string> d = extractWinDivertTo(dir_, carried());
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(testing::readFile((root_ / "mine" / "victim.dll").string()), "the user's own file");
  EXPECT_EQ(testing::readFile(file("WinDivert.dll")), "MZ dll");
  EXPECT_FALSE(fs::is_symlink(file("WinDivert.dll")));
}

}  // namespace
}  // namespace orvik::app
