#include "sys/held_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/testing.h"
#include "layout/fs_path.h"

namespace orvik::sys {
namespace {

namespace fs = std::filesystem;

// <root>/profile/a/b/data with a file in it, and <root>/elsewhere with a file of the same name.
class HeldDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("held-dir-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::create_directories(root_ / "profile" / "a" / "b" / "data");
    fs::create_directories(root_ / "elsewhere" / "data");
    std::ofstream(root_ / "profile" / "a" / "b" / "data" / "f.txt") << "mine";
    std::ofstream(root_ / "elsewhere" / "data" / "f.txt") << "planted";
    std::ofstream(root_ / "elsewhere" / "keep.txt") << "keep";
  }
  void TearDown() override {
    for (const std::string& l : links_) testing::removeLink(l);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string at(const fs::path& rel) const { return layout::utf8Path(root_ / rel); }
  Result<HeldDir> openData() {
    const std::string below[] = {"a", "b", "data"};
    return HeldDir::open(at("profile"), below);
  }
  // A folder link at `rel` to `to`; "" when made.
  std::string dirLink(const fs::path& rel, const fs::path& to) {
    std::string why = testing::makeDirLink(at(rel), at(to));
    if (why.empty()) links_.push_back(at(rel));
    return why;
  }
  fs::path root_;
  std::vector<std::string> links_;
};

TEST_F(HeldDirTest, ReadsTheFileOfAPlainWayDown) {
  Result<HeldDir> d = openData();
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_TRUE(d->check());
  EXPECT_EQ(d->readFile("f.txt", 100).value_or("<failed>"), "mine");
  EXPECT_FALSE(d->readFile("f.txt", 3)) << "larger than allowed";
  EXPECT_FALSE(d->readFile("missing", 100));
  EXPECT_FALSE(d->readFile("../data/f.txt", 100)) << "one name only";
  const std::string dotdot[] = {"a", "..", "a"};
  EXPECT_FALSE(HeldDir::open(at("profile"), dotdot)) << "a way round";
}

// A link anywhere on the way, the top included, refuses the whole folder.
TEST_F(HeldDirTest, ALinkOnTheWayIsRefused) {
  struct Case {
    const char* name;
    fs::path replaced;
  } cases[] = {{"the folder itself", "profile/a/b/data"}, {"a folder above it", "profile/a"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::rename(root_ / c.replaced, root_ / "moved");
    std::string why = dirLink(c.replaced, c.replaced == "profile/a" ? "elsewhere" : "elsewhere/data");
    if (!why.empty()) GTEST_SKIP() << "no folder links here: " << why;
    Result<HeldDir> d = openData();
    EXPECT_FALSE(d) << "opened through a link";
    testing::removeLink(at(c.replaced));
    links_.pop_back();
    fs::rename(root_ / "moved", root_ / c.replaced);
  }
  ASSERT_EQ(dirLink("toplink", "profile"), "");
  const std::string none[] = {"a"};
  EXPECT_FALSE(HeldDir::open(at("toplink"), none)) << "the root a link";
}

TEST_F(HeldDirTest, AFileThatIsNoFileOfItsOwnIsNotRead) {
#ifdef _WIN32
  if (testing::underWine()) GTEST_SKIP() << "Wine makes no file links or hard links";
#endif
  Result<HeldDir> d = openData();
  ASSERT_TRUE(d);
  const fs::path data = root_ / "profile" / "a" / "b" / "data";
  ASSERT_EQ(testing::makeFileLink(at("profile/a/b/data/link.txt"), at("elsewhere/data/f.txt")), "");
  links_.push_back(at("profile/a/b/data/link.txt"));
  EXPECT_FALSE(d->readFile("link.txt", 100)) << "a symbolic link";
  std::error_code ec;
  fs::create_hard_link(root_ / "elsewhere" / "keep.txt", data / "hard.txt", ec);
  if (!ec) {
    EXPECT_FALSE(d->readFile("hard.txt", 100)) << "a second name of another file";
  }
}

// What a user's process does after the check: the folder swapped for a link (Linux lets a held
// folder be renamed; Windows refuses the rename while it is held) or removed.
TEST_F(HeldDirTest, ASwapAfterTheCheckIsNeverFollowed) {
  Result<HeldDir> d = openData();
  ASSERT_TRUE(d);
  const fs::path data = root_ / "profile" / "a" / "b" / "data";
  std::error_code ec;
  fs::rename(data, root_ / "moved", ec);
  if (ec) {
    SUCCEED() << "the held folder could not be renamed: " << ec.message();
  } else {
    ASSERT_EQ(dirLink("profile/a/b/data", "elsewhere/data"), "");
    EXPECT_EQ(d->readFile("f.txt", 100).value_or("<failed>"), "mine") << "read through the planted link";
  }
#ifndef _WIN32
  // Removed for good: the check says so.
  fs::remove_all(root_ / "moved");
  EXPECT_FALSE(d->check());
  EXPECT_FALSE(d->readFile("f.txt", 100));
#endif
}

TEST_F(HeldDirTest, RemoveHeldTakesTheFolderAndLeavesWhatLinksInsideNamed) {
  std::string why = dirLink("profile/a/b/data/out", "elsewhere");
  Result<HeldDir> d = openData();
  ASSERT_TRUE(d);
  Result<> r = d->removeHeld();
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "keep.txt"));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "data" / "f.txt"));
  if (why.empty() && testing::underWine()) return;  // Wine cannot delete its own links
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "profile" / "a" / "b" / "data")));
  EXPECT_TRUE(fs::exists(root_ / "profile" / "a" / "b"));
  EXPECT_FALSE(d->held());
  Result<HeldDir> top = HeldDir::open(at("profile"));
  ASSERT_TRUE(top);
  EXPECT_FALSE(top->removeHeld()) << "nothing above the root is held";
}

}  // namespace
}  // namespace orvik::sys
